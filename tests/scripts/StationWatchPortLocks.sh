#!/usr/bin/env bash
# Two stations (vx7update-cli watch) on one computer, each with its own ports folder and the
# same COM name, over vx7sim ptys: the hold on a port follows what its name points to now.
# - Both start before either link exists: neither holds the other off; each updates the
#   module its own link comes to point to.
# - X waits on the pty its link points to; Y's link points to that pty too: Y says who holds
#   it. X's link goes (its module's pty is another's now): X lets go, Y takes the pty and
#   updates the module there while X still runs.
# The lock files go with the holds: none is left.
set -euo pipefail
source_dir=$1
bin=$2/bin
# shellcheck source=SCRIPTDIR/StationWatchLine.bash
source "$(dirname "$0")/StationWatchLine.bash"
# COM27 without a link is /dev/ttyS26: a real UART there would be both stations' to share.
if [ "$(cat /sys/class/tty/ttyS26/type 2>/dev/null || echo 0)" != 0 ]; then
  echo "COM27 is a real serial port here"
  exit 77
fi
mkdir -p "$work/a" "$work/b" "$work/tmp"
# The stations' port locks, in their own temporary folder.
locks="$work/tmp/vx7update-ports"
line_fail_also() { ls -la "$locks" 2>/dev/null || true; }
wait_for() { # FILE PATTERN [COUNT]: until FILE has COUNT lines matching PATTERN
  local count=${3:-1}
  for _ in $(seq 2400); do
    [ "$(grep -c -- "$2" "$1" 2>/dev/null || true)" -ge "$count" ] && return 0
    sleep 0.05
  done
  fail "no \"$2\" in $1"
}
sim() { # FOLDER LOG OPTIONS...
  local folder=$1
  shift
  LINE_PORTS_DIR=$folder line_sim 27 "$@"
}
station() { # FOLDER LOG RECORDS OPTIONS...: a watch in the background; its pid in $station_pid
  local folder=$1 log=$2 records=$3
  shift 3
  TMPDIR="$work/tmp" "$bin/vx7update-cli" --ports-dir "$folder" --config "$config" \
    --record "$records" --port COM27 watch --lot 二重ロット --expect-version 2.00.0001 "$@" \
    >"$work/$log" 2>&1 &
  station_pid=$!
  pids+=("$station_pid")
}
finished() { # PID: its exit status, once it has ended within a few minutes
  local pid=$1
  for _ in $(seq 3000); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && return 124
  wait "$pid"
}

# Both started before their links exist.
station "$work/a" x.log "$work/first.jsonl" --count 1
x=$station_pid
station "$work/b" y.log "$work/first.jsonl" --count 1
y=$station_pid
wait_for "$work/x.log" "ポートがありません"
wait_for "$work/y.log" "ポートがありません"
sim "$work/b" sim-b.log --hands 1
finished "$y" || fail "Y, whose link came while X waited, did not end OK"
grep -q "使用中" "$work/y.log" && fail "Y was held off"
sim "$work/a" sim-a.log --hands 1
finished "$x" || fail "X did not end OK"
[ "$(grep -c '"verdict":"OK"' "$work/first.jsonl")" = 2 ] || fail "two units OK"
[ -z "$(ls -A "$locks")" ] || fail "lock files left"
for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
wait 2>/dev/null || true
pids=()
rm -f "$work/a/com27" "$work/b/com27"
echo "two stations, one COM name, two ports folders: each updated its own module"

# X waits on its module's pty, which Y's link then points to.
mkdir -p "$work/ops"
sim "$work/a" sim-shared.log --control "$work/ops/control27"
pty=$(sed -n 's/.*(\(\/dev\/pts\/[0-9]*\)).*/\1/p' "$work/sim-shared.log" | head -1)
[ -n "$pty" ] || fail "no pty"
station "$work/a" x2.log "$work/second.jsonl" --count 2
x=$station_pid
wait_for "$work/x2.log" "電源を入れ直してください"
echo power-cycle >"$work/ops/control27"
wait_for "$work/x2.log" "取り外してください"
echo remove >"$work/ops/control27"
wait_for "$work/x2.log" "待機中" 2
held="$locks/$(tr / _ <<<"$pty").lock"
[ -f "$held" ] || fail "X holds no lock on $pty"
ln -s "$pty" "$work/b/com27"
station "$work/b" y2.log "$work/second.jsonl" --count 1
y=$station_pid
wait_for "$work/y2.log" "COM27 は別のステーションが使用中です: pid $x ("
# X's link goes: its name points to no device now.
rm "$work/a/com27"
wait_for "$work/x2.log" "ポートがありません"
echo insert >"$work/ops/control27"
wait_for "$work/y2.log" "電源を入れ直してください"
echo power-cycle >"$work/ops/control27"
finished "$y" || fail "Y did not take the pty X let go of"
kill -0 "$x" 2>/dev/null || fail "X ended before Y"
kill -TERM "$x"
wait "$x" 2>/dev/null || true
[ "$(grep -c '"verdict":"OK"' "$work/second.jsonl")" = 2 ] || fail "two units OK"
[ -z "$(ls -A "$locks")" ] || fail "lock files left"
for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
wait 2>/dev/null || true
pids=()
grep -q " 0 violations" "$work/sim-shared.log" || fail "violations"
echo "a pty let go by X's station once its link went: Y updated its module there"
