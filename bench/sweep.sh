#!/usr/bin/env bash
# Level sweep: for each libdeflate level, the sixteen archives' total wall
# time, CPU time and size, and the size per group.
# Usage: bench/sweep.sh BIN_DIR TREE [LEVELS...]   (TREE as made by make_tree.py)
# DOS paths such as '\' end in a backslash inside single quotes, as meant.
# shellcheck disable=SC1003
set -euo pipefail
BIN=$(cd "$1" && pwd); C=$(cd "$2" && pwd); shift 2
LEVELS=("$@")
((${#LEVELS[@]} > 0)) || LEVELS=(1 2 3 4 5 6 7 8 9 10 11 12)
PIN=()
if [[ -n "${BENCH_CPUS:-}" ]]; then PIN=(taskset -c "0-$((BENCH_CPUS - 1))"); fi
OUT=$(mktemp -d /tmp/kxsweep.XXXXXX)
export KXVAULT_DRIVE_C=$C KXVAULT_CURRENT_DRIVE=C KXVAULT_CWD_C='\' KXVAULT_DRIVE_D=$OUT
SPECS=('\AUTOEXEC.BAT' '\CONFIG.SYS' 'C:\KX\DISPLAY\*.CLR' 'C:\KX\DISPLAY\*.BBS' 'C:\KX\WORK\*.QUE'
  'C:\KX\WORK\*.REP' 'C:\KX\DISPLAY\*.RIP' 'C:\KX\HOME\*.sys' 'C:\KX\HOME\*.dat' 'C:\KX\WORK\*.dat'
  'C:\KX\WORK\*.PTR' 'C:\KX\WORK\callers.*' 'C:\KX\WORK\heysysop.*' 'C:\KX\HOME\*.MNU'
  'C:\KX\HOME\*.BAT' 'C:\KX\WORK\*.BAT')
for level in "${LEVELS[@]}"; do
  rm -f "$OUT"/*
  s="n=0; for spec in $(printf "'%s' " "${SPECS[@]}"); do n=\$((n+1)); '$BIN/pkzip' -e$level \"D:\\\\G\$n.ZIP\" -P \"\$spec\" >/dev/null; done"
  t=$( { "${PIN[@]}" /usr/bin/time -f "%e %U %S %M" bash -c "$s" 2>&1 >/dev/null; } | tail -1)
  read -r wall user sys mem <<<"$t"
  per=$(for n in $(seq 1 16); do stat -c %s "$OUT/G$n.ZIP"; done | tr '\n' ' ')
  printf "level %2s wall %6ss cpu %7.2fs peak %6s KiB bytes %9s | %s\n" "$level" "$wall" "$(echo "$user + $sys" | bc)" "$mem" \
    "$(cat "$OUT"/*.ZIP | wc -c)" "$per"
done
rm -rf "$OUT"
