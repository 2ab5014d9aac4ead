#!/usr/bin/env bash
# Runs a command under a private X server (Xvfb, 1920x1080) with the openbox window manager and
# a private D-Bus session bus, with fresh XDG folders, and tears them all down afterwards.
set -euo pipefail
work=$(mktemp -d)
cleanup() {
  [[ -n "${wm_pid:-}" ]] && kill "$wm_pid" 2>/dev/null || true
  [[ -n "${x_pid:-}" ]] && kill "$x_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# -displayfd picks a free display number and reports it once the server is ready; -noreset keeps
# the server from resetting whenever its last client leaves (without a window manager, between
# two tests), when a client connecting at that moment would be refused.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
x_pid=$!
read -r -t 30 display_number <"$work/display"
export DISPLAY=":$display_number"
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" XDG_CACHE_HOME="$work/cache"
export XDG_DATA_HOME="$work/data" TMPDIR="$work/tmp"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"
if [[ "${ORVELLE_NO_WM:-}" == "" ]]; then
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  wm_pid=$!
fi
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
dbus-run-session -- "$@"
