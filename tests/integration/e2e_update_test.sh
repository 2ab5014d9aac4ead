#!/usr/bin/env bash
# Installs the program for one user with `cmake --install`, then updates it as a user does (with
# the temporary folder mounted noexec): the
# installed program is offered a newer build, signed with minisign and served by a loopback
# HTTPS host; "Install & Restart" is pressed in its dialog. Afterwards the installed file is
# the offered one byte for byte, a program runs from it, the old one has ended with 0 and no
# download is left.
#   e2e_update_test.sh BUILD_DIR UPDATE_PROGRAM SUPPORT_DIR   (run under tests/support/with-display.sh)
# UPDATE_PROGRAM is the program built to take its update host from the environment.
set -euo pipefail
# In a mount namespace of its own, where the temporary folder becomes a noexec mount (a common
# hardening), which must not keep the update from running.
if [[ -z "${ORVELLE_E2E_PRIVATE_MOUNTS:-}" ]]; then
  if [[ $(id -u) == 0 ]]; then namespace=(unshare --mount); else namespace=(unshare --mount --map-root-user); fi
  exec env ORVELLE_E2E_PRIVATE_MOUNTS=1 "${namespace[@]}" "$0" "$@"
fi
mount -t tmpfs -o noexec,mode=700 tmpfs "$TMPDIR"
cp /bin/true "$TMPDIR/true"
! "$TMPDIR/true" 2>/dev/null || { echo "FAIL: the temporary folder is not noexec"; exit 1; }
rm "$TMPDIR/true"

build=$1
update_program=$2
support=$3
# Beside the temporary folder, not in it: the home folder must hold programs that run.
work=$(mktemp -d -p "$(dirname "$TMPDIR")")
log="$work/program.log"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -n "${new_pid:-}" ]] && kill "$new_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- program output"; cat "$log" 2>/dev/null || true; exit 1; }

wait_limit=60
source "$(dirname "$0")/../support/wait_for.sh"

export HOME="$work/home"
mkdir -p "$HOME"
prefix="$HOME/.local"
installed="$prefix/bin/orvelle"

# ---- The install for one user.
cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install failed"
[[ -x "$installed" ]] || fail "no program in $prefix/bin"
entry="$prefix/share/applications/com.getorvelle.app.desktop"
[[ -f "$entry" ]] || fail "no menu entry"
grep -qx "Exec=\"$installed\"" "$entry" || fail "the menu entry does not start $installed"
grep -qx "Icon=com.getorvelle.app" "$entry" || fail "the menu entry names no icon"
[[ -f "$prefix/share/icons/hicolor/32x32/apps/com.getorvelle.app.png" ]] || fail "no icon"
# One file: everything else it loads comes from the system, nothing from the build or the sources.
libraries=$(ldd "$installed")
! grep -q "not found" <<<"$libraries" || fail "missing libraries: $libraries"
! grep -qF "$build" <<<"$libraries" || fail "it loads libraries from the build folder"
[[ $(find "$prefix" -type f | wc -l) == 3 ]] || fail "the install is more than program, entry and icon"

# The program running from the installed file, other than $1 (its id in new_pid).
running_from_installed() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    [[ $(readlink "$exe" 2>/dev/null) == "$installed" ]] || continue
    new_pid=${exe#/proc/}
    new_pid=${new_pid%/exe}
    [[ $new_pid != "${1:-}" ]] && return 0
  done
  return 1
}

# Started as installed, it opens nothing of the build or the source tree: the page and the icons
# are inside it. Its first start ends with its first-run dialog on screen.
strace -f -qq -e trace=open,openat,execve -e status=successful -o "$work/opened" "$installed" \
  >"$log" 2>&1 &
traced=$!
pids+=($traced)
wait_for xdotool search --name '^Orvelle is ready$' || fail "the installed program did not start"
wait_for xdotool search --all --name '^Orvelle$' || fail "the installed program has no window"
running_from_installed || fail "strace does not show the installed program"
kill "$new_pid"
wait "$traced" || true
new_pid=""

! grep -F -e "$build" -e "$(dirname "$(dirname "$support")")" "$work/opened" \
  || fail "the installed program opened files of the build or the source tree"
grep -q "execve(\"$installed\"" "$work/opened" || fail "strace did not see the program start"

# The installed program, built to be updated from the loopback host below.
cp "$update_program" "$installed"

# ---- The update host, a signing key and the offered build.
"$support/make-test-ca.sh" "$work"
mkdir -p "$work/routes"
python3 "$support/update_server.py" "$work/server.pem" "$work/server.key" "$work/routes" \
  >"$work/server.out" 2>&1 &
pids+=($!)
wait_for grep -q '^port ' "$work/server.out" || fail "the update host did not start"
port=$(sed -n 's/^port //p' "$work/server.out")
minisign -G -W -p "$work/update.pub" -s "$work/update.key" >/dev/null
offered="$work/orvelle-0.2.0"
cp "$update_program" "$offered"
printf 'the offered build' >>"$offered"  # an ELF file still runs with bytes after its end
minisign -S -s "$work/update.key" -m "$offered" -x "$offered.minisig" -t "version:0.2.0" >/dev/null
signature=$(base64 -w0 "$offered.minisig")
platform="linux-$(uname -m)"
printf '{"version":"0.2.0","pub_date":"2024-05-01T12:00:00Z","platforms":{"%s":{"url":"https://127.0.0.1:%s/download/orvelle-0.2.0","signature":"%s"}}}' \
  "$platform" "$port" "$signature" >"$work/feed.json"
# A route file is named after its path, "/" as "_", with ".json" added (update_server.py).
printf '{"body_file":"%s"}' "$work/feed.json" >"$work/routes/updates_latest.json.json"
printf '{"body_file":"%s"}' "$offered" >"$work/routes/download_orvelle-0.2.0.json"

# ---- The installed program, started as at login, offered the update by its first check.
ORVELLE_TEST_UPDATE_FEED="https://127.0.0.1:$port/updates/latest.json" \
  ORVELLE_TEST_UPDATE_PUBKEY=$(base64 -w0 "$work/update.pub") \
  ORVELLE_TEST_UPDATE_CA="$work/ca.pem" ORVELLE_TEST_FIRST_CHECK_MS=0 \
  "$installed" >"$log" 2>&1 &
old_pid=$!
pids+=($old_pid)
wait_for xdotool search --name '^Update available$' || fail "the update was never offered"
dialog=$(xdotool search --name '^Update available$' | head -n 1)
# "Install & Restart" is the dialog's default button: Return presses it.
xdotool windowactivate --sync "$dialog" key --clearmodifiers Return

# ---- The old program ends, the new one takes its place and runs from it.
wait_for test ! -e "/proc/$old_pid" -o "$(cat /proc/$old_pid/stat 2>/dev/null | awk '{print $3}')" = Z \
  || fail "the old program did not end"
code=0
wait "$old_pid" || code=$?
[[ $code == 0 ]] || fail "the old program ended with $code"
wait_for cmp -s "$installed" "$offered" || fail "the installed file is not the offered build"
wait_for running_from_installed "$old_pid" || fail "no program runs from $installed"
[[ $(tr '\0' ' ' <"/proc/$new_pid/cmdline") == "$installed " ]] \
  || fail "the new program was not started as at login: $(tr '\0' ' ' <"/proc/$new_pid/cmdline")"
left=$(find "$prefix/bin" "$TMPDIR" "$XDG_CACHE_HOME" -name '.orvelle-update-*')
[[ -z "$left" ]] || fail "a download was left: $left"
[[ $(stat -c %a "$installed") == 755 ]] || fail "the program lost its mode"
login_entry="$XDG_CONFIG_HOME/autostart/Orvelle.desktop"
grep -qx "Exec=\"$installed\"" "$login_entry" || fail "the login entry does not start $installed"

# ---- Only a download the updater made acts on --update: the installed program given another
# file starts as usual (here it hands over to the running instance and ends) and leaves it alone.
printf 'notes\n' >"$work/notes.txt"
code=0
timeout 60 "$installed" --update "$work/notes.txt" >>"$log" 2>&1 || code=$?
[[ $code == 0 ]] || fail "a start with --update and another file ended with $code"
[[ $(cat "$work/notes.txt") == notes ]] || fail "the program wrote itself over another file"
kill -0 "$new_pid" 2>/dev/null || fail "the running program ended"
echo "PASS"
