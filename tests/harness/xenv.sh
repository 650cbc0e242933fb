#!/usr/bin/env bash
# Runs one command inside a private X session: Xvfb on a free display, openbox, a tray host
# (trayer), its own HOME, XDG folders and TMPDIR (runtime and temporary folders 0700). Stops
# everything it started.
#   tests/harness/xenv.sh COMMAND [ARGS...]
# XENV_KEEP=1 keeps the session's folder (logs, screenshots) after the run.
# XENV_SCREEN=3840x2160x24 sets the size of the screen (1920x1080x24 by default).
# XENV_MONITORS="1920x1080+0+0 1280x800+1920+140" splits that screen into RandR monitors, which
# Qt and the window manager take for separate screens, in this order (the first is primary).
set -u

for tool in Xvfb openbox trayer; do
    command -v "$tool" >/dev/null || { echo "xenv: $tool is missing (run scripts/install-deps.sh)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/larkspan-xenv.XXXXXX)
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$work/run"
# A temporary folder of its own: every Larkspan launch sweeps update leftovers from its temporary
# folder, and in a shared /tmp it would take those of a Larkspan updating in another session.
export TMPDIR="$work/tmp"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR" "$TMPDIR"
unset WAYLAND_DISPLAY SESSION_MANAGER DBUS_SESSION_BUS_ADDRESS
export XDG_SESSION_TYPE=x11 QT_QPA_PLATFORM=xcb LARKSPAN_TEST_KEEP_HOME=1
export XENV_DIR="$work"

pids=()
cleanup() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
    sleep 0.2
    for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
    wait 2>/dev/null
    if [ "${XENV_KEEP:-0}" = 1 ]; then echo "xenv: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Xvfb picks a free display itself and reports it once it accepts connections.
Xvfb -displayfd 3 -screen 0 "${XENV_SCREEN:-1920x1080x24}" -nolisten tcp -noreset +extension XTEST +extension RANDR \
    3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do
    [ -s "$work/display" ] && break
    sleep 0.05
done
[ -s "$work/display" ] || { echo "xenv: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 2; }
export DISPLAY=":$(head -n1 "$work/display")"

if [ -n "${XENV_MONITORS:-}" ]; then
    command -v xrandr >/dev/null || { echo "xenv: xrandr is missing (run scripts/install-deps.sh)" >&2; exit 2; }
    output=$(xrandr --query | awk '$2 == "connected" { print $1; exit }')
    index=0
    for monitor in $XENV_MONITORS; do
        size=${monitor%%+*}
        offset=${monitor#"$size"}
        # Sizes in millimetres at 96 dpi, so that Qt's logical dpi stays 96.
        width=${size%x*} height=${size#*x}
        geometry="$width/$((width * 254 / 960))x$height/$((height * 254 / 960))$offset"
        if [ "$index" = 0 ]; then owner=$output; else owner=none; fi
        xrandr --setmonitor "xenv-$index" "$geometry" "$owner" >>"$work/xvfb.log" 2>&1 ||
            { echo "xenv: monitor $monitor was refused" >&2; exit 2; }
        index=$((index + 1))
    done
fi

# A session bus of its own, as a desktop session has. Without one, libdbus starts a bus on demand
# by forking from whichever thread first asks, and that child can hang holding Larkspan's files.
dbus-daemon --session --fork --nopidfile --address="unix:path=$XDG_RUNTIME_DIR/bus" \
    --print-pid=4 4>"$work/dbus.pid" >"$work/dbus.log" 2>&1 ||
    { echo "xenv: the session bus did not start" >&2; cat "$work/dbus.log" >&2; exit 2; }
pids+=("$(head -n1 "$work/dbus.pid")")
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"

openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
done

trayer --edge top --align right --widthtype request --height 24 --SetDockType true >"$work/trayer.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
    xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
done

"$@"
exit $?
