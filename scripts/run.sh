#!/usr/bin/env bash
# Installs what Larkspan needs, builds it and starts it on the current display. Without a
# display it starts a private virtual display (Xvfb with openbox and a tray host) first.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLARKSPAN_TESTS=OFF
cmake --build "$build"

if [ -z "${DISPLAY:-}" ]; then
    run=$(mktemp -d /tmp/larkspan-display.XXXXXX)
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$run/display" >"$run/xvfb.log" 2>&1 &
    xvfb=$!
    trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$run"' EXIT
    trap 'exit 130' INT TERM HUP
    for _ in $(seq 1 200); do [ -s "$run/display" ] && break; sleep 0.05; done
    export DISPLAY=":$(head -n1 "$run/display")"
    echo "No display found: Larkspan runs on a private virtual display $DISPLAY (Xvfb, pid $xvfb)."
    # Suggest a screen grabber that is really installed.
    if command -v import >/dev/null 2>&1; then
        echo "Take a look with: import -display $DISPLAY -window root screen.png"
    elif command -v xwd >/dev/null 2>&1; then
        echo "Take a look with: xwd -display $DISPLAY -root -out screen.xwd"
    else
        echo "To take a look, install x11-apps (sudo apt-get install x11-apps), then: xwd -display $DISPLAY -root -out screen.xwd"
    fi
    openbox --sm-disable >/dev/null 2>&1 &
    sleep 0.5
    trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 &
    "$build/bin/larkspan" &
    wait $!
else
    exec "$build/bin/larkspan"
fi
