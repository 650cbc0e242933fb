#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them (all, or those named: ClipStoreBench ...).
# Each prints its own figures; extra Google Benchmark flags go after "--".
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLARKSPAN_TESTS=OFF -DLARKSPAN_BENCH=ON -DLARKSPAN_TEST_HOOKS=ON
cmake --build "$build"
names=(); extra=()
while (($#)); do
    if [ "$1" = "--" ]; then shift; extra=("$@"); break; fi
    names+=("$1"); shift
done
((${#names[@]})) || mapfile -t names < <(cd "$build/bench" && find . -maxdepth 1 -type f -executable -name '*Bench' -printf '%f\n' | sort)
export QT_QPA_PLATFORM=offscreen
for name in "${names[@]}"; do
    echo "== $name"
    "$build/bench/$name" "${extra[@]}"
done
