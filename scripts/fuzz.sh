#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in build-fuzz (clang, KX_FUZZ=ON:
# only the platform and archiver libraries and the targets) and runs them
# side by side, each for a bounded time, over its seeds: the files kept in
# fuzz/seeds/<target>/ and, for the archive targets, a few small archives
# made here with zip(1).
#
#   bash scripts/fuzz.sh [TARGET...]    (default: every target)
#   FUZZ_SECONDS=N                      run each target N seconds (default 20)
#
# An input that crashes a target, trips a sanitizer or breaks one of its
# checks is kept in build-fuzz/findings/<target>/; `build-fuzz/bin/fuzz_<target>
# FILE` runs it again. New inputs that reach new code are kept in
# build-fuzz/corpus/<target>/ for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly ALL_TARGETS=(key_decoder cp437 zip_fields archive_reader entry_names pkunzip)
readonly BUILD=build-fuzz
seconds=${FUZZ_SECONDS:-20}
targets=("$@")
((${#targets[@]} > 0)) || targets=("${ALL_TARGETS[@]}")

# clang links libFuzzer's runtime from the Debian package libclang-rt-dev.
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

# Small archives of the kinds pkunzip meets: deflated files in folders, a
# stored file and bzip2.
make_archive_seeds() {
  local out=$1 tree="$probe/tree"
  mkdir -p "$out" "$tree/KX/DATA"
  printf 'KORVAX user record\r\n%.0s' {1..40} >"$tree/KX/DATA/USERS.DAT"
  printf 'caller log line\r\n' >"$tree/KX/CALLERS.LOG"
  printf '\x00\x01\x02\xff' >"$tree/KX/BINARY.BIN"
  (
    cd "$tree"
    zip -q -r -X "$out/folders.zip" KX
    zip -q -0 -X "$out/stored.zip" KX/CALLERS.LOG
    zip -q -Z bzip2 -X "$out/bzip2.zip" KX/DATA/USERS.DAT
  )
}
make_archive_seeds "$PWD/$BUILD/seeds/archives"

run_target() {
  local t=$1 seeds=("fuzz/seeds/$1")
  [[ $t == archive_reader || $t == pkunzip ]] && seeds+=("$BUILD/seeds/archives")
  mkdir -p "$BUILD/corpus/$t" "$BUILD/findings/$t"
  "$BUILD/bin/fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -artifact_prefix="$BUILD/findings/$t/" -print_final_stats=1 \
    "$BUILD/corpus/$t" "${seeds[@]}" >"$BUILD/findings/$t.log" 2>&1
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
