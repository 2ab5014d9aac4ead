#!/usr/bin/env bash
# The real program in demo mode on a private X server with a window manager: the wallpaper is
# shown on the desktop with a bundled cover over a moving background, as a user sees it.
#   e2e_demo_test.sh ORVELLE X_ROOT_SNAPSHOT [SCREENSHOT.ppm]   (under tests/support/with-display.sh)
set -euo pipefail
orvelle=$1
snapshot=$2
keep=${3:-}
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
