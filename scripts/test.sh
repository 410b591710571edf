#!/usr/bin/env bash
# The test command (CI runs it through .ci/run). Installs what is missing,
# then runs every check: the layering check and its self-test, the format
# check, the build with warnings as errors and every test, the same in an
# AddressSanitizer/UndefinedBehaviorSanitizer build, the manual pages and
# scheduled-run examples (scripts/check_docs.sh), and the fuzz targets
# for a bounded time (scripts/fuzz.sh). Each check also runs on its own.
# A failing check does not stop the later ones; the exit status is 1 when
# any failed, and the last lines name them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
failed=()
check() {
  local name=$1
  shift
  echo "=== $name"
  if "$@"; then
    echo "=== $name: passed"
  else
    echo "=== $name: FAILED" >&2
    failed+=("$name")
  fi
}

build_and_test() {
  local dir=$1
  shift
  bash scripts/build.sh "$dir" -DKX_WERROR=ON "$@" &&
    (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --output-on-failure -j "$jobs")
}

check "layering check self-test" bash tests/layering/check_layers_test.sh
check "layering check" bash scripts/check_layers.sh
check "format check" bash scripts/check_format.sh
check "build and tests" build_and_test build
check "manual pages, install and scheduled-run examples" bash scripts/check_docs.sh build
check "sanitizer build and tests" build_and_test build-asan -DKX_SANITIZE=ON
check "fuzz targets" bash scripts/fuzz.sh

if ((${#failed[@]} > 0)); then
  echo "test: ${#failed[@]} check(s) FAILED:" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "test: every check passed"
