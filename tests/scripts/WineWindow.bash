# Sourced by the scripts that run VX7Update.exe under Wine on an Xvfb display and use it as
# a person would (tests/scripts/WineWindowEndToEnd.sh, bench/update-time.sh --wine).
# Needs WINEPREFIX (an initialised prefix), what XDriver.bash needs, and WineSim.bash
# sourced, whose simulator serves the port.
# shellcheck disable=SC2034 # the WINE_WINDOW_ variables are the caller's
# shellcheck source=SCRIPTDIR/XDriver.bash
source "$(dirname "${BASH_SOURCE[0]}")/XDriver.bash"

# Readies the prefix for the window (ports are registered as they are served, by
# WineSim.bash):
# - Wine's windows are left unmanaged: with a window manager in charge, Wine waits for it
#   to confirm every hidden window, and Xvfb has none, so each dialog that closes would
#   hold the program up for two seconds (a Windows desktop has no such wait).
# - The server restarts: the desktop process it starts takes the display it finds, and
#   every program of that server draws on it.
wine_window_prefix() {
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 </dev/null
  wineserver -k || true
  wineserver -w
}

# Whether a server for WINEPREFIX is running now and stays (`wineserver -p`): one that
# lingers after its last program ends is gone within a few seconds.
wine_server_stays() {
  ! timeout 5 wineserver -w
}

# The records file of the window: %LOCALAPPDATA%\vx7update\records.jsonl in the prefix.
wine_records_file() {
  find "$WINEPREFIX/drive_c/users" -maxdepth 5 -path '*/AppData/Local/vx7update/records.jsonl' \
    2>/dev/null | head -n 1
}

# One update through the window as a person does it: VX7Update.exe $1 starts, the port $2
# is chosen in the start-up port dialog and opened, F9 starts the update, every
# power-cycle prompt is answered with Return at once, the result dialog is confirmed and
# the File menu ends the program. The screen is kept as PNG files $3-result.png (the
# result dialog over the main window) and $3-main.png (the main window and its log).
# The program's output goes to $4. Sets WINE_WINDOW_RECORD to the record's line and
# WINE_WINDOW_PROMPT_MS to how long the prompts stood open. On a failure calls
# `fail MESSAGE`, which the caller defines.
wine_window_update() {
  local exe port=$2 shots=$3 log=$4 records pid dialog main prompt result menu
  exe=$(realpath "$1")
  rm -f "$(wine_records_file)"
  check_port "$port" >"$log" || fail "$(cat "$log")"
  (cd "$(dirname "$exe")" && exec wine "$exe") >"$log" 2>&1 &
  pid=$!
  WINE_WINDOW_PID=$pid

  # Wine's first start after a server restart takes a while.
  result=$(start_update_in_window "$port" 180 180)
  main=$(window 'for VX7X-G715N8HX$' 5) || fail "no main window"

  # The record is written just before the result waits for its confirmation. Prompts are
  # looked for often: the time one stands open counts in the update's time.
  WINE_WINDOW_PROMPT_MS=0
  local shown_at
  end=$((SECONDS + 900))
  while [ $SECONDS -lt $end ]; do
    records=$(wine_records_file)
    [ -n "$records" ] && [ -s "$records" ] && break
    prompt=$(xdotool search --onlyvisible --name '電源再投入' 2>/dev/null | head -n 1 || true)
    if [ -n "$prompt" ]; then
      shown_at=$(date +%s%N)
      keys "$prompt" Return
      gone "$prompt" 60 || fail "the power-cycle prompt ignored Return"
      WINE_WINDOW_PROMPT_MS=$((WINE_WINDOW_PROMPT_MS + ($(date +%s%N) - shown_at) / 1000000))
    fi
    kill -0 "$pid" 2>/dev/null || fail "VX7Update.exe ended during the update"
    sleep 0.05
  done
  if [ -z "$records" ] || [ ! -s "$records" ]; then
    fail "the update wrote no record"
  fi
  WINE_WINDOW_RECORD=$(cat "$records")

  sleep 1 # the dialog's last paint
  screenshot "$shots-result.png"
  # The dialog takes the confirmation once it is enabled: a person tries again until then.
  for _ in $(seq 10); do
    keys "$result" Return
    gone "$result" 5 && break
  done
  shown "$result" && fail "the result dialog ignored Return"
  sleep 1
  screenshot "$shots-main.png"

  # Only an enabled main window opens its menu from the keyboard; the open menu is one
  # more visible window of the program.
  local before
  before=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | wc -l)
  for _ in $(seq 6); do
    keys "$main" alt+f
    for _ in $(seq 25); do
      menu=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | wc -l)
      [ "$menu" -gt "$before" ] && break 2
      sleep 0.2
    done
  done
  [ "$menu" -gt "$before" ] || fail "the main window did not open its File menu"
  xdotool key x
  ended "$pid" 60 || fail "the main window did not end from its File menu"
  wait "$pid" || fail "VX7Update.exe ended with exit code $?"
  WINE_WINDOW_PID=""
}
