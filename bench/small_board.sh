#!/usr/bin/env bash
# Small-file board benchmark, for one or more program folders side by side:
# boards of 20,000 and of 80,000 small files (100 to 2,000 bytes each, in
# the sixteen groups of the benchmark board; made once by make_small.py),
# set up as e2e.sh sets its board up (\KXSAVE\KXVAULT.CFG for a FULL
# backup, a backup drive folder). One kxvault /B FULL (of the first program
# folder) makes the archives; then, round by round, kxvault /R of each
# program folder into a board whose KX folder is gone, against the sixteen
# unzip -o runs of the same archives. Every restored board is compared with
# the board that was backed up (in the first round).
# Usage: bench/small_board.sh [BIN_DIR...]   (see bench/README.md)
#   BENCH_FILES="N ..."  the boards' sizes in files (default 20000 80000)
#   BENCH_REPEAT=N    rounds (default 3; each removes and restores every board
#                     once per program folder and once for unzip)
#   BENCH_WORK=DIR    keep the boards (made once, then reused) in DIR
#   BENCH_CPUS=N      pin everything to cores 0 to N-1
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
(($#)) || set -- "$here/../build/bin"
bench_folders "$@"
bench_need /usr/bin/time:time python3:python3 unzip:unzip
read -r -a SIZES <<<"${BENCH_FILES:-20000 80000}"
REPEAT=${BENCH_REPEAT:-3}
bench_work kxboard
bench_header

C=$WORK/c D=$WORK/d
export KXVAULT_DRIVE_C=$C KXVAULT_DRIVE_D=$D KXPATH='C:\KX' KXVAULT_SOUND=off
unset KXVAULT_CURRENT_DRIVE KXVAULT_CWD_C KXVAULT_CWD_D KXVAULT_SCREEN_DUMP
# The keys: for /B the completion pauses, for /R the confirmation, the
# "Press any key" prompt and the pause after the extraction.
BACKUP_KEYS="printf '          '" RESTORE_KEYS="printf 'y  '"
# A restored board that differs from the one backed up is named (checked in
# the first round; the check is not timed).
check_board() {  # label, pristine board
  bench_check "$1: the restored board is the one backed up" diff -r "$C/KX" "$2/KX"
}

for n in "${SIZES[@]}"; do
  PRISTINE=$WORK/board-$n
  if [[ ! -s $PRISTINE.txt ]]; then
    echo "making a board of $n small files in $PRISTINE..."
    bench_remove "$PRISTINE"
    python3 "$here/make_small.py" board "$PRISTINE" "$n" >"$PRISTINE.txt"
  fi
  echo
  echo "board of $(cat "$PRISTINE.txt")"
  started=$SECONDS
  bench_remove "$C" && bench_remove "$D" && cp -a "$PRISTINE" "$C" && mkdir -p "$C/KXSAVE" "$D"
  bench_board_settings F >"$C/KXSAVE/KXVAULT.CFG"
  bench_run "full|$n" "cd '$C' && $BACKUP_KEYS | '${BINS[0]}/kxvault' /B"
  echo "  kxvault /B FULL (${LABELS[0]}): $(bench_median "full|$n" wall) s, $(find "$D" -maxdepth 1 -name '*.ZIP' | wc -l) archives of $(cat "$D"/*.ZIP | wc -c) bytes"
  for a in "$D"/*.ZIP; do bench_check "unzip -t $a" unzip -tqq "$a"; done
  for ((round = 0; round < REPEAT; round++)); do
    for i in "${!BINS[@]}"; do
      bench_remove "$C/KX"
      bench_run "restore|$n|$i" "cd '$C' && $RESTORE_KEYS | '${BINS[i]}/kxvault' /R"
      ((round > 0)) || check_board "kxvault /R ${LABELS[i]}" "$PRISTINE"
    done
    bench_remove "$C/KX"
    bench_run "unzip|$n" "cd '$C' && for a in '$D'/*.ZIP; do unzip -qq -o \"\$a\" || exit; done"
    ((round > 0)) || check_board "unzip -o x16" "$PRISTINE"
  done
  echo "  ($n files: $((SECONDS - started)) s in all)"
  bench_head "board of $n small files: restore into a board whose KX folder is gone"
  for i in "${!BINS[@]}"; do bench_row "restore|$n|$i" "kxvault /R ${LABELS[i]}"; done
  bench_row "unzip|$n" "unzip -o x16"
  for i in "${!BINS[@]}"; do
    echo "  unzip -o x16 / kxvault /R ${LABELS[i]}: x$(bench_ratio "$(bench_median "unzip|$n" wall)" "$(bench_median "restore|$n|$i" wall)")"
  done
done
bench_remove "$C"
bench_remove "$D"
bench_summary
