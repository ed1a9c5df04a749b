#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while on a scratch copy of the stored corpus.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 60)
# AddressSanitizer only: clang 14 cannot assemble the journal's coroutines with UBSan ("Cannot represent a
# difference across sections"). The corpus replay under ctest runs with both sanitizers (GCC).
# New inputs worth keeping can be merged into proofs/fuzz/corpus/<target>/ with the target's -merge=1 option.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds="${1:-60}"
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DTLR_FUZZ=ON -DTLR_BUILD_TESTS=OFF -DTLR_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address" >/dev/null
targets=(canonical_writer sale_event server_answers)
cmake --build "$build" -j6 --target "${targets[@]/#/tlr_fuzz_}"
for t in "${targets[@]}"; do
    work="$build/corpus/$t"
    mkdir -p "$work"
    cp -n proofs/fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
    echo "== $t ($seconds s)"
    "$build/proofs/tlr_fuzz_$t" -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 "$work"
done
