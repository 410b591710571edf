#!/usr/bin/env bash
# End-to-end benchmark, for one or more program folders side by side:
# kxvault /B (FULL, then INCREMENTAL after the logs grew) and kxvault /R on
# the benchmark board, against the same jobs done by an Info-ZIP script
# (sixteen zip -9 runs and a copy; zip -f; sixteen unzip -o), and the
# sixteen pkzip -ex runs without kxvault, one after another and all started
# together; then a break-down of the backups' wall time from a traced run
# of each program folder: per group the child's time and kxvault's own time
# between children. Usage: bench/e2e.sh [BIN_DIR...]   (see bench/README.md)
#
# Settings: BENCH_SCALE (default 0.25: a board of about 71 MiB; 1.0 is the
# 298 MB tree of run.sh), BENCH_CPUS=N (everything pinned to N cores),
# BENCH_WORK=/folder (kept; a pristine tree is copied in for each run),
# BENCH_REPEAT (default 5: the rounds; each round runs every contender of a
# step once, the program folders and the Info-ZIP script in turn, on the
# same input, and the median is shown).
# Needs python3, zip, unzip, /usr/bin/time and perf (Debian packages time
# and linux-perf; installed with apt-get when missing and run as root).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
(($#)) || set -- "$here/../build/bin"
bench_folders "$@"
bench_need /usr/bin/time:time perf:linux-perf zip:zip unzip:unzip python3:python3
SCALE=${BENCH_SCALE:-0.25}
REPEAT=${BENCH_REPEAT:-5}
if [[ -n "${BENCH_WORK:-}" ]]; then
  WORK=$BENCH_WORK
  mkdir -p "$WORK"
else
  WORK=$(mktemp -d /tmp/kxe2e.XXXXXX)
  [[ -n "${BENCH_KEEP:-}" ]] || BENCH_REMOVE=$WORK
fi
WORK=$(cd "$WORK" && pwd)
bench_header

# The pristine board: the benchmark tree, \KXSAVE with its settings (FULL,
# caller logs kept, no tune), as /C would have written them.
PRISTINE=$WORK/pristine
if [[ ! -d $PRISTINE ]] || [[ $(cat "$PRISTINE.scale" 2>/dev/null) != "$SCALE" ]]; then
  echo "making the board in $PRISTINE (scale $SCALE)..."
  rm -rf "$PRISTINE"
  python3 "$here/make_tree.py" "$PRISTINE" "$SCALE"
  echo "$SCALE" >"$PRISTINE.scale"
fi
# Each program folder i backs up onto its own drive folder d<i> (so that an
# INCREMENTAL freshens its own FULL's archives), kept after FULL as
# d_full<i>; kxvault reads the drive letter D: from the settings.
C=$WORK/c IZ=$WORK/iz IZW=$WORK/izwork
rm -rf "$C" "$IZ" "$IZW" "$WORK/trace" "$WORK"/d[0-9]* "$WORK"/d_full* "$WORK/expect" "$WORK"/pk*
cp -r "$PRISTINE" "$C"
mkdir -p "$C/KXSAVE" "$IZ" "$IZW" "$WORK/trace"
for i in "${!BINS[@]}"; do mkdir -p "$WORK/d$i"; done
bench_board_settings F >"$C/KXSAVE/KXVAULT.CFG"
bytes=$(du -sb "$C" | cut -f1)
echo "board (scale $SCALE): $bytes bytes ($(awk -v b="$bytes" 'BEGIN{printf "%.1f", b / 1048576}') MiB) in $(find "$C" -type f | wc -l) files"

export KXVAULT_DRIVE_C=$C KXPATH='C:\KX' KXVAULT_SOUND=off
unset KXVAULT_CURRENT_DRIVE KXVAULT_CWD_C KXVAULT_CWD_D KXVAULT_SCREEN_DUMP KXVAULT_DRIVE_D

# The Info-ZIP side, group by group as kxvault runs them (relative to C).
GLOBS=(AUTOEXEC.BAT:AUTOEXEC CONFIG.SYS:CONFIG 'KX/DISPLAY/*.CLR:KX-CLR' 'KX/DISPLAY/*.BBS:KX-BBS'
  'KX/WORK/*.QUE:KX-QUE' 'KX/WORK/*.REP:KX-REP' 'KX/DISPLAY/*.RIP:KX-RIP' 'KX/HOME/*.SYS:MAINSYS'
  'KX/HOME/*.DAT:MAINDAT' 'KX/WORK/*.DAT:WORKDAT' 'KX/WORK/*.PTR:WORKPTR' 'KX/WORK/CALLERS.*:CALLERS'
  'KX/WORK/HEYSYSOP.*:KXHEYSYS' 'KX/HOME/*.MNU:KX-MNU' 'KX/HOME/*.BAT:KX-BAT' 'KX/WORK/*.BAT:KXWRKBAT')
# zip's status 12 ("nothing to do": zip -f of a group that did not change)
# is no failure.
iz_script() {  # zip options, archive folder, [a command run after the zips]
  local s="cd '$C' || exit; rc=0"
  for g in "${GLOBS[@]}"; do s+="; zip -q $1 '$2/${g##*:}.ZIP' ${g%%:*} || [ \$? = 12 ] || rc=1"; done
  echo "$s${3:+; $3 || rc=1}; exit \$rc"
}

# The same sixteen pkzip runs without kxvault (into drive E:), to show what
# kxvault adds around its children: one after another as kxvault runs them,
# or all sixteen started at once (and all waited for), the bound of a
# FULL whose groups overlap. A run that fails fails the script.
pk_script() {  # program folder, drive E: folder, "together" to start all at once
  local s="cd '$C' || exit; rc=0; pids=()" dos
  for g in "${GLOBS[@]}"; do
    dos=${g%%:*}
    [[ $dos == */* ]] && dos="C:\\${dos//\//\\}" || dos="\\$dos"
    s+=$'\n'"KXVAULT_DRIVE_E='$2' KXVAULT_CURRENT_DRIVE=C KXVAULT_CWD_C='\\' '$1/pkzip' -ex 'E:\\${g##*:}.ZIP' -P '$dos' >/dev/null"
    [[ ${3:-} == together ]] && s+=' & pids+=($!)' || s+=' || rc=1'
  done
  # shellcheck disable=SC2016 # expanded by the script's own shell
  s+=$'\n''for p in "${pids[@]}"; do wait "$p" || rc=1; done; exit $rc'
  echo "$s"
}

# kxvault's pauses end at a key; the piped keys answer them, as a sysop at
# the console would, so the figures are the work and not the waiting.
KEYS="printf '          '"
size_of() { cat "$@" | wc -c; }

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
# Children may be spawned by any thread of kxvault; a clone that made a
# thread (never executed, never reaped) is no child.
kids, entered, fs, fsync = {}, {}, {}, []
for t, c, p, tid, e, x in ev:
    if p != main:
        if e == "sched:sched_process_exec" and p in kids and kids[p][1] is None: kids[p][1] = t
        continue
    if e.startswith("syscalls:sys_enter_clone"): entered[tid] = t
    elif e.startswith("syscalls:sys_exit_clone"):
        pid = int(x.split()[-1], 16)
        if pid > 0: kids[pid] = [entered.get(tid, t), None, None]
    elif e == "syscalls:sys_exit_wait4":
        pid = int(x.split()[-1], 16)
        if pid in kids: kids[pid][2] = t
    elif e == "syscalls:sys_enter_fsync": fs[tid] = t
    elif e == "syscalls:sys_exit_fsync" and tid in fs: fsync.append(t - fs.pop(tid))
rows = sorted(k for k in kids.values() if k[1] is not None or k[2] is not None)
ms = lambda v: v * 1000
# The most children at once (a FULL may overlap its groups).
edges = sorted([(r[0], 1) for r in rows] + [(r[2] or r[0], -1) for r in rows])
at_once = most = 0
for _, d in edges:
    at_once += d
    most = max(most, at_once)
print(f"\n{title}: traced wall {end - start:.3f} s, {len(rows)} children, at most {most} at once")
print("  %-16s %14s %7s %8s   (ms)" % ("child", "kxvault before", "spawn", "child"))
# "kxvault before" is the time since the last child ended during which no
# child ran (0 when the child started while another ran).
busy, own, total = start, [], 0.0
for i, (spawned, ex, reaped) in enumerate(rows):
    reaped = reaped or spawned
    own.append(max(0.0, spawned - busy))
    total += reaped - spawned
    name = names[i] if len(names) == len(rows) else f"child {i + 1}"
    # An exec the trace lost (perf drops events under load) shows as "-".
    spawn = "%7.2f" % ms(ex - spawned) if ex else "%7s" % "-"
    print(f"  {name:16s} {ms(own[-1]):14.2f} {spawn} {ms(reaped - (ex or spawned)):8.1f}")
    busy = max(busy, reaped)
between = sorted(own[1:])
print(f"  children (spawn to reaping, summed) {ms(total):.1f} ms; kxvault start-up to the first child {ms(own[0]) if own else 0:.1f} ms")
if between:
    print(f"  kxvault between children (no child running): {ms(sum(between)):.1f} ms in all, median {ms(between[len(between) // 2]):.2f}, largest {ms(between[-1]):.2f}")
print(f"  after the last child: {ms(end - busy):.1f} ms (copies, deletions, log, final screen)")
print(f"  kxvault fsync: {len(fsync)} calls, {ms(sum(fsync)):.1f} ms")
' "$title" "$@"
}
ZIPS=()
for g in "${GLOBS[@]}"; do ZIPS+=("${g##*:}.ZIP"); done
# One kxvault run of program folder i in C, its backup drive mapped.
kx() {  # folder index, keys script, switch
  echo "cd '$C' && $2 | KXVAULT_DRIVE_D='$WORK/d$1' '${BINS[$1]}/kxvault' $3"
}

# FULL: kxvault /B against sixteen zip -9 runs and a copy, and the sixteen
# pkzip runs alone, one after another and started together.
echo
echo "FULL: $REPEAT rounds..."
for ((round = 0; round < REPEAT; round++)); do
  for i in "${!BINS[@]}"; do bench_run "full|$i" "$(kx "$i" "$KEYS" /B)"; done
  rm -f "$IZW"/*.ZIP "$IZ"/*.ZIP
  bench_run "zip9" "$(iz_script -9 "$IZW" "cp '$IZW'/*.ZIP '$IZ/'")"
  for i in "${!BINS[@]}"; do
    rm -rf "$WORK/pk$i" && mkdir "$WORK/pk$i"
    bench_run "alone|$i" "$(pk_script "${BINS[i]}" "$WORK/pk$i")"
  done
  for i in "${!BINS[@]}"; do
    rm -rf "$WORK/pkt$i" && mkdir "$WORK/pkt$i"
    bench_run "together|$i" "$(pk_script "${BINS[i]}" "$WORK/pkt$i" together)"
  done
done
IZ_SIZE=$(size_of "$IZ"/*.ZIP)
declare -A KX_SIZE
for i in "${!BINS[@]}"; do
  KX_SIZE[$i]=$(size_of "$WORK/d$i"/*.ZIP)
  for a in "$WORK/d$i"/*.ZIP; do bench_check "unzip -t $a" unzip -tqq "$a"; done
  bench_check "pkzip ${LABELS[i]}: the archives started together are those made one after another" \
    diff -r "$WORK/pk$i" "$WORK/pkt$i"
done
# Once without keys: the completion pauses (1 s, then 3 s) run their time.
for i in "${!BINS[@]}"; do bench_run "nokeys|$i" "$(kx "$i" ":" /B) </dev/null"; done
bench_head "FULL"
for i in "${!BINS[@]}"; do bench_row "full|$i" "kxvault /B FULL ${LABELS[i]}"; done
bench_row "zip9" "zip -9 x16 + copy"
for i in "${!BINS[@]}"; do bench_row "alone|$i" "pkzip -ex x16 alone ${LABELS[i]}"; done
for i in "${!BINS[@]}"; do bench_row "together|$i" "pkzip -ex x16 together ${LABELS[i]}"; done
for i in "${!BINS[@]}"; do bench_row "nokeys|$i" "kxvault /B FULL, no keys ${LABELS[i]}"; done
# The traced FULL runs, on a fresh backup drive each; what they leave is
# the FULL that the INCREMENTAL runs start from.
for i in "${!BINS[@]}"; do
  rm -rf "$WORK/d$i" && mkdir "$WORK/d$i"
  traced "$WORK/trace/full$i.data" "$KEYS | KXVAULT_DRIVE_D='$WORK/d$i' '${BINS[i]}/kxvault' /B"
  cp -a "$WORK/d$i" "$WORK/d_full$i"
done

# INCREMENTAL after the logs grew by 1 MB each (scaled as the tree is).
bench_board_settings I >"$C/KXSAVE/KXVAULT.CFG.new"
tail -n +13 "$C/KXSAVE/KXVAULT.CFG" >>"$C/KXSAVE/KXVAULT.CFG.new"
mv "$C/KXSAVE/KXVAULT.CFG.new" "$C/KXSAVE/KXVAULT.CFG"
cp -a "$IZ" "$WORK/iz_full"
sleep 2
grow=$(awk -v s="$SCALE" 'BEGIN{printf "%d", 4000000 * s}')
# head reads the first bytes of a larger file, so the bytes it appends are
# never read back.
# shellcheck disable=SC2094
for f in CALLERS.LOG HEYSYSOP.LOG; do head -c "$grow" "$C/KX/WORK/$f" >>"$C/KX/WORK/$f"; done
echo
echo "INCREMENTAL: $REPEAT rounds..."
for ((round = 0; round < REPEAT; round++)); do
  for i in "${!BINS[@]}"; do
    rm -rf "$WORK/d$i" && cp -a "$WORK/d_full$i" "$WORK/d$i"
    bench_run "incr|$i" "$(kx "$i" "$KEYS" /B)"
  done
  rm -rf "$IZ" && cp -a "$WORK/iz_full" "$IZ"
  bench_run "zipf" "$(iz_script '-9 -f' "$IZ")"
done
declare -A INCR_SIZE
for i in "${!BINS[@]}"; do
  INCR_SIZE[$i]=$(size_of "$WORK/d$i"/*.ZIP)
  rm -rf "$WORK/d$i" && cp -a "$WORK/d_full$i" "$WORK/d$i"
  traced "$WORK/trace/incr$i.data" "$KEYS | KXVAULT_DRIVE_D='$WORK/d$i' '${BINS[i]}/kxvault' /B"
done
bench_head "INCREMENTAL"
for i in "${!BINS[@]}"; do bench_row "incr|$i" "kxvault /B INCREMENTAL ${LABELS[i]}"; done
bench_row "zipf" "zip -9 -f"

# Restore: over the board itself, every file replaced; then into a board
# whose KX folder is gone (the restore after a loss: no file is replaced,
# so no rename waits on the folder's lock). Each restored board must be
# the one backed up.
rm -rf "$WORK/expect" && cp -r "$C/KX" "$WORK/expect"
check_board() {  # label
  bench_check "$1: the restored board is the one backed up" diff -r "$C/KX" "$WORK/expect"
}
# The keys: the confirmation, the drive prompt, and one that ends the
# pause after the extraction.
RKEYS="printf 'y  '"
UNZIP16="cd '$C' && for a in '$IZ'/*.ZIP; do unzip -q -o \"\$a\" || exit; done"
echo
echo "restore: $REPEAT rounds..."
for ((round = 0; round < REPEAT; round++)); do
  for i in "${!BINS[@]}"; do
    bench_run "over|$i" "$(kx "$i" "$RKEYS" /R)"
    check_board "kxvault /R ${LABELS[i]} over the board"
  done
  bench_run "unzip-over" "$UNZIP16"
  for i in "${!BINS[@]}"; do
    rm -rf "$C/KX"
    bench_run "gone|$i" "$(kx "$i" "$RKEYS" /R)"
    check_board "kxvault /R ${LABELS[i]}, KX gone"
  done
  rm -rf "$C/KX"
  bench_run "unzip-gone" "$UNZIP16"
  check_board "unzip -o x16, KX gone"
done
bench_head "restore"
for i in "${!BINS[@]}"; do bench_row "over|$i" "kxvault /R over the board ${LABELS[i]}"; done
bench_row "unzip-over" "unzip -o x16 over the board"
for i in "${!BINS[@]}"; do bench_row "gone|$i" "kxvault /R, KX gone ${LABELS[i]}"; done
bench_row "unzip-gone" "unzip -o x16, KX gone"

echo
echo "ratios (Info-ZIP / kxvault: higher is better for kxvault)"
for i in "${!BINS[@]}"; do
  w() { bench_median "$1" wall; }
  echo "${LABELS[i]}:"
  echo "  FULL        x$(bench_ratio "$(w zip9)" "$(w "full|$i")"); size ${KX_SIZE[$i]} against $IZ_SIZE ($(awk -v a="${KX_SIZE[$i]}" -v b="$IZ_SIZE" 'BEGIN{printf "%.4f", a/b}'))"
  echo "  FULL / pkzip x16 started together: $(bench_ratio "$(w "full|$i")" "$(w "together|$i")") (alone: $(bench_ratio "$(w "full|$i")" "$(w "alone|$i")"))"
  echo "  INCREMENTAL x$(bench_ratio "$(w zipf)" "$(w "incr|$i")"); size after ${INCR_SIZE[$i]}"
  echo "  restore     x$(bench_ratio "$(w unzip-over)" "$(w "over|$i")") over the board, x$(bench_ratio "$(w unzip-gone)" "$(w "gone|$i")") into a board whose KX folder is gone"
  # shellcheck disable=SC2086 # numbers separated by blanks
  echo "  peak memory of kxvault's runs (largest process): $(printf '%s\n' ${RUN_MEM[full|$i]} ${RUN_MEM[incr|$i]} ${RUN_MEM[over|$i]} ${RUN_MEM[gone|$i]} | sort -n | tail -1) KiB"
done
# The seventeenth child is the read-back (pkunzip -t of the medium); in
# FULL the copies come before it.
for i in "${!BINS[@]}"; do
  breakdown "FULL /B ${LABELS[i]}" "$WORK/trace/full$i.data" "${ZIPS[@]}" read-back
  breakdown "INCREMENTAL /B ${LABELS[i]}" "$WORK/trace/incr$i.data" "${ZIPS[@]}" read-back
done
bench_summary
