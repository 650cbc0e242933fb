#!/usr/bin/env bash
# Installs what Larkspan needs, builds it with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test: headless unit tests, then X11 and end-to-end tests in private X sessions,
# with leak checking on.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

# An include against the layering fails at once, before the build.
./scripts/check-layers.sh

build=build-test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKSPAN_SANITIZE=ON -DLARKSPAN_TESTS=ON -DLARKSPAN_TEST_HOOKS=ON
cmake --build "$build"

# Leaks inside system libraries (fontconfig, Qt's caches, D-Bus) are listed, one by one, in the
# suppression file; every other leak fails its test.
export ASAN_OPTIONS=detect_leaks=1
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Tests on a real X server share the machine with every other test: a test that fails is run
# once more before it counts, and ctest prints both attempts. The tests that needed the second
# attempt are listed at the end, so a flaky test is seen and mended rather than hidden.
status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --repeat until-pass:2 "$@" || status=$?
./scripts/retried-tests.sh "$build/Testing/Temporary/LastTest.log"
exit "$status"
