#!/usr/bin/env bash
# VX7Update on a real X server (Xvfb) driven by real X input (XTest, through xdotool), with
# both cores kept busy as on a loaded PC: cancelling the start-up port dialog ends the
# program; an update of vx7sim whose power-cycle prompt and result dialog are answered by
# Return, then one answered by mouse clicks, ends OK, the result dialog closes and the main
# window takes input again (its File menu ends the program); the station's window, while a
# unit waits for its power cycle, asks before 停止 (いいえ goes on) and before closing (はい
# closes it, the unit recorded as interrupted).
# Arguments: VX7Update, vx7sim, the demo product configuration.
set -euo pipefail
# shellcheck source=SCRIPTDIR/XDriver.bash
source "$(dirname "$0")/XDriver.bash"
app=$1
sim=$2
config=$3

tmp=$(mktemp -d)
started=() # every process started here, stopped at the end whatever happened
stop() {
  for pid in "$@"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap 'stop "${started[@]}"; rm -rf "$tmp"' EXIT

x_start_or_skip "$tmp" "the window under a real X server"
started+=("$XVFB_PID")
x_app_folders "$tmp" "$config"

scenario=""
app_pid=""
fail() {
  echo "FAILED ($scenario): $*" >&2
  list_windows >&2
  echo "--- VX7Update output" >&2
  cat "$tmp/app.log" >&2 || true
  exit 1
}

busy=()
# Beside the Windows part of scripts/test, whose Wine scripts keep real time on a share of
# the cores, the cores are loaded only while none of those runs (VX7_CORES_LOCK, held
# shared by each of them): starved of the cores, they miss their device's time-outs.
load_cores() {
  if [ -n "${VX7_CORES_LOCK:-}" ]; then
    exec 8>>"$VX7_CORES_LOCK"
    flock -x 8
  fi
  for _ in 1 2; do
    sh -c 'while :; do :; done' &
    busy+=($!)
    started+=($!)
  done
}
unload_cores() {
  stop "${busy[@]}"
  busy=()
  if [ -n "${VX7_CORES_LOCK:-}" ]; then
    flock -u 8
  fi
}

# Under LeakSanitizer: the D-Bus library Qt loads on a desktop platform keeps a buffer to
# the end; that is the system's, not ours.
echo "leak:libdbus-1.so" >"$tmp/lsan.supp"
start_app() {
  LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$tmp/lsan.supp" "$app" "$@" >"$tmp/app.log" 2>&1 &
  app_pid=$!
  started+=("$app_pid")
}

# --- The start-up port dialog cancelled ends the program.
scenario="port dialog cancelled"
load_cores
start_app
dialog=$(window 'シリアルポートのオープン' 120) || fail "no port dialog"
keys "$dialog" Escape
ended "$app_pid" 60 || fail "the port dialog ignored Escape"
wait "$app_pid" || fail "VX7Update ended with exit code $?"
unload_cores
echo "ok: $scenario"

# vx7sim as a reader at 38400 on COM9, with these options too; its process in sim_pid.
start_sim() {
  rm -f "$VX7_PORTS_DIR/com9"
  "$sim" --port COM9 --ports-dir "$VX7_PORTS_DIR" --config "$VX7_CONFIG" --speed 38400 "$@" \
    >"$tmp/vx7sim.log" 2>&1 &
  sim_pid=$!
  started+=("$sim_pid")
  for _ in $(seq 100); do
    [ -L "$VX7_PORTS_DIR/com9" ] && break
    sleep 0.05
  done
}

# --- An update answered by keys, then one answered by clicks.
update() {
  local how=$1
  scenario="update answered by $how"
  start_sim --version-after-update 2.00.0001
  load_cores
  start_app

  local dialog main prompt result records
  result=$(start_update_in_window COM9 120 120)
  main=$(window 'for VX7X-G715N8HX$' 5) || fail "no main window"

  prompt=$(window '電源再投入' 300) || fail "no power-cycle prompt"
  if [ "$how" = keys ]; then
    keys "$prompt" Return
  else
    click_above_bottom_centre "$prompt" 19 # "OK"
  fi
  gone "$prompt" 60 || fail "the power-cycle prompt ignored the $how"
  # Input during the update's waits starts no other command, neither now nor once the
  # waits give it back.
  keys "$main" F9

  # The record is written just before the result waits for its confirmation.
  for _ in $(seq 1500); do
    records=$(find "$tmp" -name records.jsonl -size +0 | head -n 1)
    [ -n "$records" ] && break
    sleep 0.2
  done
  [ -n "$records" ] || fail "the update wrote no record"
  grep -q '"verdict":"OK"' "$records" || fail "the update did not end OK: $(cat "$records")"
  unload_cores

  # The dialog takes the confirmation once it is enabled: a person tries again until then.
  for _ in $(seq 6); do
    if [ "$how" = keys ]; then
      keys "$result" Return
    else
      click_above_bottom_centre "$result" 21 # "確認"
    fi
    gone "$result" 5 && break
  done
  shown "$result" && fail "the result dialog ignored the $how"

  # Only an enabled main window opens its menu from the keyboard; the menu is the
  # program's other visible window.
  local menu=""
  for _ in $(seq 6); do
    keys "$main" alt+f
    for _ in $(seq 25); do
      menu=$(xdotool search --onlyvisible --class '^VX7Update$' 2>/dev/null | grep -vx "$main" || true)
      [ -n "$menu" ] && break 2
      sleep 0.2
    done
  done
  [ -n "$menu" ] || fail "the main window did not open its File menu"
  xdotool key x
  ended "$app_pid" 30 || fail "the main window did not end from its File menu"
  wait "$app_pid" || fail "VX7Update ended with exit code $?"
  [ "$(wc -l <"$records")" -eq 1 ] || fail "more than one update ran: $(cat "$records")"
  rm -f "$records"

  stop "$sim_pid"
  grep -q " 0 violations" "$tmp/vx7sim.log" || fail "vx7sim: $(cat "$tmp/vx7sim.log")"
  echo "ok: $scenario"
}
update keys
update clicks

# --- The station's window stopped while a unit waits for its power cycle (a fixture whose
# hands are slow: vx7sim with a control nobody drives).
scenario="station stopped while a unit writes"
state=$XDG_STATE_HOME/vx7update
mkdir -p "$state"
cat >"$state/station.json" <<'JSON'
{"ports": ["COM9"], "lot": "負荷ロット", "versions": {"負荷ロット": "2.00.0001"}}
JSON
rm -f "$state/records.jsonl"
start_sim --restart-ms 300 --control "$tmp/control9"
load_cores
start_app --station
win=$(window 'VX7 量産モード' 120) || fail "no station window"
keys "$win" Tab space # 開始 (from the lot field)
end=$((SECONDS + 300))
until grep -q "COM9 waits for its power cycle" "$tmp/vx7sim.log"; do
  [ $SECONDS -lt $end ] || fail "the unit never reached its power cycle: $(cat "$tmp/vx7sim.log")"
  sleep 0.5
done
# The question is the program's other window of that title.
question() {
  local end=$((SECONDS + 60)) id
  while [ $SECONDS -lt $end ]; do
    id=$(xdotool search --onlyvisible --name 'VX7 量産モード' 2>/dev/null | grep -vx "$win" | head -n 1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  return 1
}
keys "$win" Tab space # 停止 (the focus left on the lot field once the controls changed)
box=$(question) || fail "停止 asked nothing while a unit waits for its power cycle"
keys "$box" Escape # いいえ
gone "$box" 30 || fail "the question ignored Escape"
sleep 1
kill -0 "$app_pid" 2>/dev/null || fail "the station ended after いいえ"
[ ! -s "$state/records.jsonl" ] || fail "いいえ ended the unit: $(cat "$state/records.jsonl")"
keys "$win" Escape # the window's close
box=$(question) || fail "closing asked nothing while a unit waits for its power cycle"
keys "$box" y # はい(&Y)
ended "$app_pid" 60 || fail "the station window did not close after はい"
wait "$app_pid" || fail "VX7Update ended with exit code $?"
unload_cores
python3 - "$state/records.jsonl" <<'PY' || fail "the interrupted unit's record"
import json, sys
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
assert len(records) == 1, records
r = records[0]
assert r["verdict"] == "NG" and r["interrupted"] is True, r
assert r["lot"] == "負荷ロット" and r["mode"] == "station" and r["port"] == "COM9", r
PY
stop "$sim_pid"
grep -q " 0 violations" "$tmp/vx7sim.log" || fail "vx7sim: $(cat "$tmp/vx7sim.log")"
echo "ok: $scenario"
