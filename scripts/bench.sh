#!/usr/bin/env bash
# Builds the benchmarks in Release and runs each; every figure is printed next to its floor, measured in the same
# run. Extra arguments go to every benchmark (for example --benchmark_filter=Sign).
#   scripts/bench.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="$PWD"
build="${TLR_BENCH_BUILD:-build/bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTLR_BUILD_BENCH=ON -DTLR_BUILD_TESTS=ON >/dev/null
benches=(tlr_bench_journal tlr_bench_contracts tlr_bench_documents tlr_bench_catalog_search tlr_bench_push
    tlr_bench_register)
cmake --build "$build" -j6 --target "${benches[@]}" tlr_bench_cold_start
# The journal benchmark measures the disk it runs on: the build folder's.
for b in "${benches[@]}"; do
    echo "== $b"
    (cd "$build/bench" && "./$b" --benchmark_color=false "$@")
done
# The cold start reads the register's connection record from the secure store: it runs inside the throw-away
# keyring of with-services.sh, never against the user's own.
echo "== tlr_bench_cold_start"
(cd "$build/bench" && bash "$root/scripts/with-services.sh" ./tlr_bench_cold_start "$@")
