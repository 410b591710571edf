#!/usr/bin/env bash
# The test command (CI runs it through .ci/run). Installs what is missing,
# then runs every check: the layering check and its self-test, the format
# check, shellcheck over the shell scripts (scripts/check_shell.sh), the
# build with warnings as errors and every test, the manual pages and
# scheduled-run examples (scripts/check_docs.sh), the Debian package built,
# installed, used and removed (scripts/check_package.sh), every test again in
# an AddressSanitizer/UndefinedBehaviorSanitizer build, in a ThreadSanitizer
# build (the archivers' compression and extraction workers) and in a clang
# build, and the fuzz targets for a bounded time (scripts/fuzz.sh). Each
# check also runs on its own.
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
  local start=$SECONDS
  echo "=== $name"
  if "$@"; then
    echo "=== $name: passed ($((SECONDS - start)) s)"
  else
    echo "=== $name: FAILED ($((SECONDS - start)) s)" >&2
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

# ThreadSanitizer of gcc 12 expects the address space layout it knows;
# a kernel that randomises mappings over more bits (vm.mmap_rnd_bits above
# 28) makes it stop at start, so its tests run with randomisation off.
# The signal tests are left to the other builds: they time a single-threaded
# program's handlers on a pty, and ThreadSanitizer holds an asynchronous
# signal back until the program reaches one of its interceptors, so under a
# loaded run a handler can miss the test's deadline (seen once in about
# twenty runs, a SIGHUP after 20 s); they run in the normal, AddressSanitizer
# and clang builds.
thread_sanitizer_build_and_test() {
  local fixed=()
  setarch "$(uname -m)" -R true 2>/dev/null && fixed=(setarch "$(uname -m)" -R)
  bash scripts/build.sh build-tsan -DKX_WERROR=ON -DKX_TSAN=ON &&
    (cd build-tsan && "${fixed[@]}" ctest --output-on-failure -j "$jobs" -E '^Signals\.')
}

# The second compiler: every target and test built by clang as well.
clang_build_and_test() {
  CC=clang CXX=clang++ build_and_test build-clang
}

check "layering check self-test" bash tests/layering/check_layers_test.sh
check "layering check" bash scripts/check_layers.sh
check "format check" bash scripts/check_format.sh
check "shell scripts (shellcheck)" bash scripts/check_shell.sh
check "build and tests" build_and_test build
check "manual pages, install and scheduled-run examples" bash scripts/check_docs.sh build
check "Debian package" bash scripts/check_package.sh build
check "sanitizer build and tests" build_and_test build-asan -DKX_SANITIZE=ON
check "thread sanitizer build and tests" thread_sanitizer_build_and_test
check "clang build and tests" clang_build_and_test
check "fuzz targets" bash scripts/fuzz.sh

if ((${#failed[@]} > 0)); then
  echo "test: ${#failed[@]} check(s) FAILED:" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "test: every check passed"
