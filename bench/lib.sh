#!/usr/bin/env bash
# Shared by the benchmark scripts (sourced, not run): the program folders
# from the command line, the machine's state, timed runs and their medians.
#
#   bench_folders DIR...   BINS (absolute paths) and LABELS (the folder's
#                          name, or its parent's for .../bin; BENCH_LABELS="a b"
#                          names them instead)
#   bench_need CMD:PACKAGE ...   installs what is missing (apt-get, as root)
#   bench_header           date, uptime, nproc, the pinning, the folders
#   bench_run KEY SCRIPT   one timed run of the bash script SCRIPT after a
#                          sync (pinned when BENCH_CPUS is set); its wall s,
#                          CPU s, peak KiB and exit status join KEY's runs
#   bench_head / bench_row KEY LABEL   a table of the medians of KEY's runs
#   bench_median KEY wall|cpu|mem   one median; bench_ratio A B   A / B
#   bench_check LABEL CMD...   runs a check (untimed); when it fails, says so
#   bench_summary          the failed runs and checks, the script's time
#   bench_board_settings F|I   the board's \KXSAVE\KXVAULT.CFG as /C writes it:
#                          backup drive D:, FULL or INCREMENTAL, caller logs
#                          kept, no tune
#   bench_remove DIR       removes a large tree, its folders in parallel (on a
#                          file system mounted with discard, unlinking
#                          300,000 small files one by one takes a minute)
#   BENCH_REMOVE=DIR       a folder removed when the script ends (its own
#                          temporary work folder)
#
# A script interleaves its contenders itself (A, B, peer, A, B, peer, ...),
# so that a machine that gets busier or quieter during the run weighs on
# all of them alike. BENCH_REPEAT sets the rounds; each script has its own
# default.
export LC_ALL=C
PIN=()
if [[ -n "${BENCH_CPUS:-}" ]]; then PIN=(taskset -c "0-$((BENCH_CPUS - 1))"); fi
declare -A RUN_WALL RUN_CPU RUN_MEM RUN_FAIL
RUNS_FAILED=0 CHECKS=0 CHECKS_FAILED=0
BINS=()
LABELS=()

bench_folders() {  # program folders
  local dir label i names=()
  read -r -a names <<<"${BENCH_LABELS:-}"
  for dir in "$@"; do
    [[ -d $dir ]] || { echo "no program folder $dir" >&2; exit 1; }
    dir=$(cd "$dir" && pwd)
    label=$(basename "$dir")
    [[ $label != bin ]] || label=$(basename "$(dirname "$dir")")
    i=${#BINS[@]}
    [[ -z "${names[i]:-}" ]] || label=${names[i]}
    # Two folders of one name (a/bin, b/x/a/bin) are told apart by place.
    if printf '%s\n' "${LABELS[@]}" | grep -qxF -- "$label"; then label+="#$((i + 1))"; fi
    BINS+=("$dir")
    LABELS+=("$label")
  done
}

bench_need() {  # command:package ...
  local item missing=()
  for item in "$@"; do
    command -v "${item%%:*}" >/dev/null || missing+=("${item##*:}")
  done
  ((${#missing[@]})) || return 0
  if [[ $(id -u) == 0 ]]; then
    echo "installing ${missing[*]} (apt-get)"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "needs: apt-get install ${missing[*]}" >&2
    exit 1
  fi
}

# The folders are DOS paths ending in a backslash inside single quotes.
# shellcheck disable=SC1003
bench_board_settings() {  # backup procedure letter
  printf '%s\r\n' D Y "$1" MM-DD-YY N Y 'C:\KX\HOME\' 'C:\KX\WORK\' 'C:\KX\DISPLAY\' \
    'Reserved line 1 - kept by KXVAULT' 'Reserved line 2 - kept by KXVAULT' \
    'Reserved line 3 - kept by KXVAULT'
}

bench_remove() {  # folder
  [[ -e $1 ]] || return 0
  find "$1" -mindepth 1 -maxdepth 1 -print0 | xargs -0 -r -P "$(nproc)" -n 1 rm -rf
  rm -rf "$1"
}

# Sets WORK to the script's working folder: BENCH_WORK (kept), or a new
# folder /tmp/PREFIX.XXXXXX removed when the script ends.
bench_work() {  # prefix
  if [[ -n "${BENCH_WORK:-}" ]]; then
    WORK=$BENCH_WORK
    mkdir -p "$WORK"
  else
    WORK=$(mktemp -d "/tmp/$1.XXXXXX")
    BENCH_REMOVE=$WORK
  fi
  WORK=$(cd "$WORK" && pwd)
}

bench_header() {
  local i
  echo "date: $(date -u '+%F %T UTC')"
  echo "uptime: $(uptime)"
  echo "nproc: $(nproc)${BENCH_CPUS:+, everything pinned to cores 0-$((BENCH_CPUS - 1))}"
  for i in "${!BINS[@]}"; do
    echo "program folder ${LABELS[i]}: ${BINS[i]}"
  done
}

# The last run's standard error (shown when it fails) and time's figures.
BENCH_TMP=$(mktemp -d /tmp/kxbench-run.XXXXXX)
BENCH_ERR=$BENCH_TMP/err BENCH_TIME=$BENCH_TMP/time
BENCH_REMOVE=
bench_exit() {
  rm -rf "$BENCH_TMP"
  [[ -z $BENCH_REMOVE ]] || rm -rf "$BENCH_REMOVE"
}
trap bench_exit EXIT

bench_run() {  # key, script
  local key=$1 rc=0 start end user sys mem
  sync # no run pays for the previous one's writes
  start=$EPOCHREALTIME
  "${PIN[@]}" /usr/bin/time -o "$BENCH_TIME" -f "%U %S %M" bash -c "$2" >/dev/null 2>"$BENCH_ERR" </dev/null || rc=$?
  end=$EPOCHREALTIME
  # time writes "Command exited with non-zero status N" before its line.
  read -r user sys mem < <(tail -1 "$BENCH_TIME")
  RUN_WALL[$key]+=" $(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.3f", b - a}')"
  RUN_CPU[$key]+=" $(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%.2f", u + s}')"
  RUN_MEM[$key]+=" $mem"
  if ((rc != 0)); then
    RUN_FAIL[$key]=$((${RUN_FAIL[$key]:-0} + 1))
    RUNS_FAILED=$((RUNS_FAILED + 1))
    echo "  $key: exit $rc" >&2
    tail -3 "$BENCH_ERR" | cut -c1-200 | sed 's/^/    /' >&2
  fi
  return 0
}

bench_check() {  # label, command...
  local label=$1
  shift
  CHECKS=$((CHECKS + 1))
  "$@" >/dev/null 2>&1 && return 0
  CHECKS_FAILED=$((CHECKS_FAILED + 1))
  echo "  CHECK FAILED: $label" >&2
}

bench_summary() {
  echo
  echo "runs failed: $RUNS_FAILED; checks: $CHECKS, failed: $CHECKS_FAILED; $SECONDS s in all"
}

bench_median() {  # key, wall|cpu|mem, [printf format of the figure, %.3f]
  local list
  case $2 in
    wall) list=${RUN_WALL[$1]:-} ;;
    cpu) list=${RUN_CPU[$1]:-} ;;
    mem) list=${RUN_MEM[$1]:-} ;;
  esac
  # shellcheck disable=SC2086 # the list is numbers separated by blanks
  printf '%s\n' $list | sort -n | awk -v f="${3:-%.3f}" '{v[NR] = $1}
    END {if (NR) printf f "\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; else print "-"}'
}

bench_ratio() {  # a, b: a / b to two decimals
  awk -v a="$1" -v b="$2" 'BEGIN{ if (b + 0 > 0 && a != "-") printf "%.2f", a / b; else print "-" }'
}

bench_head() {  # title
  printf '\n%s (medians of %s)\n' "$1" "${REPEAT:-?}"
  printf '  %-36s %8s %8s %6s %10s  %s\n' run "wall s" "CPU s" cores "peak KiB" "wall s of each run"
}

bench_row() {  # key, label
  local wall cpu peak fail=""
  wall=$(bench_median "$1" wall)
  cpu=$(bench_median "$1" cpu %.2f)
  # shellcheck disable=SC2086 # numbers separated by blanks
  peak=$(printf '%s\n' ${RUN_MEM[$1]:-0} | sort -n | tail -1)
  [[ -z "${RUN_FAIL[$1]:-}" ]] || fail="  FAILED ${RUN_FAIL[$1]} times"
  printf '  %-36s %8s %8s %6s %10s %s%s\n' "$2" "$wall" "$cpu" "$(bench_ratio "$cpu" "$wall")" "$peak" \
    "${RUN_WALL[$1]:-}" "$fail"
}
