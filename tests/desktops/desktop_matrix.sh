#!/usr/bin/env bash
# The real program under one desktop of Debian's packages, as a new user meets it: the window
# manager with its panel (and the file manager's desktop where the desktop has one), a playing
# MPRIS player, the program, then an ordinary window. Each check is looked at on the screen or
# clicked as a user would, and reported on a line of its own; the run ends with a table of them.
#   desktop_matrix.sh DESKTOP ORVELLE DESKTOP_LOOK TEST_PLAYER
#   (under tests/support/with-display.sh with ORVELLE_NO_WM=1: the desktop brings its own window
#   manager)
# DESKTOP is one of i3, mate, fluxbox, icewm, xfce, lxde, plasma.
#   a. an ordinary window and the panel are seen over the wallpaper (pixels)
#   b. a right click on the bare desktop opens the desktop's or window manager's menu
#   c. after a click on the file manager's desktop the wallpaper is still seen, and still under
#      the ordinary window
#   d. a maximised window plus the panel pause the wallpaper
#   e. a left click on the tray icon opens the menu
#   f. standard error holds no X error and no GTK critical
set -uo pipefail
desktop=$1
orvelle=$2
look=$3
player_script=$4

work=$TMPDIR/desktop-matrix
mkdir -p "$work"
log=$work/orvelle.log
desktop_log=$work/desktop.log
: >"$log"
: >"$desktop_log"
# A fresh home as well as fresh XDG folders: window managers keep their files under ~ (fluxbox,
# IceWM), and the user's own must neither be read nor changed.
export HOME=$work/home
mkdir -p "$HOME"
# GIO's local file system only: gvfs would mount its FUSE folder in the private runtime folder,
# which then cannot be removed.
export GIO_USE_VFS=local GVFS_DISABLE_FUSE=1 GVFS_REMOTE_VOLUME_MONITOR_IGNORE=1
export NO_AT_BRIDGE=1 XDG_CURRENT_DESKTOP=
# WebKit as users run it: with-display.sh turns its compositing mode off for the other tests, and
# with it the GL probe WebKit makes as the program starts (whose GLX windows GDK destroys after
# their windows).
unset WEBKIT_DISABLE_COMPOSITING_MODE
unset ORVELLE_DEMO

started=()
start() {  # start NAME COMMAND...: a child of this run, its output in the desktop log
  echo "--- $1: ${*:2}" >>"$desktop_log"
  "${@:2}" >>"$desktop_log" 2>&1 &
  started+=($!)
}
# Every process this run starts, also those its children start and leave behind (menu-cached,
# the program's web processes), carries this mark, so that the end of the run ends them all:
# one still writing in the private folders would keep them from being removed.
export DESKTOP_MATRIX_RUN="$$-$RANDOM"
marked() {  # (the looking itself runs without the mark)
  env -u DESKTOP_MATRIX_RUN grep -lsxz "DESKTOP_MATRIX_RUN=$DESKTOP_MATRIX_RUN" /proc/[0-9]*/environ |
    env -u DESKTOP_MATRIX_RUN cut -d/ -f3
}
no_marked_left() { [[ -z $(marked) ]]; }
ended() {  # ended PID: gone, or a child of ours that has ended and is not yet waited for
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  [[ ${stat##*) } == Z* ]]
}
finish() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
  # fluxbox can deadlock in its own SIGTERM handler, which calls Xlib while the interrupted code
  # holds Xlib's lock: what has not ended by the deadline is killed outright.
  for pid in "${started[@]}"; do
    wait_until 20 ended "$pid" || kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  for pid in $(marked); do kill "$pid" 2>/dev/null; done
  wait_until 20 no_marked_left || echo "[$desktop] still running at the end: $(marked | tr '\n' ' ')"
}
trap finish EXIT

# Generous deadlines that hold on a loaded machine; they only guard against a hang.
# By the clock, not by a count of tries: on a loaded machine each look takes a while.
wait_until() {  # wait_until SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  until "${@:2}" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

declare -A result reason
checks=(a b c d e f)
# Faults still open, by desktop and check: reported as open, they do not fail the run, so that
# every other check keeps guarding what already works there.
declare -A open_fault=(
)
declare -A title=(
  [a]="an ordinary window and the panel are seen over the wallpaper"
  [b]="a right click on the bare desktop reaches the desktop or window manager"
  [c]="after a click on the file manager's desktop the wallpaper is still seen, under the window"
  [d]="a maximised window plus the panel pause the wallpaper"
  [e]="a left click on the tray icon opens the menu"
  [f]="standard error holds no X error and no GTK critical")
report() {  # report CHECK PASS|FAIL|SKIP REASON
  [[ ${result[$1]:-} == FAIL ]] && return  # the first failure of a check is its reason
  result[$1]=$2
  reason[$1]=${3:-}
  echo "[$desktop] $1. ${title[$1]}: $2${3:+ ($3)} [at $((SECONDS - started_at)) s]"
}

# --- The desktop --------------------------------------------------------------------------
# What each desktop starts, its file manager's desktop window (a click on it is check c), and
# whether its right-click menu on the bare desktop exists (i3 has none).
file_manager_desktop=""
root_menu=yes
# Readers of a pipe read all of it (grep without -q, sed -n 1p): one that stops at the first match
# can end the writer with SIGPIPE, which pipefail turns into a false answer.
bus_name() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep 'boolean true' >/dev/null
}
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK | grep 'window id' >/dev/null; }
start_desktop() {
  case $desktop in
    i3)
      # i3's default configuration (with its `bar {}`) without the line that starts the
      # configuration wizard.
      grep -v 'exec i3-config-wizard' /etc/i3/config >"$work/i3.config"
      start i3 i3 -c "$work/i3.config"
      root_menu=""
      ;;
    mate)
      start marco marco
      wait_until 60 wm_ready || return 1
      start mate-panel mate-panel
      start caja caja -n --force-desktop
      file_manager_desktop="desktop_window.Caja"
      ;;
    fluxbox)
      # Without a wallpaper setter fluxbox's style runs fbsetbg, which opens a message window.
      mkdir -p "$HOME/.fluxbox"
      echo 'background: none' >"$HOME/.fluxbox/overlay"
      start fluxbox fluxbox
      ;;
    icewm) start icewm icewm ;;
    xfce)
      start xfwm4 xfwm4
      wait_until 60 wm_ready || return 1
      start xfce4-panel xfce4-panel
      start xfdesktop xfdesktop
      file_manager_desktop="xfdesktop.Xfdesktop"
      ;;
    lxde)
      start openbox openbox --sm-disable
      wait_until 60 wm_ready || return 1
      start lxpanel lxpanel
      start pcmanfm pcmanfm --desktop
      file_manager_desktop="pcmanfm.Pcmanfm"
      ;;
    plasma)
      # What startplasma gives every program of the session: kded5 autoloads some of its modules,
      # the StatusNotifierWatcher that the panel's system tray needs among them, only in a KDE
      # session, as these tell it. The session starts kded5 first, before the window manager;
      # activated on the bus by plasmashell instead, it would run without its watcher.
      export KDE_FULL_SESSION=true KDE_SESSION_VERSION=5 KDE_SESSION_UID=$UID XDG_CURRENT_DESKTOP=KDE
      start kded5 kded5
      wait_until 90 bus_name org.kde.StatusNotifierWatcher ||
        echo "[$desktop] kded5 did not take the StatusNotifierWatcher's bus name"
      # Without compositing: KWin's OpenGL compositor on the software renderer of a loaded
      # machine trips its own freeze guard and aborts.
      start kwin_x11 env KWIN_COMPOSE=N kwin_x11
      wait_until 90 wm_ready || return 1
      # plasmashell gives up loading its shell (no panel) when the activity manager has not
      # answered by then, as happens when it is activated on a loaded machine; a session starts
      # it first.
      start kactivitymanagerd /usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd
      wait_until 90 bus_name org.kde.ActivityManager ||
        echo "[$desktop] kactivitymanagerd did not take its bus name"
      start plasmashell plasmashell
      file_manager_desktop="plasmashell.plasmashell"
      ;;
    *)
      echo "unknown desktop $desktop"
      exit 2
      ;;
  esac
  wait_until 90 wm_ready
}

# --- Looking at the screen ----------------------------------------------------------------
width=1920
height=1080
windows() { "$look" windows; }
program_pid=""
ours() { [[ $2 == com.getorvelle.app* ]]; }  # ours CLASS-FIELD... (from a `windows` line)
# Panels: shown windows not ours along the top or bottom edge, at least half the screen wide and
# a bar's height (the desktop's own toolbar, taskbar or panel, whatever draws it).
panels() {
  windows | while read -r id x y w h _ _ _ class _; do
    # (a border may keep a bar a few pixels off the edge)
    ((h >= 10 && h <= 80 && w >= width / 2 && (y <= 2 || y + h >= height - 4))) || continue
    [[ $class == com.getorvelle.app.* ]] && continue
    echo "$id $x $y $w $h"
  done
}

# A stretch of bare desktop, right of the windows this test opens and clear of the panels.
bare=(1300 250 500 500)
# The desktop's own look, kept before the program starts: the bare stretch and each panel.
# Once the desktop has drawn, two looks a second apart are the same.
keep_look() {  # keep_look NAME X Y W H
  "$look" save "${@:2}" "$work/$1.pixels"
}
changed_since() {  # changed_since NAME X Y W H: the percentage that differs from the kept look
  "$look" diff "${@:2}" "$work/$1.pixels" | awk '{print int($2)}'
}
# The desktop has drawn when the bare stretch and every panel look the same twice a second apart
# (a panel maps before it has drawn all its applets), but for a load meter's few pixels.
settled() {
  local id x y w h
  keep_look settle "${bare[@]}" || return 1
  while read -r id x y w h; do keep_look "settle-$id" "$x" "$y" "$w" "$h" || return 1; done <<<"$panel_list"
  sleep 1
  (($(changed_since settle "${bare[@]}") == 0)) || return 1
  while read -r id x y w h; do
    (($(changed_since "settle-$id" "$x" "$y" "$w" "$h") <= 2)) || return 1
  done <<<"$panel_list"
}
# The wallpaper is seen on the bare desktop when most of it differs from the desktop's own look.
wallpaper_seen() { (($(changed_since desktop "${bare[@]}") > 50)); }

# The centre of the tray icon in a panel, as "X Y": the program's blue where the panel was not
# blue before the program started.
icon_blue=2563eb
icon_at() {
  local id x y w h found cx cy count
  while read -r id x y w h; do
    found=$("$look" find "$x" "$y" "$w" "$h" $icon_blue "$work/panel-$id.pixels") || continue
    [[ $found == none ]] && continue
    read -r cx cy count <<<"$found"
    ((count >= 30)) || continue
    echo "$cx $cy"
    return 0
  done <<<"$panel_list"
  return 1
}

# A window shown that was not before: "ID TYPE CLASS NAME". `foreign`: one not ours; `menu`: a
# menu, whoever shows it (the program's own, or the panel's for a StatusNotifierItem).
new_window() {  # new_window BEFORE-LIST foreign|menu
  local id pid type class name
  while read -r id _ _ _ _ _ pid type class name; do
    grep -q "^$id " <<<"$1" && continue
    if [[ $2 == menu ]]; then
      [[ $type == POPUP_MENU || $type == DROPDOWN_MENU ]] || continue
    elif [[ $pid == "$program_pid" || $class == com.getorvelle.app* ]]; then
      continue
    fi
    echo "$id $type $class $name"
    return 0
  done < <(windows)
  return 1
}
has_new_window() { new_window "$@" >/dev/null; }
has_window() { windows | grep " $1 " >/dev/null; }
gone() { ! windows | grep "^$1 " >/dev/null; }

# --- The run ------------------------------------------------------------------------------
started_at=$SECONDS
echo "[$desktop] starting the desktop"
if ! start_desktop; then
  for check in "${checks[@]}"; do report "$check" FAIL "the desktop did not start"; done
  echo "--- desktop output"
  cat "$desktop_log"
  exit 1
fi
has_panel() { [[ -n $(panels) ]]; }
# plasmashell loads every applet of its panel before showing it: minutes on a loaded machine.
panel_deadline=180
[[ $desktop == plasma ]] && panel_deadline=420
if ! wait_until $panel_deadline has_panel; then
  echo "[$desktop] no panel showed; shown windows:"
  windows
  for check in "${checks[@]}"; do report "$check" FAIL "no panel showed"; done
  echo "--- desktop output"
  cat "$desktop_log"
  exit 1
fi
echo "[$desktop] desktop up after $((SECONDS - started_at)) s; panels: $(panels | tr '\n' ';')"

# The desktop's own look, before the program starts.
[[ -n $file_manager_desktop ]] &&
  { wait_until 60 has_window "$file_manager_desktop" || echo "[$desktop] no $file_manager_desktop window"; }
panel_list=$(panels)
wait_until 60 settled || echo "[$desktop] the desktop kept changing before the program started"
keep_look desktop "${bare[@]}"
while read -r id x y w h; do keep_look "panel-$id" "$x" "$y" "$w" "$h"; done <<<"$panel_list"

start player /usr/bin/python3 "$player_script" vlc Identity=VLC "Title=Paper Lanterns" \
  PlaybackStatus=Playing
wait_until 30 grep -qx ready "$desktop_log" || echo "[$desktop] the test player did not say ready"

# Not the first run: its dialog would be one more window over the desktop.
mkdir -p "$XDG_CONFIG_HOME/com.getorvelle.app"
echo '{}' >"$XDG_CONFIG_HOME/com.getorvelle.app/settings.json"
"$orvelle" >"$log" 2>&1 &
program_pid=$!
started+=("$program_pid")
wallpaper_shown() { windows | grep ' com.getorvelle.app.Com.getorvelle.app ' >/dev/null; }
if ! wait_until 90 wallpaper_shown; then
  echo "[$desktop] the wallpaper window never showed"
fi
# Its page draws over the bare desktop (up to 90 s for the web process to start under load).
if wait_until 90 wallpaper_seen; then
  echo "[$desktop] wallpaper seen after $((SECONDS - started_at)) s"
else
  report a FAIL "the wallpaper is not seen on the bare desktop"
fi

# a. The panel, then an ordinary window, seen over the wallpaper: the panel as it looked before.
while read -r id x y w h; do
  changed=$(changed_since "panel-$id" "$x" "$y" "$w" "$h")
  if ((changed > 50)); then
    report a FAIL "$changed% of the panel $id at $x,$y ${w}x$h differs from its look before the program started: the wallpaper is over it"
  else
    echo "[$desktop] panel $id at $x,$y ${w}x$h seen ($changed% differs from before the program started)"
  fi
done <<<"$panel_list"
xterm_colour=00ff00
start xterm xterm -bg "#$xterm_colour" -geometry 80x24+100+100 -T desktop-matrix-window
xterm_window() { xdotool search --onlyvisible --name '^desktop-matrix-window$' | sed -n 1p; }
xterm_seen() {
  local id share X Y WIDTH HEIGHT SCREEN WINDOW
  id=$(xterm_window) && [[ -n $id ]] || return 1
  eval "$(xdotool getwindowgeometry --shell "$id")"
  share=$("$look" rect "$X" "$Y" "$WIDTH" "$HEIGHT" $xterm_colour | awk '{print $6}')
  ((${share%.*} >= 80))
}
if ! wait_until 30 xterm_window; then
  report a FAIL "xterm did not show"
elif ! wait_until 30 xterm_seen; then
  report a FAIL "the xterm window is not seen: its pixels are not its background colour"
else
  report a PASS "panel and xterm seen"
fi

# b. A right click on the bare desktop opens the window manager's or file manager's menu.
click_point=(1550 500)
if [[ -z $root_menu ]]; then
  report b SKIP "$desktop has no menu on the bare desktop"
else
  before=$(windows)
  xdotool mousemove "${click_point[@]}" click 3
  if wait_until 20 has_new_window "$before" foreign; then
    menu=$(new_window "$before" foreign)
    report b PASS "menu: $menu"
    xdotool key Escape
    wait_until 20 gone "${menu%% *}" || xdotool mousemove 1550 1000 click 1
  else
    report b FAIL "no window appeared after a right click on the bare desktop"
  fi
fi

# c. A left click on the file manager's desktop leaves the wallpaper seen, and still under the
# ordinary window: a compositing manager draws the stack as it holds it to be, which may differ
# from the server's (xfwm4 showed the wallpaper over every window). Nothing announces a restack
# that should not happen: the screen is looked at five seconds after the click, and the program
# has until a generous deadline to put the wallpaper back (on a loaded machine its refreshes come
# late, and a window manager that does not restack it takes a while longer).
wallpaper_in_place() { wallpaper_seen && xterm_seen; }
if [[ -z $file_manager_desktop ]]; then
  report c SKIP "no file manager's desktop"
else
  xdotool mousemove "${click_point[@]}" click 1
  sleep 5
  if wait_until 30 wallpaper_in_place; then
    report c PASS
  elif ! wallpaper_seen; then
    report c FAIL "the bare desktop looks as the desktop's own window did before the program started: it is over the wallpaper ($(changed_since desktop "${bare[@]}")% differs)"
    echo "[$desktop] shown windows, bottom to top:"
    windows
  else
    report c FAIL "the xterm window is not seen any more: the wallpaper is drawn over it"
  fi
fi

# d. A maximised window with the panel covers the wallpaper: it pauses. The window is maximised
# as a pager asks, once it shows (not every window manager honours xterm's own request at start);
# i3 tiles it instead, beside the first one, which covers the screen all the same.
# KWin keeps a maximised window a whole number of the size steps it asks for (xterm's character
# cells), which leaves a pixel or three of the wallpaper seen at the screen's edges: there the
# window is one without size steps, as most programs' windows are.
if [[ $desktop == plasma ]]; then
  start window "$look" open desktop-matrix-maximised 0000ff
else
  start xterm xterm -bg '#0000ff' -T desktop-matrix-maximised
fi
maximised_window() { xdotool search --onlyvisible --name '^desktop-matrix-maximised$' | sed -n 1p; }
is_maximised() { xprop -id "$1" _NET_WM_STATE | grep '_NET_WM_STATE_MAXIMIZED_VERT.*_NET_WM_STATE_MAXIMIZED_HORZ\|_NET_WM_STATE_MAXIMIZED_HORZ.*_NET_WM_STATE_MAXIMIZED_VERT' >/dev/null; }
maximised=""
wait_until 30 maximised_window && maximised=$(maximised_window)
if [[ -z $maximised ]]; then
  report d FAIL "the second xterm did not show"
else
  [[ $desktop != i3 ]] && "$look" maximise "$maximised"
  if [[ $desktop != i3 ]] && ! wait_until 30 is_maximised "$maximised"; then
    echo "[$desktop] the window manager did not maximise the window"
  fi
  if wait_until 60 grep -q '\[wallpaper\] covered by windows; pausing' "$log"; then
    report d PASS
  else
    geometry=$(xdotool getwindowgeometry "$maximised" | tail -n 2 | tr -s ' \n' ' ')
    report d FAIL "no \"covered by windows; pausing\" within 60 s (the window:$geometry)"
  fi
fi
# Back to the desktop for the tray: the maximised window goes.
kill "${started[-1]}" 2>/dev/null

# e. A left click on the tray icon opens the menu (a menu window appears, the program's or the
# panel's).
if icon=$(wait_until 30 icon_at && icon_at); then
  before=$(windows)
  xdotool mousemove $icon click 1
  if wait_until 20 has_new_window "$before" menu; then
    report e PASS "menu: $(new_window "$before" menu)"
    xdotool key Escape
  else
    report e FAIL "no menu appeared after a left click on the icon at $icon"
  fi
else
  report e FAIL "the tray icon is not seen in a panel"
fi

# f. Nothing on standard error about X errors or GTK criticals, over the whole run.
kill -0 "$program_pid" 2>/dev/null || echo "[$desktop] the program ended"
if bad=$(grep -E 'X error|CRITICAL' "$log"); then
  report f FAIL "$(head -n 3 <<<"$bad" | tr '\n' ' ')"
else
  report f PASS
fi

echo "[$desktop] took $((SECONDS - started_at)) s"
echo "--- program output"
cat "$log"
echo "--- summary"
failed=""
for check in "${checks[@]}"; do
  outcome=${result[$check]:-FAIL}
  known=${open_fault[$desktop:$check]:-}
  if [[ -n $known && $outcome == FAIL ]]; then
    outcome="FAIL, an open fault ($known)"
  elif [[ -n $known && $outcome == PASS ]]; then
    outcome="PASS, though listed as an open fault ($known): take it off the list"
  fi
  echo "[$desktop] $check $outcome${reason[$check]:+: ${reason[$check]}}"
  [[ ${result[$check]:-FAIL} == FAIL && -z $known ]] && failed=yes
done
[[ -z $failed ]]
