#!/usr/bin/env bash
# Large-entry benchmark, for one or more program folders side by side: one
# caller log of text lines (BENCH_LARGE_MB megabytes, made once by
# make_small.py), compressed by each program folder's own pkzip -ex (an
# archive of a newer pkzip may carry what an older pkunzip ignores, such as
# an index of the entry's pieces); then, round by round, pkunzip -d -o and
# pkunzip -t of every program folder on every folder's archive, against
# unzip -o and unzip -t of the same archives: wall s, CPU s, cores busy
# (CPU / wall) and peak KiB. Each extracted log is compared with the
# original in the first round.
# Usage: bench/large_entry.sh [BIN_DIR...]   (see bench/README.md)
#   BENCH_LARGE_MB=N  the log's size in megabytes (default 1400)
#   BENCH_REPEAT=N    rounds (default 3)
#   BENCH_WORK=DIR    keep the log (made once, then reused) in DIR
#   BENCH_CPUS=N      pin everything to cores 0 to N-1
# DOS paths such as 'C:\' end in a backslash inside single quotes, as meant.
# shellcheck disable=SC1003
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
(($#)) || set -- "$here/../build/bin"
bench_folders "$@"
bench_need /usr/bin/time:time python3:python3 unzip:unzip
MB=${BENCH_LARGE_MB:-1400}
REPEAT=${BENCH_REPEAT:-3}
bench_work kxlarge
bench_header

# The log sits alone in its folder, which is drive C: and the working
# folder of every run.
SRC=$WORK/log-$MB ARCH=$WORK/archives OUT=$WORK/out
if [[ ! -s $SRC/CALLERS.LOG ]]; then
  echo "making a caller log of $MB MB in $SRC..."
  mkdir -p "$SRC"
  python3 "$here/make_small.py" log "$SRC/CALLERS.LOG" "$MB" >/dev/null
fi
echo "log: $(stat -c %s "$SRC/CALLERS.LOG") bytes"
mkdir -p "$ARCH"
export KXVAULT_DRIVE_C=$SRC KXVAULT_DRIVE_D=$ARCH KXVAULT_DRIVE_E=$OUT
unset KXVAULT_CURRENT_DRIVE KXVAULT_CWD_C KXVAULT_CWD_D KXVAULT_CWD_E

# The archives: L<i>.ZIP by program folder i's pkzip -ex, made anew in each
# round (timed too: the compression of one large file on all cores).
started=$SECONDS
for ((round = 0; round < REPEAT; round++)); do
  for i in "${!BINS[@]}"; do
    rm -f "$ARCH/L$i.ZIP"
    bench_run "zip|$i" "cd '$SRC' && '${BINS[i]}/pkzip' -ex 'D:\\L$i.ZIP' 'C:\\CALLERS.LOG'"
  done
done
bench_head "pkzip -ex of one $MB MB log"
for i in "${!BINS[@]}"; do
  bench_row "zip|$i" "pkzip -ex ${LABELS[i]}"
  echo "    archive L$i.ZIP: $(stat -c %s "$ARCH/L$i.ZIP") bytes"
done

# A log extracted wrongly or not at all is named (first round only).
check_log() {  # label
  bench_check "$1: the extracted log is the original" cmp "$OUT/CALLERS.LOG" "$SRC/CALLERS.LOG"
}
for ((round = 0; round < REPEAT; round++)); do
  for a in "${!BINS[@]}"; do
    for i in "${!BINS[@]}"; do
      rm -rf "$OUT" && mkdir -p "$OUT"
      bench_run "x|$a|$i" "cd '$SRC' && '${BINS[i]}/pkunzip' -d -o 'D:\\L$a.ZIP' 'E:\\'"
      ((round > 0)) || check_log "pkunzip -d -o ${LABELS[i]} of L$a.ZIP"
      bench_run "t|$a|$i" "cd '$SRC' && '${BINS[i]}/pkunzip' -t 'D:\\L$a.ZIP'"
    done
    rm -rf "$OUT" && mkdir -p "$OUT"
    bench_run "x|$a|unzip" "cd '$OUT' && unzip -qq -o '$ARCH/L$a.ZIP'"
    ((round > 0)) || check_log "unzip -o of L$a.ZIP"
    bench_run "t|$a|unzip" "unzip -tqq '$ARCH/L$a.ZIP'"
    # pkunzip ends with a syncfs of the destination: unzip followed by a
    # sync is the same work made as durable.
    rm -rf "$OUT" && mkdir -p "$OUT"
    bench_run "xs|$a|unzip" "cd '$OUT' && unzip -qq -o '$ARCH/L$a.ZIP' && sync"
  done
done
rm -rf "$OUT"
echo "  ($((SECONDS - started)) s in all)"
for a in "${!BINS[@]}"; do
  bench_head "one $MB MB entry, the archive of pkzip ${LABELS[a]} (L$a.ZIP)"
  for i in "${!BINS[@]}"; do bench_row "x|$a|$i" "pkunzip -d -o ${LABELS[i]}"; done
  bench_row "x|$a|unzip" "unzip -o"
  bench_row "xs|$a|unzip" "unzip -o, then sync"
  for i in "${!BINS[@]}"; do bench_row "t|$a|$i" "pkunzip -t ${LABELS[i]}"; done
  bench_row "t|$a|unzip" "unzip -t"
done
echo
w() { bench_median "$1" wall; }
echo "speed-ups (wall time), against pkunzip ${LABELS[0]} on L0.ZIP and against unzip on the same archive:"
for a in "${!BINS[@]}"; do
  for i in "${!BINS[@]}"; do
    echo "  pkunzip ${LABELS[i]} of L$a.ZIP: -d -o x$(bench_ratio "$(w "x|0|0")" "$(w "x|$a|$i")") and" \
      "x$(bench_ratio "$(w "x|$a|unzip")" "$(w "x|$a|$i")") (unzip -o), -t x$(bench_ratio "$(w "t|0|0")" "$(w "t|$a|$i")") and" \
      "x$(bench_ratio "$(w "t|$a|unzip")" "$(w "t|$a|$i")") (unzip -t)"
  done
done
bench_summary
