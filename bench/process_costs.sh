#!/usr/bin/env bash
# What the real program costs in the three states a wallpaper spends its day in, measured on a
# private X server (Xvfb with openbox: software GL, as on machines without a GPU driver), a
# private D-Bus session bus with a test MPRIS player and a private PulseAudio server whose null
# sink plays a tone:
#   idle     nothing playing, so the wallpaper window is hidden
#   drawing  a track plays: the aurora draws and follows the music
#   covered  the same, under a full-screen window
# For each state it prints the CPU time every process of the program used over the measuring
# time (the program, its WebKit web and network processes), as a percentage of one core, the
# main thread's wake-ups a second (context switches), and each process's PSS at the end.
#
#   bench/process_costs.sh BUILD/orvelle [SECONDS]     (SECONDS defaults to 30)
#
# With ORVELLE_BENCH_THREADS=1 it also lists every thread that ran, with its CPU and wake-ups.
#
# The machine's load average is printed with the figures: CPU seconds per process stay
# meaningful on a busy machine, wall-clock times do not.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")

if [[ "${ORVELLE_BENCH_INSIDE:-}" == "" ]]; then
  orvelle=$(realpath "${1:?usage: process_costs.sh ORVELLE [SECONDS]}")
  seconds=${2:-30}
  work=$(mktemp -d)
  cleanup() {
    [[ -n "${wm_pid:-}" ]] && kill "$wm_pid" 2>/dev/null || true
    [[ -n "${x_pid:-}" ]] && kill "$x_pid" 2>/dev/null || true
    rm -rf "$work"
  }
  trap cleanup EXIT
  # -displayfd picks a free display number and reports it once the server is ready.
  mkfifo "$work/display"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  x_pid=$!
  read -r -t 30 display_number <"$work/display"
  export DISPLAY=":$display_number"
  for folder in config runtime cache data tmp home pulse; do mkdir -p "$work/$folder"; done
  chmod 700 "$work/runtime"
  export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
  export XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" TMPDIR="$work/tmp"
  export HOME="$work/home" NO_AT_BRIDGE=1 LIBGL_ALWAYS_SOFTWARE=1
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  wm_pid=$!
  ORVELLE_BENCH_INSIDE=1 ORVELLE_BENCH_WORK="$work" dbus-run-session -- \
    "${BASH_SOURCE[0]}" "$orvelle" "$seconds"
  exit
fi

orvelle=$1
seconds=$2
work=$ORVELLE_BENCH_WORK
python=/usr/bin/python3
player_name=bench
player_dest=org.mpris.MediaPlayer2.$player_name
pids=()
stop_all() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all EXIT

# Waits for a condition (a command) with a generous deadline; the deadline only guards a hang.
wait_for() {
  local what=$1
  shift
  local tries=600
  until "$@" >/dev/null 2>&1; do
    ((--tries > 0)) || {
      echo "gave up waiting for $what" >&2
      [[ -f "$work/orvelle.log" ]] && tail -n 20 "$work/orvelle.log" >&2
      exit 1
    }
    sleep 0.1
  done
}

# The sound server: a null sink as the default output, playing a tone.
export PULSE_SERVER="unix:$work/pulse/native" PULSE_CLIENTCONFIG="$work/pulse/client.conf"
echo "autospawn = no" >"$work/pulse/client.conf"
cat >"$work/pulse/server.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$work/pulse/native
load-module module-null-sink sink_name=bench rate=48000 channels=2
set-default-sink bench
EOF
pulseaudio -n --daemonize=no --exit-idle-time=-1 --system=false --disallow-exit \
  --use-pid-file=no --log-target=stderr --log-level=error -F "$work/pulse/server.pa" \
  >"$work/pulse.log" 2>&1 &
pids+=($!)
wait_for "the sound server" pactl info

# A test player on the session bus, stopped and without a track: nothing plays.
coproc PLAYER { exec "$python" "$root/tests/mpris/support/mpris_test_player.py" "$player_name"; }
pids+=("$PLAYER_PID")
read -r -t 30 ready <&"${PLAYER[0]}"
[[ "$ready" == ready ]] || { echo "the test player did not start" >&2; exit 1; }
player() {
  gdbus call --session --dest "$player_dest" --object-path /org/mpris/MediaPlayer2 \
    --method "$@" >/dev/null
}

# Not a first run (no welcome dialog, no login entry): the settings file exists, with defaults.
mkdir -p "$XDG_CONFIG_HOME/com.getorvelle.app"
echo '{}' >"$XDG_CONFIG_HOME/com.getorvelle.app/settings.json"
"$orvelle" >"$work/orvelle.log" 2>&1 &
program=$!
pids+=("$program")

# The program and every process under it (the WebKit processes), with their names.
processes() {
  local -a queue=("$program") found=()
  while ((${#queue[@]})); do
    local pid=${queue[0]}
    queue=("${queue[@]:1}")
    [[ -r /proc/$pid/stat ]] || continue
    found+=("$pid")
    local children
    children=$(cat /proc/"$pid"/task/*/children 2>/dev/null || true)
    for child in $children; do queue+=("$child"); done
  done
  echo "${found[@]}"
}
cpu_ticks() { awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat" 2>/dev/null || echo 0; }
wakeups() {
  awk '/ctxt_switches/ {sum += $2} END {print sum + 0}' "/proc/$1/task/$1/status" 2>/dev/null ||
    echo 0
}
pss_kb() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
name_of() {
  case $(cat "/proc/$1/comm" 2>/dev/null) in
    WebKitWebProces*) echo "web process" ;;
    WebKitNetworkPr*) echo "network process" ;;
    WebKitGPUProces*) echo "GPU process" ;;
    *) echo "program" ;;
  esac
}
# One line per thread: id, name (without blanks), CPU ticks, context switches.
threads() {
  local task
  for task in /proc/"$1"/task/*; do
    [[ -r $task/stat ]] || continue
    printf '%s %s %s %s\n' "${task##*/}" "$(tr -d ' ' <"$task/comm")" \
      "$(awk '{sub(/^.*\) /, ""); print $12 + $13}' "$task/stat")" \
      "$(awk '/ctxt_switches/ {sum += $2} END {print sum + 0}' "$task/status")"
  done 2>/dev/null
}
thread_changes() {
  awk -v hz="$3" -v s="$seconds" 'NR == FNR {ticks[$1] = $3; wakes[$1] = $4; next}
    {t = $3 - ticks[$1]; w = $4 - wakes[$1]
     if (t > 0 || w > 0) printf "      thread %-8s %-18s %8.2f %16.1f\n", $1, $2, 100 * t / hz / s, w / s}' \
    <(echo "$1") <(echo "$2")
}
web_processes_up() { [[ $(processes | wc -w) -ge 3 ]]; }

measure() {
  local state=$1
  local -a running
  read -r -a running <<<"$(processes)"
  declare -A start_ticks start_wakes start_threads
  for pid in "${running[@]}"; do
    start_ticks[$pid]=$(cpu_ticks "$pid")
    start_wakes[$pid]=$(wakeups "$pid")
    start_threads[$pid]=$(threads "$pid")
  done
  local load_before
  load_before=$(cut -d' ' -f1 /proc/loadavg)
  sleep "$seconds"
  local hz total_cpu=0 total_pss=0
  hz=$(getconf CLK_TCK)
  printf '\n%s (%s s; load average %s -> %s on %s cores)\n' "$state" "$seconds" "$load_before" \
    "$(cut -d' ' -f1 /proc/loadavg)" "$(nproc)"
  printf '  %-16s %8s %10s %16s %10s\n' process pid "CPU %core" "main wakeups/s" "PSS MB"
  for pid in "${running[@]}"; do
    [[ -r /proc/$pid/stat ]] || continue
    local ticks wakes pss cpu
    ticks=$(($(cpu_ticks "$pid") - start_ticks[$pid]))
    wakes=$(($(wakeups "$pid") - start_wakes[$pid]))
    pss=$(pss_kb "$pid")
    cpu=$(awk -v t="$ticks" -v hz="$hz" -v s="$seconds" 'BEGIN {printf "%.2f", 100 * t / hz / s}')
    total_cpu=$(awk -v a="$total_cpu" -v b="$cpu" 'BEGIN {printf "%.2f", a + b}')
    total_pss=$((total_pss + pss))
    printf '  %-16s %8s %10s %16s %10.1f\n' "$(name_of "$pid")" "$pid" "$cpu" \
      "$(awk -v w="$wakes" -v s="$seconds" 'BEGIN {printf "%.1f", w / s}')" \
      "$(awk -v k="$pss" 'BEGIN {print k / 1024}')"
    if [[ "${ORVELLE_BENCH_THREADS:-}" != "" ]]; then
      thread_changes "${start_threads[$pid]}" "$(threads "$pid")" "$hz"
    fi
  done
  printf '  %-16s %8s %10s %16s %10.1f\n' total "" "$total_cpu" "" \
    "$(awk -v k="$total_pss" 'BEGIN {print k / 1024}')"
}

settle=5
wait_for "the web processes" web_processes_up
# The page's start-up (loading, compiling its scripts, the engine's clean-up after it) is not
# idle: it ends well within these seconds.
sleep 20
measure "idle: nothing playing, window hidden"

# A track plays, with a cover, while the sink plays a tone.
cover=$(ls "$root"/assets/demo-covers/*.png | sed -n 1p)
player org.orvelle.TestPlayer.Set Metadata "<{'mpris:trackid': <objectpath '/bench/1'>,
  'xesam:title': <'Benchmark'>, 'xesam:artist': <['Bench']>, 'mpris:length': <int64 600000000>,
  'mpris:artUrl': <'file://$cover'>}>"
player org.orvelle.TestPlayer.Set PlaybackStatus "<'Playing'>"
pactl load-module module-sine sink=bench frequency=220 >/dev/null
wait_for "the wallpaper to show" xdotool search --onlyvisible --name '^Orvelle$'
sleep "$settle"
measure "drawing: aurora with music"

# A full-screen window over the whole desktop.
"$python" -c '
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
window = Gtk.Window(title="bench cover")
window.connect("destroy", Gtk.main_quit)
window.fullscreen()
window.show_all()
Gtk.main()
' &
pids+=($!)
wait_for "the wallpaper to count as covered" grep -q "covered by windows; pausing" "$work/orvelle.log"
# Once its page is hidden, the engine lets go of what the drawing held (a collection, freed
# buffers): that ends within these seconds, and covered is measured after it.
sleep 20
measure "covered: a full-screen window over it"
