#!/usr/bin/env bash
# Checks the Debian package against a configured, built tree:
#   - `cpack -G DEB` makes kxvault_VERSION_ARCH.deb holding the three
#     programs, the manual pages, the README and the examples where they
#     belong, with its library dependencies (libzip named besides those
#     dpkg-shlibdeps finds);
#   - `dpkg -i` installs it, and the demo runs against the installed
#     programs: a FULL backup of a copy of demo/board, then
#     `pkunzip -t` over the archives it made;
#   - `dpkg -r` removes it and leaves none of its files or folders behind;
#   - lintian, where it is installed, finds no error (its other findings are
#     printed).
# Installing needs root: as another user the check says so and passes. A
# kxvault package installed already is left alone and the check fails.
# Usage: bash scripts/check_package.sh BUILD_FOLDER
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: check_package.sh BUILD_FOLDER}" && pwd)
work=$(mktemp -d)
installed=""
# shellcheck disable=SC2317  # run by the EXIT trap below
cleanup() {
  [[ -n $installed ]] && dpkg -r kxvault >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "check_package: FAIL: $*" >&2
  failures=$((failures + 1))
}
ok() { echo "check_package: ok: $*"; }
finish() {
  if ((failures > 0)); then
    echo "check_package: $failures check(s) failed" >&2
    exit 1
  fi
  echo "check_package: all checks passed"
  exit 0
}

if [[ $(id -u) -ne 0 ]]; then
  echo "check_package: note: not root, the package is not built and installed"
  exit 0
fi
state=$(dpkg-query -W -f='${db:Status-Status}' kxvault 2>/dev/null || true)
if [[ -n $state && $state != not-installed ]]; then
  fail "a kxvault package is installed already; remove it first (dpkg -r kxvault)"
  finish
fi

version=$(sed -nE 's/^CMAKE_PROJECT_VERSION:STATIC=(.*)$/\1/p' "$build/CMakeCache.txt")
deb="$build/kxvault_${version}_$(dpkg --print-architecture).deb"
rm -f "$deb"
if ! (cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || [[ ! -f $deb ]]; then
  fail "cpack -G DEB made no $(basename "$deb"):"$'\n'"$(cat "$work/cpack.log")"
  finish
fi
ok "cpack -G DEB made $(basename "$deb")"

# The package's files, as paths from the root.
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$work/contents"
expected=(/usr/bin/kxvault /usr/libexec/kxvault/pkzip /usr/libexec/kxvault/pkunzip
  /usr/share/man/man1/kxvault.1.gz /usr/share/man/man1/pkzip.1.gz /usr/share/man/man1/pkunzip.1.gz
  /usr/share/doc/kxvault/README.md /usr/share/doc/kxvault/copyright
  /usr/share/doc/kxvault/examples/crontab /usr/share/doc/kxvault/examples/kxvault-backup.service
  /usr/share/doc/kxvault/examples/kxvault-backup.timer)
missing=()
for path in "${expected[@]}"; do
  grep -qxF "$path" "$work/contents" || missing+=("$path")
done
if ((${#missing[@]} > 0)); then
  fail "the package lacks ${missing[*]}"
else
  ok "the package holds the programs, pages, README and examples"
fi
depends=$(dpkg-deb -f "$deb" Depends)
for library in libzip libc6 libtinfo libasound2; do
  [[ $depends == *"$library"* ]] || fail "Depends names no $library: $depends"
done

if ! dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then
  installed=yes
  fail "dpkg -i failed:"$'\n'"$(cat "$work/dpkg.log")"
  finish
fi
installed=yes
ok "dpkg -i installed it"

# The demo against the installed programs.
[[ $(/usr/bin/kxvault --version) == "kxvault $version" ]] ||
  fail "the installed kxvault --version says $(/usr/bin/kxvault --version)"
board="$work/demo"
mkdir -p "$board/D"
cp -R "$root/demo/board" "$board/C"
status=0
(
  cd "$board/C"
  KXVAULT_DRIVE_C="$board/C" KXVAULT_DRIVE_D="$board/D" KXPATH='C:\KX' KXVAULT_SOUND=off \
    /usr/bin/kxvault /B </dev/null >"$work/demo.out" 2>&1
) || status=$?
archives=$(find "$board/D" -maxdepth 1 -iname '*.zip' | wc -l)
if ((status != 0 || archives == 0)); then
  fail "the demo backup with the installed kxvault exited $status with $archives archives:"$'\n'"$(tail -n 5 "$work/demo.out")"
elif ! (cd "$board/C" && KXVAULT_DRIVE_C="$board/C" KXVAULT_DRIVE_D="$board/D" \
  /usr/libexec/kxvault/pkunzip -t 'D:\*.ZIP' >"$work/test.out" 2>&1); then
  fail "the installed pkunzip -t found problems:"$'\n'"$(tail -n 5 "$work/test.out")"
else
  ok "the demo backup with the installed programs: $archives archives, pkunzip -t clean"
fi

if ! dpkg -r kxvault >"$work/dpkg.log" 2>&1; then
  fail "dpkg -r failed:"$'\n'"$(cat "$work/dpkg.log")"
fi
installed=""
left=()
while IFS= read -r path; do
  case $path in
    */) [[ $path == */kxvault/ && -e $path ]] && left+=("$path") ;;  # the package's own folders
    *) [[ -e $path || -L $path ]] && left+=("$path") ;;
  esac
done <"$work/contents"
status=$(dpkg-query -W -f='${db:Status-Status}' kxvault 2>/dev/null || true)
if ((${#left[@]} > 0)); then
  fail "dpkg -r left ${left[*]}"
elif [[ -n $status && $status != not-installed ]]; then
  fail "dpkg -r left the package $status"
else
  ok "dpkg -r removed every file and folder of the package"
fi

if command -v lintian >/dev/null; then
  findings=$(lintian --tag-display-limit 0 -I "$deb" 2>&1 | grep -v 'running with root privileges' || true)
  [[ -n $findings ]] && echo "check_package: lintian says:"$'\n'"$findings"
  if grep -q '^E: ' <<<"$findings"; then
    fail "lintian found errors"
  else
    ok "lintian found no error"
  fi
else
  echo "check_package: note: lintian not found, the package is not linted"
fi
finish
