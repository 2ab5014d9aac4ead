#!/usr/bin/env bash
# Installs the program for one user with `cmake --install`, then updates it as a user does (with
# the temporary folder mounted noexec): the installed program is offered a build signed with
# minisign and served by a loopback HTTPS host, and "Install & Restart" is pressed in its dialog.
# One install and one host serve every case, each a start of the installed program:
# - a signed download that cannot start (a missing library): "Update failed", the old program
#   keeps running, nothing changed; the start before swept the leftovers of killed updates;
# - an older signed release announced as newer: refused, "Update failed", nothing changed;
# - a full disk beside the program during the replacement: the old program ends, the restarted
#   one shows "Update failed", the installed file is unchanged and nothing is left;
# - a ZIP that lists a library before bin/orvelle: the installed file becomes the offered
#   program byte for byte, a program runs from it, the old one has ended with 0, no download is
#   left;
# - `--update` with a relative or non-program target leaves it alone.
#   e2e_update_test.sh BUILD_DIR UPDATE_PROGRAM SUPPORT_DIR MISSING_LIBRARY_PROGRAM
#   (run under tests/support/with-display.sh)
# UPDATE_PROGRAM is the program built to take its update host from the environment;
# MISSING_LIBRARY_PROGRAM a version 0.2.0 program that needs a library nowhere to be found.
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
missing_library=$4
# Beside the temporary folder, not in it: the home folder must hold programs that run.
work=$(mktemp -d -p "$(dirname "$TMPDIR")")
log="$work/program.log"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -n "${new_pid:-}" ]] && kill "$new_pid" 2>/dev/null || true
  umount "$HOME/.local/bin" 2>/dev/null || true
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
  # find reads the links itself: one process however many others run.
  for exe in $(find /proc/[0-9]*/exe -maxdepth 0 -lname "$installed" 2>/dev/null); do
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
bin="$prefix/bin"

# ---- The update host, a signing key and the builds it offers.
"$support/make-test-ca.sh" "$work"
mkdir -p "$work/routes"
python3 "$support/update_server.py" "$work/server.pem" "$work/server.key" "$work/routes" \
  >"$work/server.out" 2>&1 &
pids+=($!)
wait_for grep -q '^port ' "$work/server.out" || fail "the update host did not start"
port=$(sed -n 's/^port //p' "$work/server.out")
minisign -G -W -p "$work/update.pub" -s "$work/update.key" >/dev/null
platform="linux-$(uname -m)"

# The next release: the same program, its version note rewritten to 0.2.0 (the note's size is
# fixed, so it is rewritten in place).
python3 -c 'import struct, sys; v = b"0.2.0"; sys.stdout.buffer.write(struct.pack("=III", 8, 32, 1) + b"Orvelle\0" + v + bytes(32 - len(v)))' \
  >"$work/note-0.2.0"
offered="$work/orvelle-0.2.0"
objcopy --update-section .note.orvelle.version="$work/note-0.2.0" "$update_program" "$offered"
printf 'the offered build' >>"$offered"  # an ELF file still runs with bytes after its end
[[ $(readelf -p .note.orvelle.version "$offered") == *0.2.0* ]] || fail "the note was not rewritten"

# offer FILE [TRUSTED_COMMENT]: the feed announces version 0.2.0, downloaded from FILE, signed
# with the comment (minisign's default comment, without a version, when none is given).
offer() {
  local comment=()
  [[ -n "${2:-}" ]] && comment=(-t "$2")
  rm -f "$1.minisig"
  minisign -S -s "$work/update.key" -m "$1" -x "$1.minisig" "${comment[@]}" >/dev/null
  printf '{"version":"0.2.0","pub_date":"2024-05-01T12:00:00Z","platforms":{"%s":{"url":"https://127.0.0.1:%s/download/offered","signature":"%s"}}}' \
    "$platform" "$port" "$(base64 -w0 "$1.minisig")" >"$work/feed.json"
  # A route file is named after its path, "/" as "_", with ".json" added (update_server.py).
  printf '{"body_file":"%s"}' "$work/feed.json" >"$work/routes/updates_latest.json.json"
  printf '{"body_file":"%s"}' "$1" >"$work/routes/download_offered.json"
}

# The installed program, started as at login, offered the update by its first check. Its id in
# old_pid.
start_offered() {
  ORVELLE_TEST_UPDATE_FEED="https://127.0.0.1:$port/updates/latest.json" \
    ORVELLE_TEST_UPDATE_PUBKEY=$(base64 -w0 "$work/update.pub") \
    ORVELLE_TEST_UPDATE_CA="$work/ca.pem" ORVELLE_TEST_FIRST_CHECK_MS=0 \
    "$installed" >"$log" 2>&1 &
  old_pid=$!
  pids+=($old_pid)
  wait_for xdotool search --name '^Update available$' || fail "the update was never offered"
}
# "Install & Restart" pressed.
install_now() {
  local dialog
  dialog=$(xdotool search --name '^Update available$' | sed -n 1p)
  # "Install & Restart" is the dialog's default button: Return presses it.
  xdotool windowactivate --sync "$dialog" key --clearmodifiers Return
}
ended() { test ! -e "/proc/$1" -o "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z; }
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  wait_for ended "$1" || fail "program $1 did not end"
}
downloads_left() { find "$bin" "$TMPDIR" "$XDG_CACHE_HOME" -name '.orvelle-update-*' "$@"; }
# The old program has ended with 0, handing over.
old_program_hands_over() {
  wait_for ended "$old_pid" || fail "$1: the old program did not end"
  local code=0
  wait "$old_pid" || code=$?
  [[ $code == 0 ]] || fail "$1: the old program ended with $code"
}
# The update failed, and the old program says so and runs on with its file unchanged.
expect_failed_and_running() {
  wait_for xdotool search --name '^Update failed$' || fail "$1: no \"Update failed\" dialog"
  kill -0 "$old_pid" 2>/dev/null && ! ended "$old_pid" || fail "$1: the old program ended"
  cmp -s "$installed" "$update_program" || fail "$1: the installed file changed"
  [[ -z $(downloads_left) ]] || fail "$1: a download was left: $(downloads_left)"
  stop "$old_pid"
}

# ---- A signed download that cannot start: the old program keeps running and says so. The start
# sweeps what killed updates left, but not what a running one holds.
mkdir -p "$bin/.orvelle-update-Aa11Bb" "$XDG_CACHE_HOME/.orvelle-update-Cc22Dd"
cp "$offered" "$bin/.orvelle-update-Aa11Bb/orvelle"
cp "$offered" "$XDG_CACHE_HOME/.orvelle-update-Cc22Dd/orvelle"
dead=$(sh -c 'echo $$')
cp "$offered" "$bin/.orvelle.$dead-0"
chmod 755 "$bin/.orvelle.$dead-0"
mkdir "$bin/.orvelle-update-Ee33Ff"
cp "$(command -v sleep)" "$bin/.orvelle-update-Ee33Ff/orvelle"
"$bin/.orvelle-update-Ee33Ff/orvelle" 600 &
held=$!
pids+=($held)
offer "$missing_library" "version:0.2.0"
start_offered
[[ $(find "$bin" "$XDG_CACHE_HOME" -name '.orvelle*') == "$bin/.orvelle-update-Ee33Ff" ]] \
  || fail "the start did not sweep the leftovers: $(find "$bin" "$XDG_CACHE_HOME" -name '.orvelle*')"
[[ -x "$bin/.orvelle-update-Ee33Ff/orvelle" ]] || fail "the start swept a running update's folder"
kill "$held"
wait "$held" 2>/dev/null || true
rm -r "$bin/.orvelle-update-Ee33Ff"
install_now
expect_failed_and_running "a download that cannot start"

# ---- An older signed release (this very build, 0.1.0 by its note) announced as 0.2.0, signed
# with minisign's default comment, which names no version.
cp "$update_program" "$work/orvelle-0.1.0"
offer "$work/orvelle-0.1.0"
start_offered
install_now
expect_failed_and_running "an older release announced as newer"

# ---- The ZIP offered below: a library listed before the program.
mkdir -p "$work/zip"
# awk reads all of ldd's lines: one that stopped early would end ldd with SIGPIPE, which
# pipefail turns into a failed script.
library=$(ldd "$update_program" | awk '$3 ~ /^\// && !found++ {print $3}')
python3 - "$work/orvelle-0.2.0.zip" "$library" "$offered" <<'PYTHON'
import sys, zipfile
archive, library, program = sys.argv[1:4]
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as out:
    out.write(library, "lib/libz.so.1")
    out.write(program, "bin/orvelle")
PYTHON
offer "$work/orvelle-0.2.0.zip" "version:0.2.0"

# ---- A full disk beside the program while the new one replaces it: the download goes to the
# cache instead, the old program ends, and the program restarted from the unchanged file says
# why the update failed.
cp "$installed" "$work/installed-copy"
mount -t tmpfs -o "size=$(( $(stat -c %s "$installed") + 262144 )),mode=755" tmpfs "$bin"
cp "$work/installed-copy" "$installed"
start_offered
install_now
old_program_hands_over "full disk"
wait_for running_from_installed "$old_pid" || fail "full disk: no program runs from $installed"
wait_for xdotool search --name '^Update failed$' || fail "full disk: the restarted program said nothing"
cmp -s "$installed" "$update_program" || fail "full disk: the installed file changed"
[[ $(find "$bin" -mindepth 1) == "$installed" ]] || fail "full disk: left beside the program: $(find "$bin")"
[[ -z $(downloads_left) ]] || fail "full disk: a download was left: $(downloads_left)"
grep -q "No space left on device" "$log" || fail "full disk: the reason was not the full disk"
stop "$new_pid"
new_pid=""
umount "$bin" || umount --lazy "$bin"

# ---- The ZIP installs its program: the old program ends, the new one takes its place and runs
# from it.
start_offered
install_now
old_program_hands_over "the ZIP"
wait_for cmp -s "$installed" "$offered" || fail "the installed file is not the offered program"
wait_for running_from_installed "$old_pid" || fail "no program runs from $installed"
[[ $(tr '\0' ' ' <"/proc/$new_pid/cmdline") == "$installed " ]] \
  || fail "the new program was not started as at login: $(tr '\0' ' ' <"/proc/$new_pid/cmdline")"
[[ -z $(downloads_left) ]] || fail "a download was left: $(downloads_left)"
[[ $(stat -c %a "$installed") == 755 ]] || fail "the program lost its mode"
login_entry="$XDG_CONFIG_HOME/autostart/Orvelle.desktop"
grep -qx "Exec=\"$installed\"" "$login_entry" || fail "the login entry does not start $installed"

# ---- `--update` replaces only an installed program named by its absolute path. A copy of a
# download, run with a hand-over socket as the old program gives it, refuses a relative path and
# a file that is not a program, and says so on the socket.
# (Not beside the program: the new program's start sweeps download folders there.)
mkdir "$work/.orvelle-update-zzzzzz"
cp "$offered" "$work/.orvelle-update-zzzzzz/orvelle"
printf 'notes\n' >"$bin/notes.txt"
for target in notes.txt "$bin/notes.txt"; do
  answer=$(cd "$bin" && timeout 60 python3 - "$work/.orvelle-update-zzzzzz/orvelle" "$target" <<'PYTHON'
import fcntl, os, socket, subprocess, sys
# The program's end of the socket as its descriptor 3, as the old program gives it.
left, right = socket.socketpair()
ours = fcntl.fcntl(left.fileno(), fcntl.F_DUPFD_CLOEXEC, 10)
theirs = fcntl.fcntl(right.fileno(), fcntl.F_DUPFD_CLOEXEC, 10)
left.close()
right.close()
os.dup2(theirs, 3)
os.close(theirs)
subprocess.run([sys.argv[1], "--update", sys.argv[2]], pass_fds=(3,), stderr=subprocess.DEVNULL)
os.close(3)
print(os.read(ours, 4096).decode().strip())
PYTHON
  ) || fail "--update $target: the hand-over could not be played"
  [[ $answer == "refused: "* ]] || fail "--update $target was not refused: $answer"
  [[ $(cat "$bin/notes.txt") == notes ]] || fail "--update $target: the program wrote itself over it"
done
[[ $answer == *"can't be updated: it is not a program (not an ELF file)" ]] \
  || fail "--update of a text file gave: $answer"
rm -r "$work/.orvelle-update-zzzzzz" "$bin/notes.txt"
# The installed program given --update starts as usual (here it hands over to the running
# instance and ends) and leaves the file alone.
printf 'notes\n' >"$work/notes.txt"
code=0
timeout 60 "$installed" --update "$work/notes.txt" >>"$log" 2>&1 || code=$?
[[ $code == 0 ]] || fail "a start with --update and another file ended with $code"
[[ $(cat "$work/notes.txt") == notes ]] || fail "the program wrote itself over another file"
kill -0 "$new_pid" 2>/dev/null || fail "the running program ended"
echo "PASS"
