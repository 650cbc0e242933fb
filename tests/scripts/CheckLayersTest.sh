#!/usr/bin/env bash
# The layering check run on a small tree of its own: every form of an include the compiler takes
# is caught, and what the layering allows passes.
set -uo pipefail
check=${1:?usage: CheckLayersTest.sh <path of check-layers.sh>}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

# Platform <- Shared <- UI: Shared links Platform only.
mkdir -p "$root/scripts" "$root/src/Platform/X11" "$root/src/Shared" "$root/src/UI"
cp "$check" "$root/scripts/check-layers.sh"
printf 'add_subdirectory(Platform)\nadd_subdirectory(Shared)\nadd_subdirectory(UI)\n' > "$root/src/CMakeLists.txt"
echo 'larkspan_library(platform SOURCES Log.cpp)' > "$root/src/Platform/CMakeLists.txt"
echo 'larkspan_library(shared SOURCES Other.cpp DEPS larkspan_platform)' > "$root/src/Shared/CMakeLists.txt"
echo 'larkspan_library(ui SOURCES HistoryView.cpp DEPS larkspan_shared larkspan_platform)' > "$root/src/UI/CMakeLists.txt"
touch "$root/src/Platform/Log.h" "$root/src/Platform/X11/Connection.h" "$root/src/Shared/Other.h" \
      "$root/src/UI/HistoryView.h"

failures=0
# Runs the check with one line in src/Shared/Probe.cpp; expects "fails" or "passes".
try() {
    local expected=$1 line=$2
    printf '#include "Shared/Other.h"\n%s\nint probe();\n' "$line" > "$root/src/Shared/Probe.cpp"
    local output status=0
    output=$("$root/scripts/check-layers.sh" 2>&1) || status=$?
    local got=passes
    [ "$status" -ne 0 ] && got=fails
    if [ "$got" != "$expected" ]; then
        printf 'FAIL: %s: the check %s, expected it to %s\n%s\n' "$line" "$got" "${expected%s}" "$output"
        failures=$((failures + 1))
    else
        printf 'ok: %s: %s\n' "$expected" "$line"
    fi
}

try fails '#include "UI/HistoryView.h"'
try fails '#include <UI/HistoryView.h>'
try fails '#include "../UI/HistoryView.h"'
try fails '#include "./../UI/HistoryView.h"'
try fails '#include "../Shared/../UI/HistoryView.h"'
try fails '# include "UI/HistoryView.h"'
try fails '#  include <UI/HistoryView.h>'
try fails '    #include "UI/HistoryView.h"'
try fails "$(printf '\t#include "UI/HistoryView.h"')"
try fails "$(printf '#\tinclude<UI/HistoryView.h>')"
try fails '#include <xcb/xcb.h>'
try fails '  # include "xcb/xcb.h"'
try fails '#include "../Platform/X11/../../UI/HistoryView.h"'

try passes '#include "Platform/Log.h"'
try passes '#include <Platform/Log.h>'
try passes '#include "../Platform/Log.h"'
try passes '#include "Other.h"'
try passes '#include "../Shared/Other.h"'
try passes '// #include "UI/HistoryView.h"'
try passes 'const char* text = "#include \"UI/HistoryView.h\"";'
try passes '#include <QString>'

# The folder Platform/X11 may include XCB in any of the forms.
printf '  # include <xcb/xcb.h>\n' > "$root/src/Platform/X11/Connection.cpp"
try passes '#include "Platform/X11/Connection.h"'

[ "$failures" -eq 0 ] || { echo "$failures case(s) wrong"; exit 1; }
echo "every include form is checked"
