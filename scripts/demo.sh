#!/usr/bin/env bash
# The main job on the bundled demo board: installs what is missing, builds,
# copies demo/board to demo/run/C (the board's C: drive), makes an empty
# backup drive demo/run/D, runs a FULL backup (kxvault /B) in the terminal
# and lists the archives it left on the backup drive.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
bash scripts/build.sh

run="$root/demo/run"
rm -rf "$run"
mkdir -p "$run/C" "$run/D"
cp -R demo/board/. "$run/C/"

(
  cd "$run/C"
  KXVAULT_DRIVE_C="$run/C" KXVAULT_DRIVE_D="$run/D" KXPATH='C:\KX' "$root/build/bin/kxvault" /B
)

echo
echo "Archives on the backup drive D: ($run/D):"
shopt -s nullglob nocaseglob
archives=("$run/D"/*.zip)
if ((${#archives[@]} == 0)); then
  echo "  none were made; see the activity log in $run/C/KXSAVE/KXVAULT.CFG"
  exit 1
fi
for archive in "${archives[@]}"; do
  unzip -l "$archive"
done
echo "The reference file: $run/D/KXVAULT.REF"
echo "The activity log:   $run/C/KXSAVE/KXVAULT.CFG"
