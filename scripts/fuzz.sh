#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, KX_FUZZ=ON: only the
# libraries the targets link, and the targets) and runs them side by side
# over their seeds, the files kept in fuzz/seeds/<target>/ (made by
# fuzz/make_seeds.py). The runs share one time budget, a minute by default:
# each target gets an equal part of it, so the runs take that part of the
# time side by side and the budget in processor time all told.
#
#   bash scripts/fuzz.sh [TARGET...]    (default: every target)
#   FUZZ_TOTAL_SECONDS=N                the budget of all the runs (default 56)
#   FUZZ_SECONDS=N                      run each target N seconds instead
#   FUZZ_BUILD=DIR                      the build folder (default build-fuzz)
#   FUZZ_TMPDIR=DIR                     where the targets that write files work
#                                       (default /dev/shm when there, else TMPDIR)
#
# An input that crashes a target, trips a sanitizer or breaks one of its
# checks is kept in <build>/findings/<target>/; `<build>/bin/fuzz_<target>
# FILE` runs it again. New inputs that reach new code are kept in
# <build>/corpus/<target>/ for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly ALL_TARGETS=(key_decoder cp437 archive_reader entry_names pkunzip bzip2_index settings)
readonly BUILD=${FUZZ_BUILD:-build-fuzz}
targets=("$@")
((${#targets[@]} > 0)) || targets=("${ALL_TARGETS[@]}")
total=${FUZZ_TOTAL_SECONDS:-56}
seconds=${FUZZ_SECONDS:-$((total / ${#targets[@]}))}
((seconds > 0)) || seconds=1
# pkunzip and the settings reader write files on every input: in memory
# they run about twice as many inputs.
tmp=${TMPDIR:-/tmp}
[[ -d /dev/shm && -w /dev/shm ]] && tmp=/dev/shm
export TMPDIR=${FUZZ_TMPDIR:-$tmp}

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' \
  >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" 2>"$probe/log"; then
  echo "fuzz: clang++ cannot link libFuzzer (install clang and libclang-rt-dev):" >&2
  cat "$probe/log" >&2
  exit 1
fi

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_FUZZ=ON \
  -DKX_WERROR=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

run_target() {
  local t=$1
  mkdir -p "$BUILD/corpus/$t" "$BUILD/findings/$t"
  "$BUILD/bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$BUILD/findings/$t/" -print_final_stats=1 \
    "$BUILD/corpus/$t" "fuzz/seeds/$t" >"$BUILD/findings/$t.log" 2>&1
}

pids=()
for t in "${targets[@]}"; do
  run_target "$t" &
  pids+=($!)
done
failed=()
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz_$t: no findings in ${seconds}s ($(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' \
      "$BUILD/findings/$t.log" | grep -o '[0-9]*$') runs)"
  else
    failed+=("$t")
    echo "fuzz_$t: FAILED; the end of $BUILD/findings/$t.log:" >&2
    tail -n 40 "$BUILD/findings/$t.log" | sed 's/^/    /' >&2
  fi
done
if ((${#failed[@]} > 0)); then
  echo "fuzz: findings in ${failed[*]}; the inputs are in $BUILD/findings/<target>/" >&2
  exit 1
fi
