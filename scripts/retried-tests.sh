#!/usr/bin/env bash
# Lists the tests of a ctest run that were run more than once (--repeat until-pass), read from
# the run's LastTest.log: those that passed on a later attempt are flaky.
set -euo pipefail
log=${1:?usage: retried-tests.sh <build>/Testing/Temporary/LastTest.log}
[ -f "$log" ] || exit 0
awk '
    # An attempt counts as failed unless its section ends in "Test Passed." (timeouts and
    # crashes are worded in several ways).
    /^[0-9]+\/[0-9]+ Testing: / { name = substr($0, index($0, ": ") + 2); runs[name]++; last[name] = "failed"; next }
    /^Test Passed\./ { if (name != "") last[name] = "passed"; name = "" }
    END {
        for (n in runs) if (runs[n] > 1) {
            if (last[n] == "passed") flaky = flaky "  " n " (passed on attempt " runs[n] ")\n"
            else failed = failed "  " n " (failed " runs[n] " times)\n"
        }
        if (flaky == "" && failed == "") { print "No test needed a second attempt."; exit }
        if (flaky != "") printf "Tests that failed and then passed on a retry (flaky):\n%s", flaky
        if (failed != "") printf "Tests that failed every attempt:\n%s", failed
    }' "$log"
