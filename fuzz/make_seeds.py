#!/usr/bin/env python3
"""Writes the seeds of the fuzz targets into fuzz/seeds/<target>/.

    python3 fuzz/make_seeds.py        (replaces every seed folder)

The archives are built byte by byte here, so that each can lie where a
hostile archive lies: names that climb out of the destination, absolute
names, links, empty and NUL names, control bytes, sizes that claim far
more or far less than the data holds, central directories that are cut
short or point elsewhere, ZIP64 fields of the wrong length, bzip2
piece indexes that point past the data, deflate piece indexes whose
pieces do not inflate to what they say, and central records that share
one local header (an overlap bomb). The same archives seed the
archive reader and pkunzip. Every seed is small (a few kilobytes at most).
"""

import bz2
import shutil
import struct
import zlib
from pathlib import Path

SEEDS = Path(__file__).resolve().parent / "seeds"

UNIX = 3
S_IFLNK, S_IFREG, S_IFDIR, S_IFIFO = 0o120000, 0o100000, 0o040000, 0o010000
EXTRA_ZIP64, EXTRA_TIMESTAMP = 0x0001, 0x5455
EXTRA_PIECE_INDEX, EXTRA_HOST_NAME = 0x584B, 0x4E4B
DOS_TIME, DOS_DATE = 0x6000, 0x5A98  # 12:00:00 on 24-12-2025


def extra(field_id, data):
    return struct.pack("<HH", field_id, len(data)) + data


def timestamp(mtime=1766577600):
    return extra(EXTRA_TIMESTAMP, struct.pack("<BI", 1, mtime))


class Entry:
    """One entry: its name and data, and every field a liar may change."""

    def __init__(self, name, content=b"", method=8, **fields):
        self.name = name if isinstance(name, bytes) else name.encode("cp437")
        self.content = content
        self.method = method
        if method == 0:
            self.data = content
        elif method == 8:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            self.data = c.compress(content) + c.flush()
        else:
            self.data = bz2.compress(content, 9)
        self.crc = zlib.crc32(content)
        self.size = len(content)
        self.csize = len(self.data)
        self.flags = 0
        self.host = 0
        self.mode = None  # Unix mode, for host 3
        self.offset_delta = 0  # added to the local header's offset in the directory
        self.local_extra = timestamp()
        self.central_extra = timestamp()
        self.__dict__.update(fields)

    def attributes(self):
        if self.mode is None:
            return 0x10 if self.name.endswith(b"/") else 0x20
        return self.mode << 16


def local_header(e):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20 if e.method != 12 else 46, e.flags,
                       e.method, DOS_TIME, DOS_DATE, e.crc, e.csize & 0xFFFFFFFF,
                       e.size & 0xFFFFFFFF, len(e.name), len(e.local_extra)) \
        + e.name + e.local_extra


def central_header(e, offset):
    version = (e.host << 8) | 63
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, version, 20 if e.method != 12 else 46,
                       e.flags, e.method, DOS_TIME, DOS_DATE, e.crc, e.csize & 0xFFFFFFFF,
                       e.size & 0xFFFFFFFF, len(e.name), len(e.central_extra), 0, 0, 0,
                       e.attributes(), (offset + e.offset_delta) & 0xFFFFFFFF) + e.name + e.central_extra


def archive(entries, count=None, cd_size=None, cd_offset=None, cut=None):
    """The archive's bytes; the end record may lie about the directory,
    and `cut` keeps only that many bytes of the directory."""
    body, directory = b"", b""
    for e in entries:
        directory += central_header(e, len(body))
        body += local_header(e) + e.data
    if cut is not None:
        return body + directory[:cut]
    n = len(entries) if count is None else count
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n,
                      len(directory) if cd_size is None else cd_size,
                      len(body) if cd_offset is None else cd_offset, 0)
    return body + directory + end


GOOD = b"KORVAX user record\r\n" * 8


def good():
    return Entry("KX/GOOD.TXT", GOOD)


# bzip2 streams joined as the writer joins its pieces: one header, every
# piece's blocks shifted into place, one end marker with the combined CRC.
END_MAGIC = 0x177245385090


def stream_parts(stream):
    """The block bits (as an int and a length) and the combined CRC."""
    total = len(stream) * 8
    value = int.from_bytes(stream, "big")

    def bits(at, n):
        return (value >> (total - at - n)) & ((1 << n) - 1)

    for pad in range(8):
        end = total - pad
        if bits(end, pad) == 0 and bits(end - 80, 48) == END_MAGIC:
            blocks_len = end - 80 - 32
            return bits(32, blocks_len), blocks_len, bits(end - 32, 32)
    raise ValueError("not a bzip2 stream")


def join_bzip2(pieces):
    """The joined stream and its piece index (start, length, CRC; end)."""
    acc, acc_len, crc, spans = int.from_bytes(b"BZh9", "big"), 32, 0, []
    for content in pieces:
        blocks, n, piece_crc = stream_parts(bz2.compress(content, 9))
        spans.append((acc_len, len(content), piece_crc))
        acc, acc_len = (acc << n) | blocks, acc_len + n
        crc = (((crc << 1) | (crc >> 31)) & 0xFFFFFFFF) ^ piece_crc  # one block per piece
    end_bit = acc_len
    acc, acc_len = (acc << 80) | (END_MAGIC << 32) | crc, acc_len + 80
    pad = -acc_len % 8
    joined = (acc << pad).to_bytes((acc_len + pad) // 8, "big")
    return joined, spans, end_bit


def piece_index(spans, end_bit, count=None):
    n = len(spans) if count is None else count
    data = struct.pack("<BBI", 1, 0, n)
    for start, length, crc in spans:
        data += struct.pack("<QII", start, length, crc)
    return extra(EXTRA_PIECE_INDEX, data + struct.pack("<Q", end_bit))


PIECES = [b"KORVAX piece one\r\n" * 6, b"caller log piece two\r\n" * 5]


def split_entry(name, spans=None, end_bit=None, **fields):
    joined, good_spans, good_end = join_bzip2(PIECES)
    content = b"".join(PIECES)
    e = Entry(name, content, method=12, **fields)
    e.data, e.csize = joined, len(joined)
    index = piece_index(good_spans if spans is None else spans,
                        good_end if end_bit is None else end_bit)
    e.central_extra = index + timestamp()
    return e


def join_deflate(pieces):
    """The pieces deflated on their own and joined as the writer joins them
    (every piece but the last ended by an empty stored block, not by a
    final one), and their piece index (start, length, CRC; end)."""
    joined, spans = b"", []
    for i, content in enumerate(pieces):
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        flush = zlib.Z_FINISH if i + 1 == len(pieces) else zlib.Z_SYNC_FLUSH
        spans.append((len(joined) * 8, len(content), zlib.crc32(content)))
        joined += c.compress(content) + c.flush(flush)
    return joined, spans, len(joined) * 8


def deflate_split_entry(name, spans=None, end_bit=None):
    joined, good_spans, good_end = join_deflate(PIECES)
    e = Entry(name, b"".join(PIECES))
    e.data, e.csize = joined, len(joined)
    index = piece_index(good_spans if spans is None else spans,
                        good_end if end_bit is None else end_bit)
    e.central_extra = index + timestamp()
    return e


def overlap_bomb(records=40):
    """Central records that all point at one local header and its data: each
    names a file of its own, so that a few kilobytes would extract many
    times over."""
    e = Entry("KX/BOMB.DAT", bytes(16384))
    body = local_header(e) + e.data
    directory = b"".join(central_header(Entry(f"KX/BOMB{i:02d}.DAT", bytes(16384)), 0)
                         for i in range(records))
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, records, records, len(directory),
                      len(body), 0)
    return body + directory + end


def hostile_archives():
    joined, spans, end_bit = join_bzip2(PIECES)
    _, dspans, _ = join_deflate(PIECES)
    (start0, length0, crc0), (start1, length1, crc1) = dspans
    far = len(joined) * 8 + 4096
    bomb = Entry("BOMB.DAT", bytes(1 << 21))  # 2 MiB of zeros in 2 KiB
    bomb.size = 100  # declares far less than it holds
    claims = Entry("CLAIMS.DAT", b"tiny")
    claims.size = 0xFFFFFFFE  # declares far more than it holds
    zip64_short = Entry("Z64SHORT.DAT", b"zip64", csize=0xFFFFFFFF, size=0xFFFFFFFF)
    zip64_short.central_extra = extra(EXTRA_ZIP64, struct.pack("<I", 5)) + timestamp()
    zip64_huge = Entry("Z64HUGE.DAT", b"zip64", size=0xFFFFFFFF)
    zip64_huge.central_extra = extra(EXTRA_ZIP64, struct.pack("<Q", 1 << 62)) + timestamp()
    zip64_long = Entry("Z64LONG.DAT", b"zip64")
    zip64_long.central_extra = extra(EXTRA_ZIP64, bytes(40)) + timestamp()
    zip64_cut = Entry("Z64CUT.DAT", b"zip64")
    zip64_cut.central_extra = struct.pack("<HH", EXTRA_ZIP64, 24) + b"\x05\x00"
    cut_name = Entry("CUTEXTRA.DAT", b"x")
    cut_name.central_extra = struct.pack("<HH", EXTRA_HOST_NAME, 200) + b"KX/"
    return {
        "traversal.zip": archive([
            Entry("../EVIL.TXT", b"up"), Entry("KX/../../EVIL.TXT", b"up two"),
            Entry("KX\\..\\..\\EVIL.TXT", b"up three"), Entry("..", b""), Entry("KX/..", b""),
            good()]),
        "absolute.zip": archive([
            Entry("/tmp/ABS.TXT", b"abs"), Entry("\\ABS.TXT", b"abs"),
            Entry("C:\\ABS.TXT", b"drive"), Entry("C:REL.TXT", b"drive"),
            Entry("//host/share/UNC.TXT", b"unc"), good()]),
        "links.zip": archive([
            Entry("LINK", b"../../../../tmp", method=0, host=UNIX, mode=S_IFLNK | 0o777),
            Entry("LINK/PWNED.TXT", b"through the link", host=UNIX, mode=S_IFREG | 0o644),
            Entry("FIFO", b"", method=0, host=UNIX, mode=S_IFIFO | 0o644),
            Entry("KX/", b"", method=0, host=UNIX, mode=S_IFDIR | 0o755),
            Entry("KX/SETUID.EXE", b"MZ", host=UNIX, mode=S_IFREG | 0o4777), good()]),
        "empty_and_nul_names.zip": archive([
            Entry(b"", b"no name"), Entry(b"A\0B.TXT", b"nul"), Entry(b"/", b""),
            Entry(b"KX//", b""), Entry(b"./", b""), Entry(b"KX/./X.TXT", b"dot"),
            Entry(b"\0", b"nul only"), good()]),
        "control_names.zip": archive([
            Entry(b"\x01\x1b[2J.TXT", b"escape"), Entry(b"TAB\tNAME", b"tab"),
            Entry(b"NL\nNAME", b"newline"), Entry(b"CR\rNAME", b"cr"), Entry(b"DEL\x7f", b"del"),
            Entry(b"BAD\xc3(UTF8", b"bad utf-8", flags=0x800),
            Entry(b"STAND%2FIN", b"host name",
                  central_extra=extra(EXTRA_HOST_NAME, b"../OUT.TXT") + timestamp()),
            Entry(b"STAND%00IN", b"host name",
                  central_extra=extra(EXTRA_HOST_NAME, b"A\0B") + timestamp()),
            Entry(b"STAND%5CIN", b"host name",
                  central_extra=extra(EXTRA_HOST_NAME, b"/etc/ABS") + timestamp()),
            Entry(b"BACK%5CSLASH", b"host name",
                  central_extra=extra(EXTRA_HOST_NAME, b"KX/BACK\\SLASH") + timestamp()),
            good()]),
        "size_bomb.zip": archive([bomb, claims, good()]),
        "encrypted.zip": archive([Entry("SECRET.TXT", b"\x00" * 12 + b"x", flags=1), good()]),
        "lying_count.zip": archive([good(), Entry("KX/A.LOG", b"log")], count=7),
        "lying_offset.zip": archive([good(), Entry("KX/A.LOG", b"log")], cd_offset=30),
        "lying_size.zip": archive([good(), Entry("KX/A.LOG", b"log")], cd_size=0x7FFF),
        "truncated_directory.zip": archive([good(), Entry("KX/A.LOG", b"log")], cut=60),
        "lying_local_offset.zip": archive([Entry("KX/B.LOG", b"b", offset_delta=9),
                                           Entry("KX/C.LOG", b"c", offset_delta=-4), good()]),
        "zip64_bad_fields.zip": archive([zip64_short, zip64_huge, zip64_long, zip64_cut,
                                         cut_name, good()]),
        "bzip2_split.zip": archive([split_entry("KX/SPLIT.DAT"), good()]),
        "bzip2_index_past_end.zip": archive([
            split_entry("KX/PAST.DAT", end_bit=far),
            split_entry("KX/START.DAT", spans=[spans[0], (far, spans[1][1], spans[1][2])]),
            split_entry("KX/SWAP.DAT", spans=[spans[1], spans[0]]), good()]),
        "deflate_split.zip": archive([
            deflate_split_entry("KX/SPLIT.LOG"),
            deflate_split_entry("KX/WRONG.LOG", spans=[dspans[0], (start1, length1, crc1 ^ 1)]),
            deflate_split_entry("KX/INSIDE.LOG", spans=[dspans[0], (start1 + 16, length1, crc1)]),
            deflate_split_entry("KX/SHIFT.LOG",
                                spans=[(start0, length0 + 1, crc0), (start1, length1 - 1, crc1)]),
            good()]),
        "empty.zip": archive([]),
        "overlap_bomb.zip": overlap_bomb(),
    }


def bzip2_index_seeds():
    """Inputs of the bzip2_index target (see bzip2_index_fuzz.cpp)."""
    joined, spans, end_bit = join_bzip2(PIECES)
    size = sum(len(p) for p in PIECES)

    def hostile(field, data=joined, entry_size=size, compressed=None):
        c = len(data) if compressed is None else compressed
        return b"\x00" + struct.pack("<QQH", entry_size, c, len(field)) + field + data

    far = len(joined) * 8 + 64
    return {
        "split_two": hostile(piece_index(spans, end_bit)),
        "one_piece": hostile(piece_index(*join_bzip2([GOOD])[1:]), join_bzip2([GOOD])[0],
                             len(GOOD)),
        "end_past_data": hostile(piece_index(spans, far)),
        "start_past_data": hostile(piece_index([spans[0], (far, spans[1][1], spans[1][2])],
                                               end_bit)),
        "declared_past_data": hostile(piece_index(spans, end_bit), compressed=len(joined) + 999),
        "size_wraps": hostile(piece_index(spans, end_bit), compressed=(1 << 61) + 1),
        "out_of_order": hostile(piece_index([spans[1], spans[0]], end_bit)),
        "count_lies": hostile(piece_index(spans, end_bit, count=0xFFFFFFFF)),
        "zero_length": hostile(piece_index([spans[0], (spans[1][0], 0, 0)], end_bit),
                               entry_size=len(PIECES[0])),
        "deflate_split_two": hostile(piece_index(*join_deflate(PIECES)[1:]),
                                     join_deflate(PIECES)[0]),
        "round_trip": b"\x01\x02" + b"".join(PIECES),
        "round_trip_runs": b"\x01\x03" + b"A" * 300 + bytes(range(256)) + b"\xff" * 40,
    }


SETTINGS = [b"D", b"Y", b"F", b"DD-MM-YY", b"Y", b"N", b"C:\\KX\\", b"C:\\KX\\WORK\\",
            b"C:\\KX\\DISPLAY\\", b"Reserved 1", b"Reserved 2", b"Reserved 3"]
LOG = b" \r\n" + b"-" * 78 + b"\r\nBackup was started at 12:00:00 on 12-24-2026\r\n"


def settings_seeds():
    crlf = b"\r\n".join(SETTINGS) + b"\r\n"
    return {
        "configured": crlf,
        "with_log": crlf + LOG * 3,
        "lf_only": b"\n".join(SETTINGS) + b"\n",
        "no_final_end": b"\r\n".join(SETTINGS),
        "short": b"\r\n".join(SETTINGS[:5]) + b"\r\n",
        "log_only": LOG * 4,
        "lone_cr": b"\r".join(SETTINGS) + b"\r\n" * 3,
        "cr_cr_lf": b"\r\r\n".join(SETTINGS) + b"\r\r\n",
        "nul_and_ctrl_z": b"\r\n".join(s + b"\0\x1a" for s in SETTINGS) + b"\r\n\x1a",
        "spaces_and_empty": b" d \r\n\r\n f\r\n" + b"\r\n" * 9,
        "long_line": b"C:\\" + b"K" * 4000 + b"\r\n" + b"\r\n".join(SETTINGS[1:]) + b"\r\n",
        "empty": b"",
    }


# The seeds of the other targets, each a small case of its own.
KEY_DECODER = {
    "arrows": b"\x00\x1b[A\x1b[B\x1bOC\x1b[1;5D\x1b[H\x1b[F",
    "function_keys": b"\x00\x1b[11~\x1b[15~\x1b[24~\x1b[[A\x1bOP\x1b[3~",
    "long_sequence": b"\x00\x1b[1;2;3;4;5;6;7;8;9;10~x",
    "terminfo_overlap": b"\x01\x1b[1;2P\x1b[1;2\x1b\x1b\x1bOA\x1b[[A\x1b[1;2",
    "typed_text": b"\x00Yes\r\x7f\x08n\x1b",
}
CP437 = {
    "ascii": b"KXVAULT.CFG C:\\KX\\USERS.DAT\r\n",
    "box_utf8": "╔══╗ café ░▒▓ ☺♥ ⌂ αβ".encode(),
    "cp437_bytes": b"\xc9\xcd\xbb\x80\x81\xe1\xff\x00\x01\x1f\x7f",
    "malformed_utf8": b"\xc3( \xe2\x82 \xf0\x9f\x98 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80",
}
ENTRY_NAMES = {  # kind flags (see entry_names_fuzz.cpp), then the name
    "absolute": b"\x00/etc/passwd",
    "backslashes": b"\x10KX\\GEN\\..\\..\\BOOT.INI",
    "dots": b"\x12./KX//./DATA/",
    "drive": b"\x10C:\\AUTOEXEC.BAT",
    "folders": b"\x10KX/DATA/USERS.DAT",
    "link": b"\x04LINK",
    "utf8": "\x11KX/café/╔.TXT".encode(),
    "control": b"\x10KX/\x01\x1b[2J\t\r\n.TXT",
    "nul": b"\x10KX/A\0B.TXT",
    "host_name_climbs": b"\x30STAND%2FIN\0../../OUT.TXT",
    "host_name_backslash": b"\x30BACK%5CSLASH\0KX/BACK\\SLASH",
    "empty": b"\x10",
}


def write(target, seeds):
    folder = SEEDS / target
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


def main():
    archives = hostile_archives()
    write("archive_reader", archives)
    write("pkunzip", archives)
    write("bzip2_index", bzip2_index_seeds())
    write("settings", settings_seeds())
    write("key_decoder", KEY_DECODER)
    write("cp437", CP437)
    write("entry_names", ENTRY_NAMES)


if __name__ == "__main__":
    main()
