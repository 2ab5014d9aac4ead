#!/usr/bin/env bash
# The real program on a Wayland session: a headless Wayland compositor (weston) runs beside the
# private X server, WAYLAND_DISPLAY names it and DISPLAY the X server, as XWayland's does on a
# Wayland desktop. The program keeps to X11 there: it places and shows its window as on an X11
# session and says on standard error what holds on Wayland. Without any X display it ends with
# one line saying that it needs one.
#   e2e_wayland_test.sh ORVELLE   (under tests/support/with-display.sh)
set -euo pipefail
orvelle=$1
log=$(mktemp)
compositor_log=$(mktemp)
fail() {
  echo "FAIL: $*"
  echo "--- program output"; cat "$log"
  echo "--- compositor output"; cat "$compositor_log"
  exit 1
}

source "$(dirname "$0")/../support/wait_for.sh"

socket=orvelle-wayland-test
weston --backend=headless-backend.so --socket="$socket" --idle-time=0 >"$compositor_log" 2>&1 &
compositor=$!
trap 'kill ${pid:-} $compositor 2>/dev/null || true; rm -f "$log" "$compositor_log"' EXIT
wait_for test -S "$XDG_RUNTIME_DIR/$socket" || fail "the Wayland compositor did not start"
export WAYLAND_DISPLAY=$socket XDG_SESSION_TYPE=wayland

# No X display at all, or GTK told to use Wayland only: one line that says what is missing, and
# the start-up failure's exit code.
for without in "-u DISPLAY" "GDK_BACKEND=wayland"; do
  code=0
  # shellcheck disable=SC2086 # each case is an env argument or two
  env $without ORVELLE_DEMO=1 timeout 120 "$orvelle" >"$log" 2>&1 || code=$?
  [[ $code == 101 ]] || fail "with env $without the program ended with $code, not 101"
  [[ $(wc -l <"$log") == 1 ]] || fail "with env $without the program wrote more than one line"
  grep -q 'needs an X11 display (or XWayland' "$log" \
    || fail "with env $without the program did not say that it needs an X11 display"
done

# With the X display beside the compositor: shown on the whole screen like on X11.
ORVELLE_DEMO=1 "$orvelle" >"$log" 2>&1 &
pid=$!
shown() { xdotool search --onlyvisible --name '^Orvelle$'; }
wait_for shown || fail "the wallpaper never showed on the X display"
window=$(shown | sed -n 1p)
placed() {
  local geometry
  geometry=$(xdotool getwindowgeometry "$window")
  grep -q 'Position: 0,0 ' <<<"$geometry" && grep -q 'Geometry: 1920x1080' <<<"$geometry"
}
wait_for placed || fail "the wallpaper was not placed over the screen: $(xdotool getwindowgeometry "$window")"
kill -0 $pid || fail "the program ended"
[[ $(grep -c 'Wayland session' "$log") == 1 ]] || fail "no single line about the Wayland session"
grep 'Wayland session' "$log" | grep -q 'X11' || fail "the Wayland line does not say what holds there"
echo "PASS"
