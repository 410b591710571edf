#!/usr/bin/env bash
# Checks that every C++ file of the project is in the project's
# clang-format style (.clang-format), changing nothing.
#
#   bash scripts/check_format.sh [FILE...]    (default: every .cpp/.h of the project)
#
# Lists the files that differ; `clang-format -i FILE` puts one in style.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly FOLDERS=(src archiver tests fuzz bench)

files=("$@")
if ((${#files[@]} == 0)); then
  existing=()
  for d in "${FOLDERS[@]}"; do [[ -d $d ]] && existing+=("$d"); done
  mapfile -d '' files < <(find "${existing[@]}" -type f \
    \( -name '*.cpp' -o -name '*.h' -o -name '*.cc' -o -name '*.hpp' \) -print0 | sort -z)
fi

unformatted=()
for f in "${files[@]}"; do
  clang-format --dry-run -Werror --style=file "$f" >/dev/null 2>&1 || unformatted+=("$f")
done

if ((${#unformatted[@]} > 0)); then
  echo "check_format: ${#unformatted[@]} of ${#files[@]} files are not in the project's style:" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "Run: clang-format -i FILE... (or clang-format --dry-run FILE to see where)" >&2
  exit 1
fi
echo "check_format: ${#files[@]} files in the project's style"
