#!/usr/bin/env bash
# The window with the fixture's power switch set ("電源の切り替え", kept beside the records
# place), on a real X server with real X input, the module's supply on vx7sim's relay: a
# single update started with F9 ends OK and no power-cycle prompt ever opens, the record
# saying the switch did it; then the station's window shows on its tile that the fixture
# switches the power (read as a screen reader reads it) and a unit whose hands only plug
# the module ends OK without anybody asked.
# Arguments: VX7Update, vx7sim, the demo product configuration, the relay program.
set -euo pipefail
# shellcheck source=SCRIPTDIR/StationScreenReader.bash
source "$(dirname "$0")/StationScreenReader.bash"
own_session_bus_or_skip "the window with the fixture's power switch" "$@"
app=$1
sim=$2
config=$3
relay=$4
tmp=$(mktemp -d)
started=()
trap 'stop_processes "${started[@]}"; rm -rf "$tmp"' EXIT
station_screen_start "the window with the fixture's power switch"
export RELAY_DIR=$tmp/relay
mkdir -p "$RELAY_DIR"
cat >"$XDG_STATE_HOME/vx7update/window.json" <<JSON
{"power_command": "$relay", "power_off_ms": 500}
JSON

start_sim() { # OPTIONS...: COM9 on the relay
  rm -f "$VX7_PORTS_DIR/com9"
  "$sim" --port COM9 --ports-dir "$VX7_PORTS_DIR" --config "$VX7_CONFIG" --speed 38400 \
    --restart-ms 300 --version-after-update 2.00.0001 --control "$RELAY_DIR/control9" --relay \
    "$@" >"$tmp/sim9.log" 2>&1 &
  sim_pid=$!
  started+=("$sim_pid")
  for _ in $(seq 100); do [ -L "$VX7_PORTS_DIR/com9" ] && break; sleep 0.05; done
}
switched_records() { # FILE: how many ended OK with the power cycled by the switch
  [ -f "$1" ] || { echo 0; return; }
  grep '"verdict":"OK"' "$1" | grep -c '"power_cycle":"switch"' || true
}

# --- A single update: F9, then nothing to answer until the result.
start_sim
"$app" >"$tmp/app.log" 2>&1 &
app_pid=$!
started+=("$app_pid")
result=$(start_update_in_window COM9 120 120)
main=$(window 'for VX7X-G715N8HX$' 5) || fail "no main window"
end=$((SECONDS + 300))
while [ "$(switched_records "$records")" -lt 1 ]; do
  [ $SECONDS -lt $end ] || fail "the update did not end OK by the switch: $(cat "$records" 2>/dev/null)"
  grep -q '"verdict":"NG"' "$records" 2>/dev/null && fail "the update ended NG: $(cat "$records")"
  xdotool search --onlyvisible --name '電源再投入' >/dev/null 2>&1 &&
    fail "a power-cycle prompt opened although the fixture switches the power"
  sleep 0.2
done
grep -q "$relay" "$tmp/app.log" "$records" 2>/dev/null && fail "the program's path reached a record"
for _ in $(seq 6); do
  keys "$result" Return
  gone "$result" 5 && break
done
shown "$result" && fail "the result dialog ignored Return"
# The window ends on SIGTERM as on a session's end (a background job ignores SIGINT).
kill "$app_pid"
ended "$app_pid" 60 || fail "the window did not end on SIGTERM"
wait "$app_pid" || fail "VX7Update ended with exit code $?"
kill "$sim_pid"
wait "$sim_pid" || true
grep -q " 0 violations" "$tmp/sim9.log" || fail "vx7sim: $(cat "$tmp/sim9.log")"
echo "ok: a single update with the switch"

# --- The station's window: its tile says the fixture switches the power.
rm -f "$records"
cat >"$XDG_STATE_HOME/vx7update/station.json" <<'JSON'
{"ports": ["COM9"], "lot": "治具ロット", "versions": {"治具ロット": "2.00.0001"}}
JSON
start_sim --hands 1
start_station_window "$app" "$tmp"
app_pid=$APP_PID
started+=("$app_pid")
win=$(window "$title" 120) || fail "no station window"
click_on 'push button' '^開始$'
shows '^COM9 .*電源: 治具' 60
end=$((SECONDS + 300))
while [ "$(switched_records "$records")" -lt 1 ]; do
  [ $SECONDS -lt $end ] || fail "the unit did not end OK by the switch: $(cat "$records" 2>/dev/null)"
  grep -q '"verdict":"NG"' "$records" 2>/dev/null && fail "the unit ended NG: $(cat "$records")"
  sleep 0.5
done
reader dump "$title" | grep -q '入れ直して' && fail "the station asks a person to cycle the power"
click_on 'push button' '^停止$'
sleep 1
keys "$win" Escape
ended "$app_pid" 60 || fail "the station window did not close"
wait "$app_pid" || fail "VX7Update ended with exit code $?"
kill "$sim_pid"
wait "$sim_pid" || true
grep -q " 0 violations" "$tmp/sim9.log" || fail "vx7sim: $(cat "$tmp/sim9.log")"
echo "ok: the station's tile and a unit with the switch"
