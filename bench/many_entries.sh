#!/usr/bin/env bash
# Many-entry benchmark: wall time and peak memory (maximum resident set) of
# pkunzip and pkzip on one archive of 300,000 empty entries (about 36 MB),
# 1,000 to a folder, each with an extended timestamp as pkzip writes it.
# Usage: bench/many_entries.sh [BIN_DIR]   (see bench/README.md)
#   BENCH_ENTRIES=N   another number of entries
#   BENCH_WORK=DIR    keep the archive and the extracted tree in DIR
# DOS paths such as 'C:\' end in a backslash inside single quotes, as meant.
# shellcheck disable=SC1003
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BIN=$(cd "${1:-$here/../build/bin}" && pwd)
N=${BENCH_ENTRIES:-300000}
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package: time)"; exit 1; }
command -v python3 >/dev/null || { echo "needs python3"; exit 1; }
if [[ -n "${BENCH_WORK:-}" ]]; then
  WORK=$BENCH_WORK
  mkdir -p "$WORK"
else
  WORK=$(mktemp -d /tmp/kxmany.XXXXXX)
  trap 'rm -rf "$WORK"' EXIT
fi

echo "making $N entries in $WORK/MANY.ZIP..."
python3 - "$WORK/MANY.ZIP" "$N" <<'EOF'
import struct, sys, zipfile
path, n = sys.argv[1], int(sys.argv[2])
stamp = struct.pack("<HHBI", 0x5455, 5, 1, 1577836800)  # 2020-01-01 00:00:00 UTC
with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
    for i in range(n):
        info = zipfile.ZipInfo(f"D{i // 1000:04d}/F{i:06d}.DAT", (2020, 1, 1, 0, 0, 0))
        info.extra = stamp
        z.writestr(info, b"")
EOF
echo "archive: $(stat -c %s "$WORK/MANY.ZIP") bytes; cpus: $(nproc)"

export KXVAULT_DRIVE_C=$WORK KXVAULT_CURRENT_DRIVE=C KXVAULT_CWD_C='\'
# One run: its wall time, peak memory and peak memory per entry.
measure() {  # label, program, arguments...
  local label=$1
  shift
  local status=0
  /usr/bin/time -o "$WORK/time.txt" -f "%e %M" "$@" >/dev/null 2>"$WORK/err.txt" || status=$?
  local wall mem
  read -r wall mem <"$WORK/time.txt"
  printf "%-34s %7ss  peak %8s KiB  %5s bytes/entry  exit %s\n" "$label" "$wall" "$mem" \
    "$((mem * 1024 / N))" "$status"
  if [[ $status -ne 0 ]]; then sed 's/^/    /' "$WORK/err.txt" | tail -3; fi
}

rm -rf "$WORK"/D[0-9]*
measure "pkunzip -v" "$BIN/pkunzip" -v 'C:\MANY.ZIP'
measure "pkunzip -t" "$BIN/pkunzip" -t 'C:\MANY.ZIP'
measure "pkunzip -d -o (new tree)" "$BIN/pkunzip" -d -o 'C:\MANY.ZIP' 'C:\'
measure "pkunzip -d -o (replacing)" "$BIN/pkunzip" -d -o 'C:\MANY.ZIP' 'C:\'
measure "pkunzip -d (all exist)" "$BIN/pkunzip" -d 'C:\MANY.ZIP' 'C:\'
# Freshen 1,000 entries whose files changed, then add one new file.
touch -d '2021-01-01 00:00:00' "$WORK"/D0001/*
measure "pkzip -f (1,000 freshened)" "$BIN/pkzip" -f -P 'C:\MANY.ZIP' 'C:\D0001\*.*'
echo "new" >"$WORK/NEW.TXT"
measure "pkzip (1 added)" "$BIN/pkzip" 'C:\MANY.ZIP' 'C:\NEW.TXT'
