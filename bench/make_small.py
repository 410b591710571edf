#!/usr/bin/env python3
"""Makes the small-file inputs of the benchmarks, from a fixed seed.

make_small.py zip PATH N      an archive of N small entries (100 to 2,000
                              bytes of text lines each, deflated, 1,000 to a
                              folder: D0000/F000000.TXT, ...), each with an
                              extended timestamp as pkzip writes it
make_small.py board ROOT N    a board of N small files (100 to 2,000 bytes)
                              in the folders and groups of the benchmark
                              board (KX/HOME, KX/WORK, KX/DISPLAY), in the
                              proportions of make_tree.py's file counts
make_small.py log PATH MB     a caller log of MB megabytes of text lines

Each prints one line: the files (or lines) written and their bytes.
"""
import os
import random
import struct
import sys
import zipfile

WORDS = ("the caller sysop message board file area download upload node logon logoff time "
         "bank door game chat page mail echo net ratio credit new scan join conference").split()


def log_line(rng):
    return "%02d/%02d/94 %02d:%02d:%02d Node %d  %s %s\r\n" % (
        rng.randint(1, 12), rng.randint(1, 28), rng.randrange(24), rng.randrange(60), rng.randrange(60),
        rng.randint(1, 8), " ".join(rng.choice(WORDS) for _ in range(2)).upper(),
        " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 9))))


def text_pool(rng, size):
    """About size bytes of log and message lines: the text the small files
    are cut from (a slice of it compresses as an ordinary text file does)."""
    lines, total = [], 0
    while total < size:
        if rng.random() < 0.5:
            line = log_line(rng)
        else:
            line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 14))).capitalize() + ".\r\n"
        lines.append(line)
        total += len(line)
    return "".join(lines).encode("latin-1")


def small_texts(rng, n):
    """n pieces of text of 100 to 2,000 bytes, each from a random place."""
    pool = text_pool(rng, 4 << 20)
    for _ in range(n):
        size = rng.randint(100, 2000)
        start = rng.randrange(len(pool) - size)
        yield pool[start:start + size]


def make_zip(path, n):
    rng = random.Random(2025)
    stamp = struct.pack("<HHBI", 0x5455, 5, 1, 1577836800)  # 2020-01-01 00:00:00 UTC
    total = 0
    tmp = path + ".part"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
        for i, data in enumerate(small_texts(rng, n)):
            info = zipfile.ZipInfo(f"D{i // 1000:04d}/F{i:06d}.TXT", (2020, 1, 1, 0, 0, 0))
            info.extra = stamp
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, data)
            total += len(data)
    os.replace(tmp, path)
    print(f"{n} entries, {total} bytes")


# The board's groups: folder, name pattern, share of make_tree.py's counts.
BOARD = (("KX/DISPLAY", "S%05d.CLR", 900), ("KX/DISPLAY", "S%05d.BBS", 1500), ("KX/DISPLAY", "S%05d.RIP", 400),
         ("KX/WORK", "Q%05d.QUE", 150), ("KX/WORK", "R%05d.REP", 400), ("KX/HOME", "M%05d.MNU", 200),
         ("KX/HOME", "B%05d.BAT", 40), ("KX/WORK", "B%05d.BAT", 30), ("KX/WORK", "P%05d.PTR", 60),
         ("KX/HOME", "S%05d.SYS", 12), ("KX/HOME", "D%05d.DAT", 12), ("KX/WORK", "D%05d.DAT", 12))
SINGLE = ("AUTOEXEC.BAT", "CONFIG.SYS", "KX/WORK/CALLERS.LOG", "KX/WORK/HEYSYSOP.LOG")


def make_board(root, n):
    rng = random.Random(2026)
    shares = sum(s for _, _, s in BOARD)
    rest = max(n - len(SINGLE), len(BOARD))
    counts = [max(1, rest * s // shares) for _, _, s in BOARD]
    counts[1] += rest - sum(counts)  # the .BBS screens take what rounding left
    names = list(SINGLE)
    for (folder, pattern, _), count in zip(BOARD, counts):
        names += [f"{folder}/{pattern % i}" for i in range(count)]
    for d in ("KX/HOME", "KX/WORK", "KX/DISPLAY"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    total = 0
    for name, data in zip(names, small_texts(rng, len(names))):
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
        total += len(data)
    print(f"{len(names)} files, {total} bytes")


def make_log(path, megabytes):
    """The lines of one pool, shuffled anew for every pass (about 14 MB), so that the log
    compresses as one of fresh lines does (the pool's repeats lie further
    apart than any deflate or bzip2 window)."""
    rng = random.Random(1994)
    lines = [log_line(rng) for _ in range(200000)]
    want, total = megabytes * 1000000, 0
    tmp = path + ".part"
    with open(tmp, "wb") as f:
        while total < want:
            rng.shuffle(lines)
            chunk = "".join(lines).encode("latin-1")[:want - total]
            f.write(chunk)
            total += len(chunk)
    os.replace(tmp, path)
    print(f"{total} bytes")


if __name__ == "__main__":
    kind, target, amount = sys.argv[1], sys.argv[2], int(sys.argv[3])
    {"zip": make_zip, "board": make_board, "log": make_log}[kind](target, amount)
