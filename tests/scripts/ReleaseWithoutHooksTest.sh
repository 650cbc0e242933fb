#!/usr/bin/env bash
# A build without test hooks does not read them: the objects compiled without the option name
# none of the hooks' variables, while the same sources compiled with it do (so the search works).
#   ReleaseWithoutHooksTest.sh "HOOK_A;HOOK_B" "hooked objects or archives" "objects without hooks"
set -uo pipefail
IFS=';' read -r -a names <<<"${1:?hook names}"
IFS=';' read -r -a hooked <<<"${2:?objects built with the hooks}"
IFS=';' read -r -a plain <<<"${3:?objects built without them}"
failures=0
for name in "${names[@]}"; do
    if ! grep -qa -- "$name" "${hooked[@]}"; then
        echo "FAIL: $name is not found even where the hooks are built in"
        failures=$((failures + 1))
    fi
    if grep -la -- "$name" "${plain[@]}"; then
        echo "FAIL: a build without test hooks still names $name"
        failures=$((failures + 1))
    else
        echo "ok: $name is absent without test hooks"
    fi
done
exit $((failures > 0))
