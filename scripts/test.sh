#!/usr/bin/env bash
# Installs what Larkspan needs, builds it with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test: headless unit tests, then X11 and end-to-end tests in private X sessions.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

# An include against the layering fails at once, before the build.
./scripts/check-layers.sh

build=build-test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKSPAN_SANITIZE=ON -DLARKSPAN_TESTS=ON
cmake --build "$build"

# Qt and fontconfig keep caches for the life of the process; leak reports would be noise.
export ASAN_OPTIONS=detect_leaks=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Tests on a real X server share the machine with every other test: a test that fails is run
# once more before it counts, and ctest prints both attempts.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --repeat until-pass:2 "$@"
