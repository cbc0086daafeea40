#!/usr/bin/env bash
# The station's window on a real X server (Xvfb) driven by real X input (xdotool):
# VX7Update --station over two simulated fixtures whose modules, two each, are fed by
# vx7sim's hands (power cycle, removal, the next module). The ports and the lot are those
# the window kept from its last run; Tab from the lot field to "開始" and Space start it.
# Both ports end OK for two modules each: four records of the lot, numbered 1 to 4, and
# the window's counters say so (its screenshot is kept in VX7_ARTEFACTS_DIR when set);
# Escape closes the stopped window and the program ends with exit code 0.
# Arguments: VX7Update, vx7sim, the demo product configuration.
set -euo pipefail
# shellcheck source=SCRIPTDIR/XDriver.bash
source "$(dirname "$0")/XDriver.bash"
app=$1
sim=$2
config=$3
tmp=$(mktemp -d)
started=()
trap 'stop_processes "${started[@]}"; rm -rf "$tmp"' EXIT
fail() {
  echo "FAILED: $*" >&2
  list_windows >&2
  echo "--- VX7Update output" >&2
  cat "$tmp/app.log" >&2 || true
  cat "$tmp"/sim*.log >&2 || true
  exit 1
}
x_start_or_skip "$tmp" "the station's window under a real X server" import
started+=("$XVFB_PID")
x_app_folders "$tmp" "$config"
mkdir -p "$XDG_STATE_HOME/vx7update"
records=$XDG_STATE_HOME/vx7update/records.jsonl
cat >"$XDG_STATE_HOME/vx7update/station.json" <<'JSON'
{"ports": ["COM10", "COM11"], "lot": "窓ロット", "versions": {"窓ロット": "2.00.0001"}}
JSON
for n in 10 11; do
  "$sim" --port "COM$n" --ports-dir "$VX7_PORTS_DIR" --config "$VX7_CONFIG" --speed 38400 \
    --restart-ms 300 --version-after-update 2.00.0001 --hands 2 >"$tmp/sim$n.log" 2>&1 &
  started+=($!)
done
for n in 10 11; do
  for _ in $(seq 100); do [ -L "$VX7_PORTS_DIR/com$n" ] && break; sleep 0.05; done
done
start_station_window "$app" "$tmp"
app_pid=$APP_PID
started+=("$app_pid")
win=$(window 'VX7 量産モード' 120) || fail "no station window"
keys "$win" Tab space
end=$((SECONDS + 400))
while [ "$(ok_records "$records")" -lt 4 ]; do
  [ $SECONDS -lt $end ] || fail "four units did not end OK: $(cat "$records" 2>/dev/null)"
  grep -q '"verdict":"NG"' "$records" 2>/dev/null && fail "a unit ended NG: $(cat "$records")"
  sleep 1
done
sleep 2 # the last tile and the counters drawn
[ -z "${VX7_ARTEFACTS_DIR:-}" ] || { mkdir -p "$VX7_ARTEFACTS_DIR" &&
  import -window "$win" "$VX7_ARTEFACTS_DIR/station-window.png"; }
# Stopped with nothing being written: 停止 asks nothing; Escape closes the window.
keys "$win" Tab space
sleep 1
keys "$win" Escape
ended "$app_pid" 60 || fail "the station window did not close"
wait "$app_pid" || fail "VX7Update ended with exit code $?"
python3 "$(dirname "$0")/StationRecords.py" "$records" 窓ロット 2.00.0001 \
  COM10 COM10 COM11 COM11
echo "ok: the station's window updated four modules on two ports"
