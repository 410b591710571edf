#!/usr/bin/env bash
# Checks the manual pages and the scheduled-run examples against a build:
#   - lints man/*.1 (mandoc -T lint, or man --warnings with groff) and checks
#     that each page names every switch its program shows in its usage or help;
#   - installs the build with --strip into a scratch prefix and checks the
#     programs are stripped and the pages land in share/man/man1;
#   - verifies examples/*.service and *.timer with systemd-analyze, where it
#     exists, against the installed program and pages;
#   - runs each command of examples/crontab (the job line and the commented
#     alternative), and the service's ExecStart with its Environment=,
#     UMask= and WorkingDirectory=, as written but with /srv/ and
#     /usr/local/ moved into the scratch folder, over a copy of demo/board:
#     each must exit 0, print what it should (the mail-on-failure line
#     nothing), and leave archives on the backup drive that only their owner
#     can read.
# Usage: bash scripts/check_docs.sh BUILD_FOLDER   (a configured, built tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: check_docs.sh BUILD_FOLDER}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sandbox="$work/root"            # stands for / in the examples' paths
prefix="$sandbox/usr/local"     # the examples' install prefix
pages=(kxvault pkzip pkunzip)
failures=0

fail() {
  echo "check_docs: FAIL: $*" >&2
  failures=$((failures + 1))
}
ok() { echo "check_docs: ok: $*"; }

# The examples' absolute paths, moved into the sandbox.
in_sandbox() {
  local text=$1
  text=${text//\/usr\/local\//$prefix/}
  text=${text//\/srv\//$sandbox/srv/}
  printf '%s' "$text"
}

# Prints the problems a page has; empty when it is clean.
lint_page() {
  if command -v mandoc >/dev/null; then
    mandoc -T lint -W warning "$1" 2>&1 || true
  else
    # groff's warnings, without the page itself.
    # shellcheck disable=SC2069
    MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null || true
  fi
}

# The page as plain text (overstrikes removed).
render_page() {
  if command -v mandoc >/dev/null; then
    mandoc -T ascii "$1"
  else
    MANWIDTH=80 man -l "$1" 2>/dev/null
  fi | sed 's/.\x08//g'
}

# Fails unless the rendered page holds every one of the words (options and
# switches: letters, digits, - and /), each standing alone.
check_names() {
  local page=$1 what=$2 text missing=()
  shift 2
  text=$(render_page "$page")
  for word in "$@"; do
    grep -qE -- "(^|[^A-Za-z0-9-])$word([^A-Za-z0-9]|\$)" <<<"$text" || missing+=("$word")
  done
  if ((${#missing[@]} > 0)); then
    fail "$(basename "$page") does not name ${missing[*]} ($what)"
  else
    ok "$(basename "$page") names $* ($what)"
  fi
}

check_pages() {
  if ! command -v mandoc >/dev/null && ! { command -v man >/dev/null && command -v groff >/dev/null; }; then
    fail "no man page linter: install mandoc (scripts/deps.sh) or man-db with groff"
    return
  fi
  local page problems
  for name in "${pages[@]}"; do
    page="$root/man/$name.1"
    problems=$(lint_page "$page")
    if [[ -n $problems ]]; then
      fail "man/$name.1 has lint problems:"$'\n'"$problems"
    else
      ok "man/$name.1 lints clean"
    fi
  done
  local usage
  for name in pkzip pkunzip; do
    usage=$("$build/bin/$name" 2>&1 || true)
    # shellcheck disable=SC2046  # one word per option
    check_names "$root/man/$name.1" "$name's usage" $(grep -oE -- '-[A-Za-z0-9]+' <<<"$usage" | sort -u)
  done
  # The help screen, over a copy of the board (it needs \KXSAVE and KXPATH).
  cp -R "$root/demo/board" "$work/help-board"
  local help
  help=$(
    cd "$work/help-board" || exit
    KXVAULT_DRIVE_C="$work/help-board" KXPATH='C:\KX' KXVAULT_SOUND=off \
      "$build/bin/kxvault" </dev/null 2>/dev/null
  ) || true
  # shellcheck disable=SC2046
  check_names "$root/man/kxvault.1" "kxvault's help screen" $(grep -oE '/[A-Z]\b' <<<"$help" | sort -u)
}

# No symbol table and no debug sections (readelf is in binutils).
is_stripped() {
  local sections
  sections=$(readelf -S --wide "$1") || return 1
  ! grep -qE '\.(symtab|debug_info)\b' <<<"$sections"
}

check_install() {
  if ! cmake --install "$build" --strip --prefix "$prefix" >"$work/install.log" 2>&1; then
    fail "cmake --install --strip failed:"$'\n'"$(cat "$work/install.log")"
    return 1
  fi
  local program
  for program in bin/kxvault libexec/kxvault/pkzip libexec/kxvault/pkunzip; do
    if [[ ! -x $prefix/$program ]]; then
      fail "install did not put $program in the prefix"
    elif ! is_stripped "$prefix/$program"; then
      fail "installed $program is not stripped"
    else
      ok "installed $program, stripped"
    fi
  done
  for name in "${pages[@]}"; do
    if cmp -s "$root/man/$name.1" "$prefix/share/man/man1/$name.1"; then
      ok "installed share/man/man1/$name.1"
    else
      fail "install did not put man/$name.1 in share/man/man1 (configured before the install rule?)"
    fi
  done
}

check_units() {
  if ! command -v systemd-analyze >/dev/null; then
    echo "check_docs: note: systemd-analyze not found, the unit files are not verified"
    return
  fi
  # The units as written, with ExecStart pointing into the scratch prefix so
  # that the program's presence is checked too; the pages come from there.
  mkdir -p "$work/units"
  local unit
  for unit in kxvault-backup.service kxvault-backup.timer; do
    in_sandbox "$(cat "$root/examples/$unit")" >"$work/units/$unit"
  done
  # systemd-analyze warns on stderr and may still exit 0 (an assignment it
  # cannot parse is ignored): any output is a failure.
  # Documentation=man:... is looked up with man(1), where it is installed.
  local out status=0 man_check=--man=yes
  command -v man >/dev/null || man_check=--man=no
  out=$(MANPATH="$prefix/share/man" systemd-analyze verify "$man_check" \
    "$work/units/kxvault-backup.service" "$work/units/kxvault-backup.timer" 2>&1) || status=$?
  if ((status != 0)) || [[ -n $out ]]; then
    fail "systemd-analyze verify (exit $status):"$'\n'"$out"
  else
    ok "systemd-analyze verify of the service and timer"
  fi
}

# A fresh board and an empty backup drive where the examples expect them.
fresh_board() {
  rm -rf "$sandbox/srv"
  mkdir -p "$sandbox/srv/backup"
  cp -R "$root/demo/board" "$sandbox/srv/bbs"
}

# Checks how a scheduled run went: exit status 0, output for the mail or the
# journal (none with "quiet"), the marker and archives on the backup drive
# that unzip accepts, and nothing there that others than its owner may read.
check_run() {
  local what=$1 status=$2 quiet=${3:-} archives bad=()
  local backup="$sandbox/srv/backup"
  if ((status != 0)); then
    fail "$what exited $status; stderr:"$'\n'"$(cat "$work/run.err")"
    return
  fi
  if [[ -n $quiet ]]; then
    [[ ! -s $work/run.out && ! -s $work/run.err ]] || bad+=("printed something on success")
  else
    [[ -s $work/run.out ]] || bad+=("printed nothing")
  fi
  [[ -z $(find "$backup" -perm /077 -type f) ]] || bad+=("left files others may read")
  [[ -e $backup/KXVAULT.REF ]] || bad+=("left no KXVAULT.REF")
  archives=$(find "$backup" -maxdepth 1 -iname '*.zip' | wc -l)
  ((archives > 0)) || bad+=("left no archives")
  if command -v unzip >/dev/null; then
    while IFS= read -r -d '' archive; do
      unzip -tqq "$archive" >/dev/null 2>&1 || bad+=("made a damaged $(basename "$archive")")
    done < <(find "$backup" -maxdepth 1 -iname '*.zip' -print0)
  fi
  if ((${#bad[@]} > 0)); then
    fail "$what: ${bad[*]}"
  else
    ok "$what: exit 0, $archives archives on the backup drive"
  fi
}

# One crontab command after its five time fields, run by sh in cron's
# sparse environment with no standard input, as the umask of an ordinary
# login (022) leaves it.
run_crontab_command() {
  local what=$1 line=$2 quiet=${3:-} command status=0
  command=$(sed -E 's/^[[:space:]]*([^[:space:]]+[[:space:]]+){5}//' <<<"$line")
  fresh_board
  rm -f "$work/kxvault-backup.log"
  (umask 022 && env -i HOME="$work" LOGNAME="$(id -un)" SHELL=/bin/sh PATH=/usr/bin:/bin \
    /bin/sh -c "$(in_sandbox "$command")") </dev/null >"$work/run.out" 2>"$work/run.err" ||
    status=$?
  check_run "$what" "$status" "$quiet"
}

# The job line, and the commented line that mails only on failure (it must
# leave the run's output in its log file).
check_crontab() {
  local line alternative
  line=$(grep -vE '^[[:space:]]*(#|$|[A-Za-z_]+=)' "$root/examples/crontab" | head -n 1)
  alternative=$(grep -E '^#[0-9*]' "$root/examples/crontab" | head -n 1)
  if [[ -z $line || -z $alternative ]]; then
    fail "examples/crontab lacks its job line or the commented mail-on-failure line"
    return
  fi
  run_crontab_command "the crontab's command" "$line"
  run_crontab_command "the crontab's mail-on-failure command" "${alternative#\#}" quiet
  [[ -s $work/kxvault-backup.log ]] ||
    fail "the crontab's mail-on-failure command left no ~/kxvault-backup.log"
}

# The service's ExecStart in its WorkingDirectory with its Environment=, read
# in the forms the example uses: one assignment a line, optionally in double
# quotes, a backslash written twice.
check_service_command() {
  local unit="$root/examples/kxvault-backup.service" key value dir="" exec="" mask=022 status=0
  local assignments=(PATH=/usr/bin:/bin)
  while IFS='=' read -r key value; do
    case $key in
      WorkingDirectory) dir=$value ;;
      ExecStart) exec=$value ;;
      UMask) mask=$value ;;
      Environment)
        value=${value#\"}
        value=${value%\"}
        assignments+=("${value//\\\\/\\}")
        ;;
    esac
  done <"$unit"
  if [[ -z $dir || -z $exec ]]; then
    fail "examples/kxvault-backup.service lacks WorkingDirectory= or ExecStart="
    return
  fi
  fresh_board
  local -a argv
  read -r -a argv <<<"$(in_sandbox "$exec")"
  (
    umask "$mask"
    cd "$(in_sandbox "$dir")"
    for i in "${!assignments[@]}"; do assignments[i]=$(in_sandbox "${assignments[i]}"); done
    exec env -i "${assignments[@]}" "${argv[@]}"
  ) </dev/null >"$work/run.out" 2>"$work/run.err" || status=$?
  check_run "the service's ExecStart" "$status"
}

check_pages
if check_install; then
  check_units
  check_crontab
  check_service_command
fi

if ((failures > 0)); then
  echo "check_docs: $failures check(s) failed" >&2
  exit 1
fi
echo "check_docs: all checks passed"
