#!/usr/bin/env bash
# Archiver benchmark: pkzip/pkunzip against Info-ZIP on a synthetic BBS tree.
# Usage: bench/run.sh [BIN_DIR]   (see bench/README.md)
# DOS paths such as '\' end in a backslash inside single quotes, as meant.
# shellcheck disable=SC1003
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BIN=$(cd "${1:-$here/../build/bin}" && pwd)
WORK=${BENCH_WORK:-$(mktemp -d /tmp/kxbench.XXXXXX)}
SCALE=${BENCH_SCALE:-1.0}
MAXLEVEL=${BENCH_MAXLEVEL:-b}
PIN=()
if [[ -n "${BENCH_CPUS:-}" ]]; then PIN=(taskset -c "0-$((BENCH_CPUS - 1))"); fi
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package: time)"; exit 1; }

C=$WORK/c
if [[ ! -d $C ]]; then
  echo "making the tree in $C (scale $SCALE)..."
  python3 "$here/make_tree.py" "$C" "$SCALE"
fi
echo "tree: $(du -sb "$C" | cut -f1) bytes in $(find "$C" -type f | wc -l) files; cpus: ${BENCH_CPUS:-$(nproc)}"

# The sixteen groups: archive, DOS source for pkzip, host glob for Info-ZIP (relative to C).
GROUPS_=(
  "AUTOEXEC.ZIP|\\AUTOEXEC.BAT|AUTOEXEC.BAT"
  "CONFIG.ZIP|\\CONFIG.SYS|CONFIG.SYS"
  "KX-CLR.ZIP|C:\\KX\\DISPLAY\\*.CLR|KX/DISPLAY/*.CLR"
  "KX-BBS.ZIP|C:\\KX\\DISPLAY\\*.BBS|KX/DISPLAY/*.BBS"
  "KX-QUE.ZIP|C:\\KX\\WORK\\*.QUE|KX/WORK/*.QUE"
  "KX-REP.ZIP|C:\\KX\\WORK\\*.REP|KX/WORK/*.REP"
  "KX-RIP.ZIP|C:\\KX\\DISPLAY\\*.RIP|KX/DISPLAY/*.RIP"
  "MAINSYS.ZIP|C:\\KX\\HOME\\*.sys|KX/HOME/*.SYS"
  "MAINDAT.ZIP|C:\\KX\\HOME\\*.dat|KX/HOME/*.DAT"
  "WORKDAT.ZIP|C:\\KX\\WORK\\*.dat|KX/WORK/*.DAT"
  "WORKPTR.ZIP|C:\\KX\\WORK\\*.PTR|KX/WORK/*.PTR"
  "CALLERS.ZIP|C:\\KX\\WORK\\callers.*|KX/WORK/CALLERS.*"
  "KXHEYSYS.ZIP|C:\\KX\\WORK\\heysysop.*|KX/WORK/HEYSYSOP.*"
  "KX-MNU.ZIP|C:\\KX\\HOME\\*.MNU|KX/HOME/*.MNU"
  "KX-BAT.ZIP|C:\\KX\\HOME\\*.BAT|KX/HOME/*.BAT"
  "KXWRKBAT.ZIP|C:\\KX\\WORK\\*.BAT|KX/WORK/*.BAT"
)

export KXVAULT_DRIVE_C=$C KXVAULT_CURRENT_DRIVE=C KXVAULT_CWD_C='\'
# Scripts for one phase: each line one archiver run, as kxvault makes them.
pk_script() {  # options, drive folder
  local s="cd '$C'"
  for g in "${GROUPS_[@]}"; do
    IFS='|' read -r name dos glob <<<"$g"
    s+="; KXVAULT_DRIVE_D='$2' '$BIN/pkzip' $1 'D:\\$name' -P '$dos' >/dev/null"
  done
  echo "$s"
}
iz_script() {  # options, folder
  local s="cd '$C'"
  for g in "${GROUPS_[@]}"; do
    IFS='|' read -r name dos glob <<<"$g"
    s+="; zip -q $1 '$2/$name' $glob"
  done
  echo "$s"
}

declare -A WALL CPU MEM SIZE
measure() {  # key, script, [folder whose size counts]
  local out
  sync  # no run pays for the previous one's writes
  out=$( { "${PIN[@]}" /usr/bin/time -f "%e %U %S %M" bash -c "$2; true" 2>&1 >/dev/null || true; } | tail -1)
  read -r wall user sys mem <<<"$out"
  WALL[$1]=$wall
  CPU[$1]=$(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%.2f", u+s}')
  MEM[$1]=$mem
  SIZE[$1]=${3:+$(cat "$3"/*.ZIP | wc -c)}
  printf "%-16s wall %8ss  cpu %8ss  peak %7s KiB  size %s\n" "$1" "$wall" "${CPU[$1]}" "$mem" "${SIZE[$1]:--}"
}

rm -rf "$WORK"/{pk,pkmax,iz,pkf,izf,out_pk,out_pkmax,out_iz}
mkdir -p "$WORK"/{pk,pkmax,iz,out_pk,out_pkmax,out_iz}
measure "zip -9" "$(iz_script -9 "$WORK/iz")" "$WORK/iz"
measure "pkzip -ex" "$(pk_script -ex "$WORK/pk")" "$WORK/pk"
measure "pkzip -e$MAXLEVEL" "$(pk_script "-e$MAXLEVEL" "$WORK/pkmax")" "$WORK/pkmax"

# Freshen after the large logs changed.
cp -r "$WORK/pk" "$WORK/pkf"
cp -r "$WORK/iz" "$WORK/izf"
sleep 2
# head reads the first 4 MB of a larger file, so the bytes it appends are
# never read back.
# shellcheck disable=SC2094
for f in CALLERS.LOG HEYSYSOP.LOG; do head -c 4000000 "$C/KX/WORK/$f" >>"$C/KX/WORK/$f"; done
measure "zip -f" "$(iz_script "-9 -f" "$WORK/izf")" "$WORK/izf"
measure "pkzip -ex -f" "$(pk_script "-ex -f" "$WORK/pkf")" "$WORK/pkf"

measure "unzip -o" "for a in '$WORK'/iz/*.ZIP; do unzip -q -o \"\$a\" -d '$WORK/out_iz'; done"
measure "pkunzip -d -o" "KXVAULT_DRIVE_D='$WORK/pk' KXVAULT_DRIVE_E='$WORK/out_pk' '$BIN/pkunzip' -d -o 'D:\\*.ZIP' 'E:\\' >/dev/null"
diff -r "$WORK/out_pk" "$WORK/out_iz" >/dev/null && echo "extracted trees: identical" || echo "extracted trees: DIFFER"
measure "pkunzip -e$MAXLEVEL" "KXVAULT_DRIVE_D='$WORK/pkmax' KXVAULT_DRIVE_E='$WORK/out_pkmax' '$BIN/pkunzip' -d -o 'D:\\*.ZIP' 'E:\\' >/dev/null"
diff -r "$WORK/out_pkmax" "$WORK/out_iz" >/dev/null && echo "extracted -e$MAXLEVEL tree: identical" || echo "extracted -e$MAXLEVEL tree: DIFFER"
for a in "$WORK"/pk/*.ZIP "$WORK"/pkmax/*.ZIP "$WORK"/pkf/*.ZIP; do unzip -tqq "$a" || echo "unzip -t failed: $a"; done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b > 0) printf "%.1f", a / b; else print "-" }'; }
echo
echo "ratios (Info-ZIP / ours: higher is better for ours)"
echo "  create  -ex vs zip -9:   wall x$(ratio "${WALL[zip -9]}" "${WALL[pkzip -ex]}"), size ours/zip $(awk -v a="${SIZE[pkzip -ex]}" -v b="${SIZE[zip -9]}" 'BEGIN{printf "%.4f", a/b}')"
echo "  create -e$MAXLEVEL vs zip -9:  wall x$(ratio "${WALL[zip -9]}" "${WALL[pkzip -e$MAXLEVEL]}"), size ours/zip $(awk -v a="${SIZE[pkzip -e$MAXLEVEL]}" -v b="${SIZE[zip -9]}" 'BEGIN{printf "%.4f", a/b}')"
echo "  freshen -ex -f vs zip -f: wall x$(ratio "${WALL[zip -f]}" "${WALL[pkzip -ex -f]}")"
echo "  extract vs unzip -o:     wall x$(ratio "${WALL[unzip -o]}" "${WALL[pkunzip -d -o]}") (the -e$MAXLEVEL archives: x$(ratio "${WALL[unzip -o]}" "${WALL[pkunzip -e$MAXLEVEL]}"))"
echo "  peak memory of ours: $(printf '%s\n' "${MEM[pkzip -ex]}" "${MEM[pkzip -e$MAXLEVEL]}" "${MEM[pkzip -ex -f]}" "${MEM[pkunzip -d -o]}" "${MEM[pkunzip -e$MAXLEVEL]}" | sort -n | tail -1) KiB"
[[ -n "${BENCH_KEEP:-}" ]] || [[ -n "${BENCH_WORK:-}" ]] || rm -rf "$WORK"
