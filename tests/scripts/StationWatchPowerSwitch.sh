#!/usr/bin/env bash
# The fixture switches each module's power: vx7update-cli watch with --power-command on
# two vx7sim ptys whose supply a relay switches (--relay) and whose simulated hands only
# plug and remove modules. Nobody is asked for a power cycle; every unit is OK, proven and
# recorded as switched. Then a port whose relay channel is broken: NG at the power cycle,
# the relay's own words in the log and the advice. Then one port through a relay that
# hangs, one that leaves the power off, one that exits 1: each NG at the power cycle,
# nothing hangs, and the next module works. Then a single update with the switch.
# Arguments: the source folder, the build folder.
set -euo pipefail
source_dir=$1
bin=$2/bin
# shellcheck source=SCRIPTDIR/StationWatchLine.bash
source "$(dirname "$0")/StationWatchLine.bash"
relay=$source_dir/tests/scripts/RelayControl.sh
export RELAY_DIR=$work
sim() { # PORT OPTIONS...
  local port=$1
  shift
  line_sim "$port" "sim$port.log" --speed 38400 --control "$work/control$port" --relay "$@"
}
records() { # FILE PYTHON-CHECK
  python3 - "$1" "$2" <<'PY'
import json, sys
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
exec(sys.argv[2])
PY
}

# Two ports, two modules each, no hands at any power cycle.
sim 21 --hands 2
sim 22 --hands 2
timeout --kill-after=10s 240s "$bin/vx7update-cli" --ports-dir "$work" --config "$config" \
  --record "$work/records.jsonl" --port COM21 --port COM22 --fast --power-command "$relay" \
  --power-off-ms 700 watch --lot 治具ロット --expect-version 2.00.0001 --count 4 \
  </dev/null >"$work/watch.log" 2>&1 || fail "watch with the fixture's switch did not end well"
grep -q "電源を入れ直してください" "$work/watch.log" && fail "somebody was asked for a power cycle"
grep -q "電源を切り替えています" "$work/watch.log" || fail "the power cycle was not shown as switched"
records "$work/records.jsonl" '
assert len(records) == 4, records
for r in records:
    assert r["verdict"] == "OK" and r["power_cycle"] == "switch", r
    assert r["identity"] == "factory-data" and r["rom_after"] == "2.00.0001", r
' || fail "the switched units' records"
echo "two ports, four units: OK, every power cycle switched by the fixture"

# A relay channel that is broken: NG there, the relay's words kept, the next unit waits.
sim 23
touch "$work/broken23"
timeout --kill-after=10s 120s "$bin/vx7update-cli" --ports-dir "$work" --config "$config" \
  --record "$work/broken.jsonl" --port COM23 --power-command "$relay" watch --lot 治具ロット \
  --expect-version 2.00.0001 --count 1 </dev/null >"$work/broken.log" 2>&1 && fail "a broken relay ended well"
grep -q "no relay channel for COM23" "$work/broken.log" || fail "the relay's words are not in the log"
records "$work/broken.jsonl" '
assert len(records) == 1, records
r = records[0]
assert r["verdict"] == "NG" and r["failure_stage"] == "power-cycle", r
assert r["power_cycle"] == "switch", r
assert any("no relay channel for COM23" in a for a in r["advice"]), r
' || fail "the broken relay's record"
echo "a broken relay channel: NG at the power cycle, in the relay's own words"

# A relay that hangs, then one that never switches the power back, then one that fails:
# each unit NG at the power cycle, then a module that works. The modules are changed by
# hand after each NG.
sim 25
swap25() {
  echo remove >"$work/control25"
  sleep 1
  echo insert >"$work/control25"
}
touch "$work/hang25"
timeout --kill-after=10s 300s "$bin/vx7update-cli" --ports-dir "$work" --config "$config" \
  --record "$work/faults.jsonl" --port COM25 --power-command "$relay" --power-cycle-timeout 5 \
  watch --lot 治具ロット --expect-version 2.00.0001 --count 4 </dev/null 2>&1 |
  tee "$work/faults.log" | while IFS= read -r line; do
  case $line in
    *"] #1 NG"*) touch "$work/stuck25" && swap25 ;;
    *"] #2 NG"*) touch "$work/fail25" && swap25 ;;
    *"] #3 NG"*) rm -f "$work/fail25" && swap25 ;;
  esac
done || true
records "$work/faults.jsonl" '
assert [r["verdict"] for r in records] == ["NG", "NG", "NG", "OK"], records
for r in records[:3]:
    assert r["failure_stage"] == "power-cycle" and r["power_cycle"] == "switch", r
words = [" ".join(r["advice"]) for r in records[:3]]
assert "still running after 10000 ms" in words[0], words
assert "電源の入れ直しが確認できません" in words[1], words
assert "exited with code 1" in words[2] and "relay board did not answer" in words[2], words
assert records[3]["rom_after"] == "2.00.0001", records
' || fail "the relay's faults"
echo "a relay that hangs, one that leaves the power off, one that fails: NG each, then OK"

# The single update: no prompt, the switch does it.
sim 24
timeout --kill-after=10s 120s "$bin/vx7update-cli" --ports-dir "$work" --config "$config" \
  --record "$work/single.jsonl" --port COM24 --power-command "$relay" update \
  </dev/null >"$work/single.log" 2>&1 || fail "the single update with the switch"
grep -q "電源再投入" "$work/single.log" && fail "the single update asked for a power cycle"
records "$work/single.jsonl" '
assert [r["verdict"] for r in records] == ["OK"] and records[0]["power_cycle"] == "switch", records
' || fail "the single update's record"
echo "a single update: its power cycle switched, nobody asked"

# A module whose firmware is gone sits in its boot loader: no reader answers. The station
# finds it by the loader's answer to bit-rate matching, the relay starts the loader over,
# and it is written as rewrite mode writes; its record says so.
sim 26 --boot-mode --speed 19200 --flash-dump "$work/flash26.bin"
sim_pid=${pids[-1]}
timeout --kill-after=10s 180s "$bin/vx7update-cli" --ports-dir "$work" --config "$config" \
  --record "$work/boot.jsonl" --port COM26 --power-command "$relay" watch --lot 治具ロット \
  --expect-version 2.00.0001 --count 1 </dev/null >"$work/boot.log" 2>&1 ||
  fail "watch did not bring back the module in its boot loader"
grep -q "ブートモードのモジュールです" "$work/boot.log" || fail "the boot loader was not said"
records "$work/boot.jsonl" '
assert len(records) == 1, records
r = records[0]
assert r["verdict"] == "OK" and r["rewrite"] is True and r["rom_after"] == "2.00.0001", r
' || fail "the rewritten module's record"
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
grep -q " 0 violations" "$work/sim26.log" || fail "the module in its boot loader saw violations"
python3 - "$work/flash26.bin" "$source_dir/resources/HexData1.bin" <<'PY' ||
import sys
flash, image = (open(name, "rb").read() for name in sys.argv[1:])
# The image's top 16 KB are the loader's, never written.
assert flash[-len(image):][:-0x4000] == image[:-0x4000], "the flash differs from the image"
PY
  fail "the rewritten module's flash"
echo "a module in its boot loader: found, its loader started over, written as rewrite mode"
