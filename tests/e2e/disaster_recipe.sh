#!/usr/bin/env bash
# The recipe for a new machine (README "A new machine", kxvault(1)), step
# by step, on a fresh folder tree that holds only a copy of the backup
# drive: once as the board's own user (an unprivileged uid, through
# setpriv) and once as root. The restored board must equal the original:
# every file's name, bytes, mode and modification time, and every folder;
# as root also every file's owner and group (the archives store them), as
# the board's user every file its own.
#   bash tests/e2e/disaster_recipe.sh BUILD_FOLDER
# Needs root (to make the board's user); exits 77 (skipped) otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: disaster_recipe.sh BUILD_FOLDER}" && pwd)
if [[ $(id -u) -ne 0 ]] || ! command -v setpriv >/dev/null; then
  echo "disaster_recipe: skipped: needs root and setpriv"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
bbs_uid=4711 bbs_gid=4711 # the board's user, known to no one else
other_uid=4712 other_gid=4713 # another user's file on the board
failures=0
fail() {
  echo "disaster_recipe: FAIL: $*" >&2
  failures=$((failures + 1))
}

# 1. Install (here into a scratch prefix; the package installs into /usr).
cmake --install "$build" --prefix "$work/usr" >/dev/null
kxvault="$work/usr/bin/kxvault"
pkunzip="$work/usr/libexec/kxvault/pkunzip"

# The old machine: the demo board with modes of its own, backed up FULL.
old="$work/old"
mkdir -p "$old/backup"
cp -R "$root/demo/board" "$old/bbs"
chmod 600 "$old/bbs/KX/USERS.DAT"
chmod 640 "$old/bbs/KX/WORK/CALLERS.LOG"
chmod 755 "$old/bbs/KX/KX.BAT"
touch -d '2024-02-29 13:14:15' "$old/bbs/KX/MAIN.MNU"
chown -R "$bbs_uid:$bbs_gid" "$old/bbs"
chown "$other_uid:$other_gid" "$old/bbs/KX/WORK/CALLERS.LOG"
(cd "$old/bbs" && KXVAULT_DRIVE_C="$old/bbs" KXVAULT_DRIVE_D="$old/backup" KXPATH='C:\KX' \
  KXVAULT_SOUND=off "$kxvault" /B </dev/null >"$work/backup.out" 2>&1) ||
  { fail "the backup on the old machine failed: $(tail -n 3 "$work/backup.out")"; exit 1; }

# Every file and folder of a board but \KXSAVE: kind, name, mode, time,
# size and bytes (folders by name alone: a restore makes them anew).
describe() {
  (cd "$1" && find . -path ./KXSAVE -prune -o ! -name . -print0 | sort -z |
    while IFS= read -r -d '' p; do
      if [[ -d $p ]]; then
        echo "dir $p"
      else
        echo "file $p $(stat -c '%a %Y %s' "$p") $(sha256sum <"$p" | cut -d' ' -f1)"
      fi
    done)
}
describe "$old/bbs" >"$work/original"

# The owner and group (numbers) of every file of a board but \KXSAVE.
file_owners() { (cd "$1" && find . -path ./KXSAVE -prune -o -type f -printf '%U:%G %p\n' | sort); }
# The owners and groups of a board's folders, each once.
folder_owners() { (cd "$1" && find . -path ./KXSAVE -prune -o -type d -printf '%U:%G\n' | sort -u); }
file_owners "$old/bbs" >"$work/original-owners"

# The new machine: only a copy of the backup drive.
recipe() {
  local who=$1 as=()
  local new="$work/new-$who"
  rm -rf "$new"
  mkdir -p "$new"
  cp -R "$old/backup" "$new/backup"
  [[ $who == user ]] && as=(setpriv --reuid="$bbs_uid" --regid="$bbs_gid" --clear-groups)
  # 2. The board's folder with \KXSAVE, belonging to the board's user.
  mkdir -p "$new/bbs/KXSAVE"
  chown -R "$bbs_uid:$bbs_gid" "$new/bbs"
  chmod -R a+rX "$new/backup"
  # 3. The drives and KXPATH as on the old machine, 4. a configuration with
  # the backup drive (/C), 5. the copy tested, 6. the restore (/R).
  (
    cd "$new/bbs"
    export KXVAULT_DRIVE_C="$new/bbs" KXVAULT_DRIVE_D="$new/backup" KXPATH='C:\KX'
    export KXVAULT_SOUND=off
    printf 'DYFAYN\r\r\rY' | "${as[@]}" "$kxvault" /C >"$work/$who-c.out" 2>&1 ||
      { echo "kxvault /C failed"; exit 1; }
    "${as[@]}" "$pkunzip" -t 'D:\*.ZIP' >"$work/$who-t.out" 2>&1 ||
      { echo "pkunzip -t failed"; exit 1; }
    printf 'y ' | "${as[@]}" "$kxvault" /R >"$work/$who-r.out" 2>&1 ||
      { echo "kxvault /R failed: $(tail -n 2 "$work/$who-r.out")"; exit 1; }
  ) || { fail "as $who: the recipe stopped"; return; }
  # 7. As root: the folders the restore made (root's) given to the board's
  # user; the files keep the owners the archives gave back.
  [[ $who == root ]] && find "$new/bbs" -type d -exec chown "$bbs_uid:$bbs_gid" {} +

  describe "$new/bbs" >"$work/restored-$who"
  diff -u "$work/original" "$work/restored-$who" >"$work/diff-$who" ||
    fail "as $who: the restored board differs from the original:"$'\n'"$(cat "$work/diff-$who")"
  # Owners: the archives store each file's owner and group (0x7875) and a
  # restore as root gives them back; the board's user can only own them.
  if [[ $who == root ]]; then
    file_owners "$new/bbs" | diff -u "$work/original-owners" - >"$work/owners-$who" ||
      fail "as root: the restored owners differ from the original:"$'\n'"$(cat "$work/owners-$who")"
  else
    [[ $(file_owners "$new/bbs" | cut -d' ' -f1 | sort -u) == "$bbs_uid:$bbs_gid" ]] ||
      fail "as $who: the restored files belong to $(file_owners "$new/bbs" | cut -d' ' -f1 | sort -u | tr '\n' ' ')"
  fi
  [[ $(folder_owners "$new/bbs") == "$bbs_uid:$bbs_gid" ]] ||
    fail "as $who: the board's folders belong to $(folder_owners "$new/bbs" | tr '\n' ' ')"
}

recipe user
recipe root
if ((failures > 0)); then
  echo "disaster_recipe: $failures failure(s)" >&2
  exit 1
fi
echo "disaster_recipe: the recipe restored the board as its user and as root"
