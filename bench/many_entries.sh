#!/usr/bin/env bash
# Many-entry benchmark, for one or more program folders side by side:
#  1. archives of 30,000, 100,000 and 300,000 small entries (100 to 2,000
#     bytes of text lines, deflated, 1,000 to a folder, made once by
#     make_small.py): pkunzip -d -o into a new tree against unzip -o, 7z x -y
#     and bsdtar -xf, and over the existing tree against unzip -o (wall s,
#     CPU s, peak KiB; every tree checked for its files and bytes in the
#     first round);
#  2. the memory table: one archive of 300,000 empty entries (about 36 MB,
#     each with an extended timestamp as pkzip writes it): wall time and
#     peak memory of pkunzip -v, -t, -d -o, -d, pkzip -f and an add;
#  3. system calls per file created: strace -c -f of pkunzip -d -o and of
#     unzip -o into a new tree from the smallest archive, all calls (the
#     failing ones too) divided by the entries, the most frequent listed.
# Usage: bench/many_entries.sh [BIN_DIR...]   (see bench/README.md)
#   BENCH_ENTRIES="N ..."  the small archives' sizes (default 30000 100000
#                     300000); the largest is also the memory table's count
#   BENCH_REPEAT=N    rounds of every size (default 3 below 100,000 entries
#                     and 1 from there on, where one run takes 5 to 150 s)
#   BENCH_MEMORY_REPEAT=N   rounds of the memory table (default 1; 0 leaves
#                     it out)
#   BENCH_PEERS="unzip 7z bsdtar"   the peers into a new tree (any, or none)
#   BENCH_OVER_PEERS="unzip"   the peers over the existing tree (7z and
#                     bsdtar take 17 and 28 s there at 100,000 entries)
#   BENCH_STRACE=0    leaves the system-call count out
#   BENCH_WORK=DIR    keep the archives (made once, then reused) in DIR
#   BENCH_CPUS=N      pin everything to cores 0 to N-1
# DOS paths such as 'C:\' end in a backslash inside single quotes, as meant.
# shellcheck disable=SC1003
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
(($#)) || set -- "$here/../build/bin"
bench_folders "$@"
bench_need /usr/bin/time:time python3:python3 unzip:unzip 7z:p7zip-full bsdtar:libarchive-tools strace:strace
read -r -a SIZES <<<"${BENCH_ENTRIES:-30000 100000 300000}"
read -r -a PEERS <<<"${BENCH_PEERS-unzip 7z bsdtar}"
read -r -a OVER_PEERS <<<"${BENCH_OVER_PEERS-unzip}"
N=$(printf '%s\n' "${SIZES[@]}" | sort -n | tail -1)
bench_work kxmany
bench_header

# The small archives, made once (make_small.py writes the archive under
# another name and renames it when complete, so a broken-off one is made
# again); SMALL-N.txt holds the entries and bytes that a tree must have.
for n in "${SIZES[@]}"; do
  if [[ ! -s $WORK/SMALL-$n.ZIP || ! -s $WORK/SMALL-$n.txt ]]; then
    echo "making $n small entries in $WORK/SMALL-$n.ZIP..."
    python3 "$here/make_small.py" zip "$WORK/SMALL-$n.ZIP" "$n" | awk '{print $1, $3}' >"$WORK/SMALL-$n.txt"
  fi
  echo "archive of $n small entries: $(stat -c %s "$WORK/SMALL-$n.ZIP") bytes, $(cut -d' ' -f2 "$WORK/SMALL-$n.txt") bytes extracted"
done

OUT=$WORK/out
export KXVAULT_DRIVE_E=$WORK KXVAULT_DRIVE_F=$OUT
# The contenders: label, the script that extracts archive @ARCHIVE@ (of
# WORK) into OUT, and whether it runs over the existing tree too.
CONTENDERS=()
SCRIPTS=()
OVER=()
for i in "${!BINS[@]}"; do
  CONTENDERS+=("pkunzip -d -o ${LABELS[i]}")
  SCRIPTS+=("'${BINS[i]}/pkunzip' -d -o 'E:\\@ARCHIVE@' 'F:\\'")
  OVER+=(1)
done
for peer in $(printf '%s\n' "${PEERS[@]}" "${OVER_PEERS[@]}" | awk '!seen[$0]++'); do
  case $peer in
    unzip) CONTENDERS+=("unzip -o") && SCRIPTS+=("cd '$OUT' && unzip -qq -o '$WORK/@ARCHIVE@'") ;;
    7z) CONTENDERS+=("7z x -y") && SCRIPTS+=("7z x -y -bd -o'$OUT' '$WORK/@ARCHIVE@'") ;;
    bsdtar) CONTENDERS+=("bsdtar -xf") && SCRIPTS+=("bsdtar -xf '$WORK/@ARCHIVE@' -C '$OUT'") ;;
    *) echo "unknown peer $peer (unzip, 7z, bsdtar)" >&2 && exit 1 ;;
  esac
  [[ " ${OVER_PEERS[*]} " == *" $peer "* ]] && OVER+=(1) || OVER+=(0)
  [[ " ${PEERS[*]} " == *" $peer "* ]] || CONTENDERS[-1]+=" (only over the tree)"
done
script_for() {  # contender index, archive name
  echo "${SCRIPTS[$1]//@ARCHIVE@/$2}"
}
# A tree that lacks files or bytes, or holds more (a temporary left
# behind), is named; the check runs in the first round only.
tree_holds() {  # size
  [[ $(find "$OUT" -type f -printf '%s\n' | awk '{n++; b += $1} END {print n + 0, b + 0}') == "$(cat "$WORK/SMALL-$1.txt")" ]]
}
check_tree() {  # label, size
  bench_check "$1: the tree holds the archive's files and bytes" tree_holds "$2"
}

for n in "${SIZES[@]}"; do
  REPEAT=${BENCH_REPEAT:-$((n < 100000 ? 3 : 1))}
  echo
  echo "running $n small entries, $REPEAT rounds..."
  started=$SECONDS
  for ((round = 0; round < REPEAT; round++)); do
    for c in "${!CONTENDERS[@]}"; do
      bench_remove "$OUT" && mkdir -p "$OUT"
      if [[ ${CONTENDERS[c]} == *"(only over the tree)" ]]; then
        bash -c "$(script_for "$c" "SMALL-$n.ZIP")" >/dev/null 2>&1 || true
      else
        bench_run "new|$n|$c" "$(script_for "$c" "SMALL-$n.ZIP")"
        ((round > 0)) || check_tree "${CONTENDERS[c]} (new tree)" "$n"
      fi
      ((OVER[c])) || continue
      bench_run "over|$n|$c" "$(script_for "$c" "SMALL-$n.ZIP")"
      ((round > 0)) || check_tree "${CONTENDERS[c]} (over the tree)" "$n"
    done
  done
  bench_remove "$OUT"
  echo "  ($n entries: $((SECONDS - started)) s in all)"
  bench_head "$n small entries, into a new tree"
  for c in "${!CONTENDERS[@]}"; do
    [[ ${CONTENDERS[c]} == *"(only over the tree)" ]] || bench_row "new|$n|$c" "${CONTENDERS[c]}"
  done
  bench_head "$n small entries, over the existing tree"
  for c in "${!CONTENDERS[@]}"; do
    ((OVER[c] == 0)) || bench_row "over|$n|$c" "${CONTENDERS[c]% (only over the tree)}"
  done
  for u in "${!CONTENDERS[@]}"; do
    [[ ${CONTENDERS[u]} == "unzip -o"* ]] || continue
    for i in "${!BINS[@]}"; do
      echo "  unzip -o / pkunzip ${LABELS[i]}: new tree x$(bench_ratio "$(bench_median "new|$n|$u" wall)" "$(bench_median "new|$n|$i" wall)")," \
        "over the tree x$(bench_ratio "$(bench_median "over|$n|$u" wall)" "$(bench_median "over|$n|$i" wall)")"
    done
  done
done

# The memory table: empty entries, so that the figures are the catalogue's
# and the plans', not the data's.
MEMORY_REPEAT=${BENCH_MEMORY_REPEAT:-1}
if ((MEMORY_REPEAT > 0)) && [[ ! -s $WORK/MANY-$N.ZIP ]]; then
  echo
  echo "making $N empty entries in $WORK/MANY-$N.ZIP..."
  python3 - "$WORK/MANY-$N.ZIP" "$N" <<'EOF'
import os, struct, sys, zipfile
path, n = sys.argv[1], int(sys.argv[2])
stamp = struct.pack("<HHBI", 0x5455, 5, 1, 1577836800)  # 2020-01-01 00:00:00 UTC
with zipfile.ZipFile(path + ".part", "w", zipfile.ZIP_STORED) as z:
    for i in range(n):
        info = zipfile.ZipInfo(f"D{i // 1000:04d}/F{i:06d}.DAT", (2020, 1, 1, 0, 0, 0))
        info.extra = stamp
        z.writestr(info, b"")
os.replace(path + ".part", path)
EOF
fi
((MEMORY_REPEAT == 0)) || echo
((MEMORY_REPEAT == 0)) || echo "memory table: $N empty entries ($(stat -c %s "$WORK/MANY-$N.ZIP") bytes), $MEMORY_REPEAT rounds"
MEM=$WORK/mem
MEMORY_ROWS=("pkunzip -v" "pkunzip -t" "pkunzip -d -o (new tree)" "pkunzip -d -o (replacing)"
  "pkunzip -d (all exist)" "pkzip -f (1,000 freshened)" "pkzip (1 added)")
memory_round() {  # program folder
  local bin=$1 label=$2 C="KXVAULT_DRIVE_C='$MEM' KXVAULT_CURRENT_DRIVE=C KXVAULT_CWD_C='\\'"
  bench_remove "$MEM" && mkdir -p "$MEM" && cp "$WORK/MANY-$N.ZIP" "$MEM/MANY.ZIP"
  bench_run "mem|$label|0" "$C '$bin/pkunzip' -v 'C:\\MANY.ZIP'"
  bench_run "mem|$label|1" "$C '$bin/pkunzip' -t 'C:\\MANY.ZIP'"
  bench_run "mem|$label|2" "$C '$bin/pkunzip' -d -o 'C:\\MANY.ZIP' 'C:\\'"
  bench_run "mem|$label|3" "$C '$bin/pkunzip' -d -o 'C:\\MANY.ZIP' 'C:\\'"
  bench_run "mem|$label|4" "$C '$bin/pkunzip' -d 'C:\\MANY.ZIP' 'C:\\'"
  # Freshen the 1,000 entries of one folder whose files changed (fewer in
  # a smaller archive), then add one new file.
  find "$MEM/D0000" -type f -exec touch -d '2021-01-01 00:00:00' {} + 2>/dev/null || true
  bench_run "mem|$label|5" "$C '$bin/pkzip' -f -P 'C:\\MANY.ZIP' 'C:\\D0000\\*.*'"
  echo "new" >"$MEM/NEW.TXT"
  bench_run "mem|$label|6" "$C '$bin/pkzip' 'C:\\MANY.ZIP' 'C:\\NEW.TXT'"
}
for ((round = 0; round < MEMORY_REPEAT; round++)); do
  for i in "${!BINS[@]}"; do memory_round "${BINS[i]}" "${LABELS[i]}"; done
done
bench_remove "$MEM"
((MEMORY_REPEAT == 0)) || printf '  %-36s %8s %10s %12s\n' run "wall s" "peak KiB" "bytes/entry"
((MEMORY_REPEAT == 0)) || for i in "${!BINS[@]}"; do
  for r in "${!MEMORY_ROWS[@]}"; do
    key="mem|${LABELS[i]}|$r"
    # shellcheck disable=SC2086 # numbers separated by blanks
    peak=$(printf '%s\n' ${RUN_MEM[$key]:-0} | sort -n | tail -1)
    printf '  %-36s %8s %10s %12s%s\n' "${MEMORY_ROWS[r]} ${LABELS[i]}" "$(bench_median "$key" wall)" "$peak" \
      "$((peak * 1024 / N))" "${RUN_FAIL[$key]:+  FAILED ${RUN_FAIL[$key]} times}"
  done
done

# System calls per file created, side by side.
[[ ${BENCH_STRACE:-1} != 0 ]] || { bench_summary && exit 0; }
S=$(printf '%s\n' "${SIZES[@]}" | sort -n | head -1)
echo
echo "system calls per file created: strace -c -f, $S small entries, new tree"
traces=()
for c in "${!CONTENDERS[@]}"; do
  [[ $c -lt ${#BINS[@]} || ${CONTENDERS[c]} == "unzip -o"* ]] || continue
  bench_remove "$OUT" && mkdir -p "$OUT" && sync
  "${PIN[@]}" strace -c -f -o "$WORK/strace.$c.txt" bash -c "$(script_for "$c" "SMALL-$S.ZIP")" >/dev/null 2>&1 ||
    echo "  ${CONTENDERS[c]} under strace: exit $?" >&2
  traces+=("${CONTENDERS[c]}=$WORK/strace.$c.txt")
done
bench_remove "$OUT"
python3 - "$S" "${traces[@]}" <<'EOF'
import sys
files = int(sys.argv[1])
tables = []
for arg in sys.argv[2:]:
    label, path = arg.rsplit("=", 1)
    calls = {}
    for line in open(path):
        parts = line.split()
        # % time, seconds, usecs/call, calls, [errors], syscall
        if len(parts) in (5, 6) and parts[0][0].isdigit():
            calls[parts[-1]] = (int(parts[3]), int(parts[4]) if len(parts) == 6 else 0)
    tables.append((label, calls))
top = set()
for label, calls in tables:
    top |= set(sorted((n for n in calls if n != "total"), key=lambda n: -calls[n][0])[:10])
rows = sorted(top, key=lambda n: -max(c.get(n, (0, 0))[0] for _, c in tables))
print("  %-16s" % "per file" + "".join("%24s" % label[:23] for label, _ in tables))
def cell(c, e):
    return "%8.2f (%5.2f failing)" % (c / files, e / files) if e else "%8.2f%16s" % (c / files, "")
for name in ["total"] + rows:
    print("  %-16s" % name + "".join(cell(*c.get(name, (0, 0))) for _, c in tables))
EOF
bench_summary
