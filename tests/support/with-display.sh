#!/usr/bin/env bash
# Runs a command under a private X server (Xvfb, 1920x1080) with the openbox window manager and
# a private D-Bus session bus, with fresh XDG folders, and tears them all down afterwards.
# ORVELLE_NO_WM=1 runs no window manager; ORVELLE_TEST_WM names another one to run instead of
# openbox (i3 with its default configuration and i3bar, fluxbox, icewm, marco, kwin: kwin_x11,
# xfwm4), started inside the session bus and waited for until it names itself on the root window.
set -euo pipefail
work=$(mktemp -d)
cleanup() {
  [[ -n "${wm_pid:-}" ]] && kill "$wm_pid" 2>/dev/null || true
  [[ -n "${x_pid:-}" ]] && kill "$x_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Started by the copy of this script that runs inside the session bus (below).
if [[ "${1:-}" == "--inside-session" ]]; then
  shift
  work="$1"
  shift
  trap - EXIT
  # Their own settings folders (fluxbox and IceWM write theirs in the home folder).
  mkdir -p "$work/home"
  case "$ORVELLE_TEST_WM" in
  i3)
    # Debian's default configuration (its bar, with the tray), without the first-run wizard.
    grep -v 'i3-config-wizard' /etc/i3/config >"$work/i3.config"
    HOME="$work/home" i3 -c "$work/i3.config" >"$work/wm.log" 2>&1 &
    ;;
  fluxbox) HOME="$work/home" fluxbox >"$work/wm.log" 2>&1 & ;;
  icewm) HOME="$work/home" icewm >"$work/wm.log" 2>&1 & ;;
  marco) HOME="$work/home" marco --no-composite >"$work/wm.log" 2>&1 & ;;
  kwin) HOME="$work/home" kwin_x11 >"$work/wm.log" 2>&1 & ;;
  # Xfce's, with its compositor (on by default).
  xfwm4) HOME="$work/home" xfwm4 >"$work/wm.log" 2>&1 & ;;
  *)
    echo "with-display.sh: no such test window manager: $ORVELLE_TEST_WM" >&2
    exit 2
    ;;
  esac
  wm_pid=$!
  # Ready once it names itself on the root (its check window names itself too).
  # shellcheck source=tests/support/wait_for.sh
  source "$(dirname "$0")/wait_for.sh"
  wm_named() {
    local check
    check=$(xprop -root -notype _NET_SUPPORTING_WM_CHECK | grep -o '0x[0-9a-f]*')
    xprop -id "$check" -notype _NET_SUPPORTING_WM_CHECK | grep "$check" >/dev/null
  }
  if ! wait_limit=120 wait_for wm_named; then
    echo "with-display.sh: $ORVELLE_TEST_WM did not start:" >&2
    cat "$work/wm.log" >&2
    kill "$wm_pid" 2>/dev/null || true
    exit 2
  fi
  status=0
  "$@" || status=$?
  kill "$wm_pid" 2>/dev/null || true
  exit "$status"
fi
# -displayfd picks a free display number and reports it once the server is ready; -noreset keeps
# the server from resetting whenever its last client leaves (without a window manager, between
# two tests), when a client connecting at that moment would be refused.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
x_pid=$!
# A loaded machine takes tens of seconds to start the server; the limit only guards against one
# that never starts.
if ! read -r -t 120 display_number <"$work/display"; then
  echo "with-display.sh: Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 2
fi
export DISPLAY=":$display_number"
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" XDG_CACHE_HOME="$work/cache"
export XDG_DATA_HOME="$work/data" TMPDIR="$work/tmp"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
# Where gvfs is installed, GIO would start its daemon on the private bus, and the daemon's FUSE
# mount under the runtime folder: one started as the bus goes stays mounted, the folder cannot be
# removed, and its output keeps the caller's pipe open. GIO's local files are all the tests use.
export GIO_USE_VFS=local GVFS_DISABLE_FUSE=1
if [[ -n "${ORVELLE_TEST_WM:-}" ]]; then
  dbus-run-session -- "$0" --inside-session "$work" "$@"
  exit
fi
if [[ "${ORVELLE_NO_WM:-}" == "" ]]; then
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  wm_pid=$!
  # The command starts once the window manager has taken the screen: on a busy machine one still
  # starting would find the command's first windows already mapped, and miss their requests.
  wm_runs() { xprop -root -notype _NET_SUPPORTING_WM_CHECK | grep 'window id' >/dev/null; }
  source "$(dirname "$0")/wait_for.sh"
  wait_limit=120 wait_for wm_runs || { echo "openbox did not start:"; cat "$work/openbox.log"; exit 1; }
fi
dbus-run-session -- "$@"
