#!/usr/bin/env bash
# The real program in demo mode on a private X server with a window manager: the wallpaper is
# shown on the desktop with a bundled cover over a moving background, as a user sees it; then
# another X client destroys the wallpaper window again and again while it draws.
#   e2e_demo_test.sh ORVELLE X_ROOT_SNAPSHOT X_DESTROY_WINDOW [SCREENSHOT.ppm]
#   (under tests/support/with-display.sh)
set -euo pipefail
orvelle=$1
snapshot=$2
destroy_window=$3
keep=${4:-}
log=$(mktemp)
fail() { echo "FAIL: $*"; echo "--- program output"; cat "$log"; exit 1; }

ORVELLE_DEMO=1 "$orvelle" >"$log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; rm -f "$log"' EXIT

# Up to 60 s for the wallpaper to show and its page to draw the cover over the background: an
# empty screen has one colour. The limit only guards against a hang.
colours() { "$snapshot" "$@" | awk '{print $2}'; }
tries=600
until xdotool search --onlyvisible --name '^Orvelle$' >/dev/null 2>&1 && (($(colours) > 2000)); do
  ((--tries > 0)) || fail "the wallpaper never showed a cover over its background"
  kill -0 $pid 2>/dev/null || fail "the program ended"
  sleep 0.1
done

# Two looks a second apart: a moving background is never the same picture twice.
first=$("$snapshot" ${keep:+"$keep"})
sleep 1
second=$("$snapshot")
echo "first: $first; a second later: $second"
[[ $first != "$second" ]] || fail "the background stood still for a second"
kill -0 $pid 2>/dev/null || fail "the program ended"

# The window destroyed from outside while its page draws, ten times over: each destruction is
# followed by a new window, shown and drawing again, and the program keeps running.
shown_window() { xdotool search --onlyvisible --name '^Orvelle$' 2>/dev/null | sed -n 1p; }
for round in $(seq 10); do
  window=$(shown_window)
  [[ -n $window ]] || fail "round $round: no wallpaper window shown"
  "$destroy_window" "$window"
  tries=600
  until next=$(shown_window) && [[ -n $next && $next != "$window" ]] && (($(colours) > 2000)); do
    ((--tries > 0)) || fail "round $round: no new wallpaper drawing after the destruction"
    kill -0 $pid 2>/dev/null || fail "round $round: the program ended"
    sleep 0.1
  done
done
kill -0 $pid 2>/dev/null || fail "the program ended"
grep -q 'X error' "$log" && fail "an X error was reported about the destroyed windows"
# GDK's and GLib's own complaints: a window destroyed from outside is expected, and the widgets
# in it are taken down while the frame clock they draw by is still there.
grep -q 'CRITICAL' "$log" && fail "a GTK critical was printed"
grep -q 'unexpectedly destroyed' "$log" && fail "GDK complained about the destroyed window"
echo "PASS"
