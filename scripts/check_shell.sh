#!/usr/bin/env bash
# Lints the project's shell scripts with shellcheck: scripts/, bench/, .ci/
# and every .sh under tests/, at shellcheck's default severity (style and
# up). A finding where the script is right is disabled at that line with a
# `# shellcheck disable=SCnnnn` comment that says why.
#
#   bash scripts/check_shell.sh [FILE...]    (default: every script named above)
set -euo pipefail
cd "$(dirname "$0")/.."

files=("$@")
if ((${#files[@]} == 0)); then
  mapfile -d '' files < <(find scripts bench .ci -maxdepth 1 -type f \
    \( -name '*.sh' -o -path '.ci/*' \) -print0 | sort -z)
  mapfile -d '' -O "${#files[@]}" files < <(find tests -type f -name '*.sh' -print0 | sort -z)
fi
if ! command -v shellcheck >/dev/null; then
  echo "check_shell: shellcheck is missing (Debian package shellcheck)" >&2
  exit 1
fi
shellcheck --external-sources "${files[@]}"
echo "check_shell: ${#files[@]} scripts pass shellcheck"
