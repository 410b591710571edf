#!/usr/bin/env bash
# End-to-end benchmark: kxvault /B (FULL, then INCREMENTAL after the logs
# grew) and kxvault /R on the benchmark board, side by side with the same
# jobs done by an Info-ZIP script (sixteen zip -9 runs and a copy; zip -f;
# sixteen unzip -o), and a break-down of the backups' wall time from a
# traced run: per group the child's time and kxvault's own time between
# children. Usage: bench/e2e.sh [BIN_DIR]   (see bench/README.md)
#
# Settings: BENCH_SCALE (default 0.25: a board of about 71 MiB; 1.0 is the
# 298 MB tree of run.sh), BENCH_CPUS=N (everything pinned to N cores),
# BENCH_WORK=/folder (kept; a pristine tree is copied in for each run),
# BENCH_REPEAT (default 3: kxvault's steps are run so often, each on the
# same input, and the median is shown; the Info-ZIP scripts run once).
# Needs python3, zip, unzip, /usr/bin/time and perf (Debian packages time
# and linux-perf; installed with apt-get when missing and run as root).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BIN=$(cd "${1:-$here/../build/bin}" && pwd)
SCALE=${BENCH_SCALE:-0.25}
WORK=${BENCH_WORK:-$(mktemp -d /tmp/kxe2e.XXXXXX)}
PIN=()
if [[ -n "${BENCH_CPUS:-}" ]]; then PIN=(taskset -c "0-$((BENCH_CPUS - 1))"); fi

need=()
command -v /usr/bin/time >/dev/null || need+=(time)
command -v perf >/dev/null || need+=(linux-perf)
command -v zip >/dev/null || need+=(zip)
command -v unzip >/dev/null || need+=(unzip)
if ((${#need[@]})); then
  if [[ $(id -u) == 0 ]]; then
    echo "installing ${need[*]} (apt-get)"
    apt-get install -y -qq "${need[@]}" >/dev/null
  else
    echo "needs: apt-get install ${need[*]}"
    exit 1
  fi
fi

echo "machine: $(nproc) cores, using ${BENCH_CPUS:-$(nproc)}; load:$(uptime | sed 's/.*load average//')"

# The pristine board: the benchmark tree, \KXSAVE with its settings (FULL,
# caller logs kept, no tune), as /C would have written them.
PRISTINE=$WORK/pristine
if [[ ! -d $PRISTINE ]] || [[ $(cat "$PRISTINE.scale" 2>/dev/null) != "$SCALE" ]]; then
  echo "making the board in $PRISTINE (scale $SCALE)..."
  rm -rf "$PRISTINE"
  python3 "$here/make_tree.py" "$PRISTINE" "$SCALE"
  echo "$SCALE" >"$PRISTINE.scale"
fi
C=$WORK/c D=$WORK/d IZ=$WORK/iz IZW=$WORK/izwork
rm -rf "$C" "$D" "$IZ" "$IZW" "$WORK/trace" "$WORK/d_full" "$WORK/expect"
cp -r "$PRISTINE" "$C"
mkdir -p "$C/KXSAVE" "$D" "$IZ" "$IZW" "$WORK/trace"
# The folders are DOS paths ending in a backslash inside single quotes.
# shellcheck disable=SC1003
settings() {  # backup procedure letter
  printf '%s\r\n' D Y "$1" MM-DD-YY N Y 'C:\KX\HOME\' 'C:\KX\WORK\' 'C:\KX\DISPLAY\' \
    'Reserved line 1 - kept by KXVAULT' 'Reserved line 2 - kept by KXVAULT' \
    'Reserved line 3 - kept by KXVAULT'
}
settings F >"$C/KXSAVE/KXVAULT.CFG"
bytes=$(du -sb "$C" | cut -f1)
echo "board (scale $SCALE): $bytes bytes ($(awk -v b="$bytes" 'BEGIN{printf "%.1f", b / 1048576}') MiB) in $(find "$C" -type f | wc -l) files"

export KXVAULT_DRIVE_C=$C KXVAULT_DRIVE_D=$D KXPATH='C:\KX' KXVAULT_SOUND=off
unset KXVAULT_CURRENT_DRIVE KXVAULT_CWD_C KXVAULT_CWD_D KXVAULT_SCREEN_DUMP

# The Info-ZIP side, group by group as kxvault runs them (relative to C).
GLOBS=(AUTOEXEC.BAT:AUTOEXEC CONFIG.SYS:CONFIG 'KX/DISPLAY/*.CLR:KX-CLR' 'KX/DISPLAY/*.BBS:KX-BBS'
  'KX/WORK/*.QUE:KX-QUE' 'KX/WORK/*.REP:KX-REP' 'KX/DISPLAY/*.RIP:KX-RIP' 'KX/HOME/*.SYS:MAINSYS'
  'KX/HOME/*.DAT:MAINDAT' 'KX/WORK/*.DAT:WORKDAT' 'KX/WORK/*.PTR:WORKPTR' 'KX/WORK/CALLERS.*:CALLERS'
  'KX/WORK/HEYSYSOP.*:KXHEYSYS' 'KX/HOME/*.MNU:KX-MNU' 'KX/HOME/*.BAT:KX-BAT' 'KX/WORK/*.BAT:KXWRKBAT')
iz_script() {  # zip options, archive folder
  local s="cd '$C'"
  for g in "${GLOBS[@]}"; do s+="; zip -q $1 '$2/${g##*:}.ZIP' ${g%%:*}"; done
  echo "$s"
}

# The same sixteen pkzip runs without kxvault (into drive E:), to show what
# kxvault adds around its children.
pk_script() {
  local s="cd '$C'" dos
  for g in "${GLOBS[@]}"; do
    dos=${g%%:*}
    [[ $dos == */* ]] && dos="C:\\${dos//\//\\}" || dos="\\$dos"
    s+="; KXVAULT_DRIVE_E='$WORK/pk' KXVAULT_CURRENT_DRIVE=C KXVAULT_CWD_C='\\' '$BIN/pkzip' -ex 'E:\\${g##*:}.ZIP' -P '$dos' >/dev/null"
  done
  echo "$s"
}

# kxvault's pauses end at a key; the piped keys answer them, as a sysop at
# the console would, so the figures are the work and not the waiting.
KEYS="printf '          '"

REPEAT=${BENCH_REPEAT:-3}
declare -A WALL MEM
measure() {  # key, script, [runs, [script run untimed before each run]]
  local out wall mem walls=() peak=0
  for ((run = 0; run < ${3:-1}; run++)); do
    [[ -z "${4:-}" ]] || bash -c "$4"
    sync # no run pays for the previous one's writes
    out=$( { "${PIN[@]}" /usr/bin/time -f "%e %M" bash -c "$2; true" 2>&1 >/dev/null || true; } | tail -1)
    read -r wall mem <<<"$out"
    walls+=("$wall")
    ((mem > peak)) && peak=$mem
  done
  WALL[$1]=$(printf '%s\n' "${walls[@]}" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
  MEM[$1]=$peak
  printf "%-26s wall %6ss  peak %7s KiB  (runs: %s)\n" "$1" "${WALL[$1]}" "$peak" "${walls[*]}"
}
size_of() { cat "$@" | wc -c; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b > 0) printf "%.1f", a / b; else print "-" }'; }

# The break-down of one traced run (not a timed one), from the kernel's
# trace points through perf (no ptrace, so the processes run at their own
# speed): each child from kxvault's clone to its reaping (of which the
# spawn, clone to exec; it includes perf's own cost of following a new
# process, about 1 ms here, which a bare posix_spawn of /bin/true does not
# pay), kxvault's own time before each child, and what follows the last
# child; kxvault's own fsync calls and their time.
TRACE_EVENTS=sched:sched_process_exec,sched:sched_process_exit,syscalls:sys_enter_clone3,syscalls:sys_exit_clone3,syscalls:sys_exit_wait4,syscalls:sys_enter_fsync,syscalls:sys_exit_fsync
traced() {  # trace file, command (run in C)
  sync
  (cd "$C" && "${PIN[@]}" perf record -q -o "$1" -e "$TRACE_EVENTS" bash -c "$2" >/dev/null 2>&1) || true
}
breakdown() {  # title, trace file, names of the children in order
  local title=$1 file=$2
  shift 2
  perf script -i "$file" -F comm,pid,tid,time,event,trace 2>/dev/null | python3 -c '
import re, sys
title, names = sys.argv[1], sys.argv[2:]
ev = []
for line in sys.stdin:
    m = re.match(r"\s*(\S+)\s+(\d+)/(\d+)\s+([\d.]+):\s+(\S+):\s*(.*)", line)
    if m: ev.append((float(m.group(4)), m.group(1), int(m.group(2)), int(m.group(3)), m.group(5), m.group(6)))
main = next(p for t, c, p, tid, e, x in ev if e == "sched:sched_process_exec" and x.startswith("filename=") and "kxvault" in x.split()[0])
start = next(t for t, c, p, tid, e, x in ev if p == main and e == "sched:sched_process_exec")
end = max(t for t, c, p, tid, e, x in ev if p == main)
kids, entered, fs, fsync = {}, None, None, []
for t, c, p, tid, e, x in ev:
    if p != main or tid != main:
        if e == "sched:sched_process_exec" and p in kids and kids[p][1] is None: kids[p][1] = t
        continue
    if e.startswith("syscalls:sys_enter_clone"): entered = t
    elif e.startswith("syscalls:sys_exit_clone"):
        pid = int(x.split()[-1], 16)
        if pid > 0: kids[pid] = [entered, None, None]
    elif e == "syscalls:sys_exit_wait4":
        pid = int(x.split()[-1], 16)
        if pid in kids: kids[pid][2] = t
    elif e == "syscalls:sys_enter_fsync": fs = t
    elif e == "syscalls:sys_exit_fsync" and fs is not None: fsync.append(t - fs)
rows = sorted(kids.values())
ms = lambda v: v * 1000
print(f"\n{title}: traced wall {end - start:.3f} s, {len(rows)} children")
print("  %-16s %14s %7s %8s   (ms)" % ("child", "kxvault before", "spawn", "child"))
prev, own, total = start, [], 0.0
for i, (spawned, ex, reaped) in enumerate(rows):
    reaped = reaped or spawned
    own.append(spawned - prev)
    total += reaped - spawned
    name = names[i] if len(names) == len(rows) else f"child {i + 1}"
    # An exec the trace lost (perf drops events under load) shows as "-".
    spawn = "%7.2f" % ms(ex - spawned) if ex else "%7s" % "-"
    print(f"  {name:16s} {ms(spawned - prev):14.2f} {spawn} {ms(reaped - (ex or spawned)):8.1f}")
    prev = reaped
between = sorted(own[1:])
print(f"  children (spawn to reaping) {ms(total):.1f} ms; kxvault start-up to the first child {ms(own[0]) if own else 0:.1f} ms")
if between:
    print(f"  kxvault between children: {ms(sum(between)):.1f} ms in all, median {ms(between[len(between) // 2]):.2f}, largest {ms(between[-1]):.2f}")
print(f"  after the last child: {ms(end - prev):.1f} ms (copies, deletions, log, final screen)")
print(f"  kxvault fsync: {len(fsync)} calls, {ms(sum(fsync)):.1f} ms")
' "$title" "$@"
}
ZIPS=()
for g in "${GLOBS[@]}"; do ZIPS+=("${g##*:}.ZIP"); done

# FULL: kxvault /B against sixteen zip -9 runs and a copy.
FULL_KX="cd '$C' && $KEYS | '$BIN/kxvault' /B"
measure "kxvault /B FULL" "$FULL_KX" "$REPEAT"
KX_SIZE=$(size_of "$D"/*.ZIP)
measure "zip -9 + copy" "$(iz_script -9 "$IZW"); cp '$IZW'/*.ZIP '$IZ/'"
IZ_SIZE=$(size_of "$IZ"/*.ZIP)
for a in "$D"/*.ZIP; do unzip -tqq "$a" >/dev/null || echo "unzip -t failed: $a"; done
measure "pkzip -ex x16 alone" "$(pk_script)" "$REPEAT" "rm -rf '$WORK/pk' && mkdir '$WORK/pk'"
# Once without keys: the completion pauses (1 s, then 3 s) run their time.
measure "kxvault /B FULL, no keys" "cd '$C' && '$BIN/kxvault' /B </dev/null"
# The traced FULL run, on a fresh backup drive.
rm -rf "${D:?}"/* && traced "$WORK/trace/full.data" "$KEYS | '$BIN/kxvault' /B"

# INCREMENTAL after the logs grew by 1 MB each (scaled as the tree is).
settings I >"$C/KXSAVE/KXVAULT.CFG.new"
tail -n +13 "$C/KXSAVE/KXVAULT.CFG" >>"$C/KXSAVE/KXVAULT.CFG.new"
mv "$C/KXSAVE/KXVAULT.CFG.new" "$C/KXSAVE/KXVAULT.CFG"
cp -a "$D" "$WORK/d_full"
sleep 2
grow=$(awk -v s="$SCALE" 'BEGIN{printf "%d", 4000000 * s}')
# head reads the first bytes of a larger file, so the bytes it appends are
# never read back.
# shellcheck disable=SC2094
for f in CALLERS.LOG HEYSYSOP.LOG; do head -c "$grow" "$C/KX/WORK/$f" >>"$C/KX/WORK/$f"; done
measure "kxvault /B INCR" "cd '$C' && $KEYS | '$BIN/kxvault' /B" "$REPEAT" \
  "rm -rf '$D' && cp -a '$WORK/d_full' '$D'"
INCR_SIZE=$(size_of "$D"/*.ZIP)
measure "zip -9 -f" "$(iz_script '-9 -f' "$IZ")"
rm -rf "$D" && cp -a "$WORK/d_full" "$D" && traced "$WORK/trace/incr.data" "$KEYS | '$BIN/kxvault' /B"

# Restore: both over the board itself, every file replaced.
rm -rf "$WORK/expect" && cp -r "$C/KX" "$WORK/expect"
# The keys: the confirmation, the drive prompt, and one that ends the
# pause after the extraction.
measure "kxvault /R" "cd '$C' && printf 'y  ' | '$BIN/kxvault' /R" "$REPEAT"
diff -r "$C/KX" "$WORK/expect" >/dev/null && echo "restored board: identical" || echo "restored board: DIFFERS"
measure "unzip -o (16 runs)" "cd '$C' && for a in '$IZ'/*.ZIP; do unzip -q -o \"\$a\"; done"
# And into a board whose KX folder is gone (the restore after a loss): no
# file is replaced, so no rename waits on the folder's lock (see README).
measure "kxvault /R, KX gone" "cd '$C' && printf 'y  ' | '$BIN/kxvault' /R" "$REPEAT" "rm -rf '$C/KX'"
diff -r "$C/KX" "$WORK/expect" >/dev/null && echo "restored board: identical" || echo "restored board: DIFFERS"
measure "unzip -o, KX gone" "cd '$C' && for a in '$IZ'/*.ZIP; do unzip -q -o \"\$a\"; done" 1 "rm -rf '$C/KX'"

echo
echo "ratios (Info-ZIP / kxvault: higher is better for kxvault)"
echo "  FULL        x$(ratio "${WALL[zip -9 + copy]}" "${WALL[kxvault /B FULL]}"); size $KX_SIZE against $IZ_SIZE ($(awk -v a="$KX_SIZE" -v b="$IZ_SIZE" 'BEGIN{printf "%.4f", a/b}'))"
echo "  INCREMENTAL x$(ratio "${WALL[zip -9 -f]}" "${WALL[kxvault /B INCR]}"); size after $INCR_SIZE"
echo "  restore     x$(ratio "${WALL[unzip -o (16 runs)]}" "${WALL[kxvault /R]}") over the board, x$(ratio "${WALL[unzip -o, KX gone]}" "${WALL[kxvault /R, KX gone]}") into a board whose KX folder is gone"
echo "  peak memory of kxvault's runs (largest process): $(printf '%s\n' "${MEM[kxvault /B FULL]}" "${MEM[kxvault /B INCR]}" "${MEM[kxvault /R]}" "${MEM[kxvault /R, KX gone]}" | sort -n | tail -1) KiB"
# The seventeenth child is the read-back (pkunzip -t of the medium); in
# FULL the copies come before it.
breakdown "FULL /B" "$WORK/trace/full.data" "${ZIPS[@]}" read-back
breakdown "INCREMENTAL /B" "$WORK/trace/incr.data" "${ZIPS[@]}" read-back
[[ -n "${BENCH_KEEP:-}" ]] || [[ -n "${BENCH_WORK:-}" ]] || rm -rf "$WORK"
