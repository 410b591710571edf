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
    write(os.path.join(home, "S%03d.SYS" % i), os.urandom(2048) + b"\0" * rng.randint(1000, 60000))


def records(count_, size):
    """Fixed-length user/message records: names, counters, padding, some noise."""
    chunks = []
    for i in range(count_):
        name = ("%s %s" % (rng.choice(WORDS), rng.choice(WORDS))).upper().encode().ljust(36, b"\0")
        fields = struct.pack("<IIIHH", i, rng.randrange(1 << 16), rng.randrange(1 << 30), rng.randrange(300), 7)
        body = (sentence(rng.randint(2, 10)).encode() + b"\0" * size)[: size - len(name) - len(fields) - 16]
        chunks.append(name + fields + body + os.urandom(16))
    return b"".join(chunks)


# A few large binary data files.
write(os.path.join(home, "USERS.DAT"), records(count(120000), 512))
write(os.path.join(home, "MSGBASE.DAT"), records(count(90000), 1024))
write(os.path.join(work, "NODES.DAT"), records(count(25000), 512))
write(os.path.join(work, "FILES.DAT"), os.urandom(count(8 << 20)) + records(count(20000), 256))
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
