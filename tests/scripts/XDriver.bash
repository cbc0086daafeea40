# Sourced by the scripts that use a window as a person would, on an Xvfb display of their
# own: windows found by title, keys, clicks and screenshots. Needs Xvfb, xdotool and
# xwininfo; screenshots need import (imagemagick).
# shellcheck disable=SC2034 # XVFB_PID and X_LOG are the caller's

# Starts Xvfb on a free display, its log in folder $1, and exports DISPLAY. XVFB_PID is set
# even when it does not start (then this returns 1 and the log says why). The server never
# resets: a reset, each time its last client leaves, drops a client that connects meanwhile.
x_start() {
  X_LOG=$1/xvfb.log
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$1/display" 2>"$X_LOG" &
  XVFB_PID=$!
  for _ in $(seq 300); do
    [ -s "$1/display" ] && break
    sleep 0.1
  done
  [ -s "$1/display" ] || return 1
  DISPLAY=":$(cat "$1/display")"
  export DISPLAY
}

# x_start, or the end of the calling script as skipped (exit 77) when Xvfb or one of the
# tools (xdotool, xwininfo and those named after $2) is missing or the server does not start.
# $2 says what is skipped.
x_start_or_skip() {
  local dir=$1 what=$2 tool
  shift 2
  for tool in Xvfb xdotool xwininfo "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIPPED: $what ($tool is not installed)"
      exit 77
    fi
  done
  if ! x_start "$dir"; then
    kill "$XVFB_PID" 2>/dev/null || true
    cat "$X_LOG"
    echo "SKIPPED: $what (Xvfb did not start)"
    exit 77
  fi
}

# The tool on the display of x_start, in folders of its own below $1, away from the user's,
# with the product configuration $2 (an owner-only copy).
x_app_folders() {
  export QT_QPA_PLATFORM=xcb
  export HOME=$1/home XDG_CONFIG_HOME=$1/config XDG_STATE_HOME=$1/state \
    XDG_DATA_HOME=$1/data XDG_RUNTIME_DIR=$1/runtime VX7_PORTS_DIR=$1/ports \
    VX7_CONFIG=$1/vx7update.ini
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME" "$VX7_PORTS_DIR"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  install -m 600 "$2" "$VX7_CONFIG"
}

# The first visible window whose title matches, waited for up to $2 seconds. Searched again
# and again: one search dies when a window it looks at closes meanwhile (BadWindow).
window() {
  local end=$((SECONDS + $2)) id
  while :; do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1 || true)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    [ $SECONDS -lt "$end" ] || return 1
    sleep 0.2
  done
}
shown() {
  xwininfo -id "$1" 2>/dev/null | grep -q IsViewable
}
# Waits up to $2 seconds for window $1 to go away.
gone() {
  local end=$((SECONDS + $2))
  while [ $SECONDS -lt $end ]; do
    shown "$1" || return 0
    sleep 0.2
  done
  return 1
}
# Waits up to $2 seconds for process $1 to end.
ended() {
  local end=$((SECONDS + $2))
  while [ $SECONDS -lt $end ]; do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.2
  done
  return 1
}
# VX7Update $1 --station in the background, its output in $2/app.log; APP_PID is set.
# libdbus keeps one allocation to the end that is not ours to free.
start_station_window() {
  echo "leak:libdbus-1.so" >"$2/lsan.supp"
  LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$2/lsan.supp" \
    "$1" --station >"$2/app.log" 2>&1 &
  APP_PID=$!
}
# Ends processes as Ctrl+C would and waits for each (a window writes its records first).
stop_processes() {
  local pid
  for pid in "$@"; do
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
# Keys into a window, as after a click on it: X focus first, then the keystrokes.
keys() {
  local id=$1
  shift
  timeout 20 xdotool windowfocus --sync "$id" || true
  xdotool key --clearmodifiers "$@"
}
# A left click at a point of a window, counted from its bottom centre (buttons sit there).
click_above_bottom_centre() {
  local geometry width height
  geometry=$(xdotool getwindowgeometry --shell "$1")
  width=$(sed -n 's/^WIDTH=//p' <<<"$geometry")
  height=$(sed -n 's/^HEIGHT=//p' <<<"$geometry")
  xdotool mousemove --window "$1" $((width / 2)) $((height - $2)) click 1
}
# The visible windows with their titles, for a failure report; the server's log when it has
# ended.
list_windows() {
  if [ -n "${XVFB_PID:-}" ] && ! kill -0 "$XVFB_PID" 2>/dev/null; then
    echo "Xvfb has ended:"
    cat "$X_LOG" 2>/dev/null || true
  fi
  echo "visible windows:"
  xdotool search --onlyvisible --name . 2>/dev/null | while read -r id; do
    echo "  $id $(xdotool getwindowname "$id" 2>/dev/null)"
  done || true
}
# How many records in file $1 (none yet when it is missing) ended OK.
ok_records() {
  [ -f "$1" ] || { echo 0; return; }
  grep -c '"verdict":"OK"' "$1" || true
}
# The whole screen as a PNG file $1.
screenshot() {
  import -window root "$1"
}

# The start of an update as a person does it: port $1 typed into the start-up port dialog
# (waited for up to $2 seconds) and opened, then F9 on the main window until the update
# starts (the reader is looked for first, for up to $3 seconds). Prints the id of the
# update's result dialog, shown while it runs. On a failure calls `fail MESSAGE`, which
# the caller defines.
start_update_in_window() {
  local port=$1 dialog main end
  dialog=$(window 'シリアルポートのオープン' "$2") || fail "no port dialog"
  timeout 20 xdotool windowfocus --sync "$dialog" || true
  xdotool type "$port" # the list follows typed letters
  xdotool key Return
  gone "$dialog" 60 || fail "the port dialog ignored Return"
  main=$(window 'for VX7X-G715N8HX$' "$3") || fail "no main window (no reader found on $port?)"
  # F9 while the reader is still being looked for is refused: press again until the update
  # starts.
  end=$((SECONDS + $3))
  while [ $SECONDS -lt $end ]; do
    if xdotool search --onlyvisible --name 'しばらくお待ちください' >/dev/null 2>&1; then
      sleep 0.5
      continue
    fi
    keys "$main" F9
    window 'マイコンへの書き込み' 10 >/dev/null && break
  done
  window 'マイコンへの書き込み' 5 || fail "F9 started no update"
}
