#!/usr/bin/env bash
# The real program on a private X server: the first start on clean folders from the build folder
# (not registered at login) and installed elsewhere (registered), a second start (also one
# without a display), the window destroyed from another X client, and the one line that says no
# tray runs.
#   e2e_shell_test.sh ORVELLE X_DESTROY_WINDOW   (run under tests/support/with-display.sh)
set -euo pipefail
orvelle=$1
destroy_window=$2
log=$(mktemp)
fail() { echo "FAIL: $*"; echo "--- program output"; cat "$log"; exit 1; }

source "$(dirname "$0")/../support/wait_for.sh"

settings="$XDG_CONFIG_HOME/com.getorvelle.app/settings.json"
entry="$XDG_CONFIG_HOME/autostart/Orvelle.desktop"

# Run from the build folder: a first start all the same, but it does not register itself to start
# at login (the dialog comes after that choice).
env -u ORVELLE_DEMO "$orvelle" >"$log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; rm -f "$log"' EXIT
wait_for xdotool search --name '^Orvelle is ready$' || fail "no first-run dialog from the build folder"
wait_for test -f "$settings" || fail "no settings file"
[[ ! -e "$entry" ]] || fail "a run from the build folder registered itself at login"
kill $pid
wait $pid || true
dialog_gone() { ! xdotool search --name '^Orvelle is ready$'; }
wait_for dialog_gone || fail "the dialog of the ended program stayed"
rm -f "$settings"

# The same program installed elsewhere registers itself on its first start.
installed="$TMPDIR/installed/orvelle"
mkdir -p "$(dirname "$installed")"
cp "$orvelle" "$installed"
orvelle=$installed
env -u ORVELLE_DEMO "$orvelle" >"$log" 2>&1 &
pid=$!

wait_for xdotool search --name '^Orvelle is ready$' || fail "no first-run dialog"
wait_for test -f "$settings" || fail "no settings file"
[[ $(stat -c %s "$settings") == 325 ]] || fail "settings file is not the 325-byte default"
[[ -f "$entry" ]] || fail "no autostart entry"
grep -qx "Exec=$(realpath "$orvelle")" "$entry" || grep -q "Exec=\"$(realpath "$orvelle")\"" "$entry" \
  || fail "autostart entry does not start this executable"

# A second start hands over and ends with 0; the first one keeps running.
timeout 120 "$orvelle" --some argument >/dev/null 2>&1 || fail "second start did not exit 0"
timeout 120 env -u DISPLAY -u WAYLAND_DISPLAY "$orvelle" --no-display >/dev/null 2>&1 \
  || fail "second start without a display did not exit 0"
kill -0 $pid || fail "first instance ended"

# The wallpaper window is hidden, so search unmapped windows too.
main_window() { xdotool search --all --name '^Orvelle$' | sed -n 1p; }
wait_for main_window || fail "no window named Orvelle"
window=$(main_window)
"$destroy_window" "$window"
wait_for grep -q 'window was destroyed (Explorer restarted?); recreated it' "$log" \
  || fail "the window was not recreated"
wait_for main_window || fail "no window after the re-creation"
[[ $(main_window) != "$window" ]] || fail "the same window is still there"
kill -0 $pid || fail "the program ended when its window was destroyed"

# No tray of either kind runs here (no StatusNotifierWatcher, no XEmbed tray): said once.
tray_lines=$(grep -c '^\[tray\]' "$log" || true)
[[ $tray_lines == 1 ]] || fail "$tray_lines [tray] lines instead of one"
grep -qx '\[tray\] no system tray: neither a StatusNotifierItem host nor an XEmbed tray runs; the icon shows once one starts' "$log" \
  || fail "the [tray] line does not say that no tray runs"
echo "PASS"
