# Sourced by the scripts that drive the station's window on a real X server with real X
# input and read what it shows as a screen reader reads it (AT-SPI). The script sets tmp,
# config and started before station_screen_start, and win once the window is up.
# shellcheck disable=SC2154 # tmp, config and win are the calling script's
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=SCRIPTDIR/XDriver.bash
source "$here/XDriver.bash"
title='VX7 量産モード'

# Runs the calling script again on a session bus of its own (the accessibility bus that the
# window and the reader share), with arguments $2...; ends it as skipped (exit 77) naming
# what it tests ($1) when the bus or the reader is missing.
own_session_bus_or_skip() {
  local what=$1
  shift
  [ -z "${VX7_OWN_SESSION_BUS:-}" ] || return 0
  if ! command -v dbus-run-session >/dev/null || [ ! -x /usr/libexec/at-spi-bus-launcher ] ||
    ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null; then
    echo "SKIPPED: $what (dbus, at-spi2-core or python3-pyatspi is missing)"
    exit 77
  fi
  VX7_OWN_SESSION_BUS=1 exec dbus-run-session -- bash "$0" "$@"
}
reader() { /usr/bin/python3 "$here/Accessible.py" "$@"; }
fail() {
  echo "FAILED: $*" >&2
  list_windows >&2
  echo "--- what the window shows" >&2
  reader dump "$title" >&2 || true
  echo "--- VX7Update output" >&2
  cat "$tmp/app.log" >&2 || true
  cat "$tmp"/sim*.log "${records:-/dev/null}" >&2 || true
  exit 1
}
shows() { # REGEX SECONDS
  reader wait "$title" "$1" "$2" || fail "the window never showed /$1/"
}
click_on() { # ROLE NAME-REGEX
  local point
  point=$(reader centre "$title" "$1" "$2") || fail "no $1 /$2/ in the window"
  timeout 20 xdotool windowfocus --sync "$win" || true
  # shellcheck disable=SC2086 # the point is two numbers
  xdotool mousemove $point click 1
}
# Xvfb, the accessibility bus and the tool's folders below $tmp (skipped as $1 without
# Xvfb); records is set to the records file.
station_screen_start() {
  x_start_or_skip "$tmp" "$1" import
  started+=("$XVFB_PID")
  /usr/libexec/at-spi-bus-launcher --launch-immediately >"$tmp/atspi.log" 2>&1 &
  bus_pid=$!
  trap 'kill "$bus_pid" 2>/dev/null || true; stop_processes "${started[@]}"; rm -rf "$tmp"' EXIT
  x_app_folders "$tmp" "$config"
  mkdir -p "$XDG_STATE_HOME/vx7update"
  records=$XDG_STATE_HOME/vx7update/records.jsonl
  export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
}
