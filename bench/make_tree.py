#!/usr/bin/env python3
"""Makes a synthetic BBS tree of about 300 MB for the archiver benchmark.

make_tree.py ROOT [SCALE]   (SCALE 1.0 gives about 300 MB)

ROOT gets AUTOEXEC.BAT, CONFIG.SYS and KX/ with HOME, WORK and DISPLAY:
many small ANSI display files, questionnaires and replies, menus, batch and
pointer files, a few large binary data files and large text caller logs.
"""
import os
import random
import struct
import sys

root = sys.argv[1]
scale = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
rng = random.Random(1994)
home, work, display = (os.path.join(root, "KX", d) for d in ("HOME", "WORK", "DISPLAY"))
for d in (home, work, display):
    os.makedirs(d, exist_ok=True)

WORDS = ("the caller sysop message board file area download upload node logon logoff time "
         "bank door game chat page mail echo net ratio credit new scan join conference").split()
COLOURS = ["\x1b[0;1;3%dm" % c for c in range(8)] + ["\x1b[4%dm" % c for c in range(8)]
BOX = bytes([0xC9, 0xCD, 0xBB, 0xBA, 0xC8, 0xBC, 0xB0, 0xB1, 0xB2, 0xDB]).decode("latin-1")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("latin-1"))


def sentence(n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def ansi_screen(size):
    out = []
    while sum(map(len, out)) < size:
        kind = rng.random()
        if kind < 0.3:
            out.append(rng.choice(COLOURS) + rng.choice(BOX) * rng.randint(10, 79) + "\r\n")
        elif kind < 0.7:
            out.append(rng.choice(COLOURS) + sentence(rng.randint(3, 12)).title() + "\r\n")
        else:
            out.append("\x1b[%d;%dH" % (rng.randint(1, 25), rng.randint(1, 80)) + rng.choice(COLOURS) +
                       "".join(rng.choice(BOX) for _ in range(rng.randint(5, 40))))
    return "".join(out)[:size]


def count(n):
    return max(1, int(n * scale))


# Display screens: the bulk of the file count.
for ext, n in (("CLR", 900), ("BBS", 1500), ("RIP", 400)):
    for i in range(count(n)):
        write(os.path.join(display, "S%05d.%s" % (i, ext)), ansi_screen(rng.randint(1500, 24000)))
# Questionnaires and replies.
for i in range(count(150)):
    write(os.path.join(work, "Q%04d.QUE" % i), "".join(
        "%d) %s?\r\n" % (k, sentence(rng.randint(5, 14)).capitalize()) for k in range(rng.randint(5, 40))))
for i in range(count(400)):
    write(os.path.join(work, "R%04d.REP" % i), "".join(
        "%s: %s\r\n" % (sentence(2).upper(), sentence(rng.randint(3, 20))) for _ in range(rng.randint(20, 300))))
# Menus, batch and pointer files, system files.
for i in range(count(200)):
    write(os.path.join(home, "M%04d.MNU" % i), ansi_screen(rng.randint(800, 6000)))
for d, n in ((home, 40), (work, 30)):
    for i in range(count(n)):
        write(os.path.join(d, "B%03d.BAT" % i), "@ECHO OFF\r\nCD \\KX\\WORK\r\nKXDOOR %d %s\r\n" % (i, sentence(4)))
for i in range(count(60)):
    write(os.path.join(work, "P%03d.PTR" % i), struct.pack("<%dI" % 256, *[rng.randrange(1 << 20) for _ in range(256)]))
for i in range(count(12)):
    write(os.path.join(home, "S%03d.SYS" % i), rng.randbytes(2048) + b"\0" * rng.randint(1000, 60000))


FIRST = ("JOHN MARY DAVE LISA MIKE SUE TOM ANN BOB KIM JIM PAT RON DEB GARY TINA STEVE AMY PAUL JOY "
         "MARK JEAN ERIC LORI KEN JILL RAY DAWN TODD GAIL").split()
LAST = ("SMITH JONES BROWN MILLER DAVIS WILSON MOORE TAYLOR CLARK LEWIS WALKER HALL ALLEN YOUNG KING WRIGHT "
        "SCOTT GREEN BAKER ADAMS NELSON HILL CAMPBELL MITCHELL ROBERTS CARTER PHILLIPS EVANS TURNER").split()
CITIES = ("SPRINGFIELD, IL|RIVERSIDE, CA|FRANKLIN, TN|GREENVILLE, SC|BRISTOL, CT|CLINTON, IA|SALEM, OR|"
          "MADISON, WI|GEORGETOWN, TX|ARLINGTON, VA|FAIRVIEW, NJ|DOVER, DE").split("|")


def date():
    return "%02d-%02d-9%d" % (rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 4))


def field(text, width, pad=b" "):
    return text.encode("latin-1")[:width].ljust(width, pad)


def user_record(i, size):
    """A caller's account as a DOS BBS keeps it: fixed-width text fields
    padded with blanks, binary counters, flags, then unused zeros."""
    first, last = rng.choice(FIRST), rng.choice(LAST)
    rec = (field("%s %s" % (first, last), 36) + field(first.title() + str(rng.randrange(100)), 25) +
           field(rng.choice(CITIES), 24) +
           field("%03d-%03d-%04d" % (rng.randint(200, 999), rng.randint(200, 999), rng.randrange(10000)), 13) +
           field("".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(rng.randint(4, 8))), 12) +
           field(date(), 8) + field(date(), 8) + field("%02d:%02d" % (rng.randrange(24), rng.randrange(60)), 5) +
           struct.pack("<HHIIIIHHB", rng.choice((10, 20, 30, 50, 100, 255)), rng.randrange(1000), rng.randrange(5000),
                       rng.randrange(300), rng.randrange(2000), rng.randrange(1 << 22), rng.randrange(60), 25,
                       rng.randrange(256)) +
           bytes(rng.choice((0, 0, 0, 1)) for _ in range(32)))
    return (rec + b"\0" * size)[:size]


def message_record(i, size):
    """A message header and its text lines, padded with blanks."""
    head = (struct.pack("<IHH", i, rng.randrange(40), rng.randrange(1 << 16)) +
            field("%s %s" % (rng.choice(FIRST), rng.choice(LAST)), 36) +
            field(rng.choice(("ALL", "SYSOP")) if rng.random() < 0.5 else
                  "%s %s" % (rng.choice(FIRST), rng.choice(LAST)), 36) +
            field(sentence(rng.randint(2, 6)).title(), 72) + field(date(), 8) +
            field("%02d:%02d" % (rng.randrange(24), rng.randrange(60)), 5))
    text = "".join(sentence(rng.randint(4, 12)).capitalize() + ".\r\n" for _ in range(rng.randint(1, 12)))
    return (head + field(text, size - len(head)))[:size]


def node_record(i, size):
    return (struct.pack("<HB", i % 64 + 1, rng.randrange(8)) +
            field("%s %s" % (rng.choice(FIRST), rng.choice(LAST)), 36) + field(rng.choice(WORDS).upper(), 20) +
            field(date(), 8) + struct.pack("<II", rng.randrange(1 << 16), rng.randrange(1 << 20)) + b"\0" * size)[:size]


def file_record(i, size):
    """A file area listing: name, size, date, download count, description."""
    name = "%s%d.%s" % (rng.choice(WORDS).upper()[:6], rng.randrange(100), rng.choice(("ZIP", "ARJ", "LZH", "EXE", "TXT")))
    return (field(name, 12) + struct.pack("<IIH", rng.randrange(1 << 21), rng.randrange(1 << 30), rng.randrange(500)) +
            field(date(), 8) + field(sentence(rng.randint(4, 12)).capitalize(), 90) +
            field(sentence(rng.randint(0, 10)), 90) + b"\0" * size)[:size]


def records(make, count_, size):
    return b"".join(make(i, size) for i in range(count_))


# A few large binary data files of fixed-length records.
write(os.path.join(home, "USERS.DAT"), records(user_record, count(120000), 512))
write(os.path.join(home, "MSGBASE.DAT"), records(message_record, count(90000), 1024))
write(os.path.join(work, "NODES.DAT"), records(node_record, count(25000), 512))
write(os.path.join(work, "FILES.DAT"), records(file_record, count(60000), 256))
# Large text logs.


def log(path, lines):
    with open(path, "wb") as f:
        batch = []
        for i in range(lines):
            batch.append("%02d/%02d/94 %02d:%02d:%02d Node %d  %s %s\r\n" % (
                rng.randint(1, 12), rng.randint(1, 28), rng.randrange(24), rng.randrange(60), rng.randrange(60),
                rng.randint(1, 8), sentence(2).upper(), sentence(rng.randint(3, 9))))
            if len(batch) == 10000:
                f.write("".join(batch).encode())
                batch = []
        f.write("".join(batch).encode())


log(os.path.join(work, "CALLERS.LOG"), count(700000))
log(os.path.join(work, "HEYSYSOP.LOG"), count(300000))
write(os.path.join(root, "AUTOEXEC.BAT"), "@ECHO OFF\r\nPATH C:\\DOS;C:\\KX\r\nSET KXPATH=C:\\KX\\HOME\\\r\n")
write(os.path.join(root, "CONFIG.SYS"), "FILES=40\r\nBUFFERS=30\r\nDEVICE=C:\\DOS\\HIMEM.SYS\r\n")
