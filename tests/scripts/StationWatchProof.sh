#!/usr/bin/env bash
# The station's word rests on what the module in the socket proves, over vx7sim ptys, with
# an operator who errs at each hand-over:
# - COM15: no power cycle within the time-out (NG), then the module switched off and on
#   instead of taken out: it comes back as the same unit, proven by its own CRC, never 済,
#   its own 38400 restored;
# - COM16: while the station waits for the serial number the module is swapped for
#   another, then the label is scanned: the number and the update go to the module that is
#   there; a port number typed while it is written is not taken for its power cycle;
# - COM17: at the prompt the written module is swapped for one at 19200 that reports the
#   lot's version (as one left NG at its power cycle does): NG as a swap, the new one a unit
#   of its own, written because its CRC does not prove the image;
# - COM18: after an NG at the power cycle a fresh module is put in 1.4 s after the old one
#   is out: it is the next unit at once;
# - COM19: a failed CRC check, the station started again with the module in: never 済;
# - COM20: the station stopped at the prompt, the module cycled by hand, the next start:
#   worked again as the same unit, its own speed restored.
# Arguments: the source folder, the build folder.
set -euo pipefail
source_dir=$1
bin=$2/bin
# shellcheck source=SCRIPTDIR/StationWatchLine.bash
source "$(dirname "$0")/StationWatchLine.bash"
sim() { # PORT OPTIONS...
  local port=$1
  shift
  line_sim "$port" "sim$port.log" --speed 38400 --control "$work/control$port" "$@"
}
control() { # PORT COMMAND...
  local port=$1
  shift
  echo "$*" >"$work/control$port"
}
watch() { # PORT OPTIONS...
  local port=$1
  shift
  timeout --kill-after=10s 240s "$bin/vx7update-cli" --ports-dir "$work" --config "$config" \
    --record "$work/records$port.jsonl" --port "COM$port" watch --lot 証明ロット \
    --expect-version 2.00.0001 "$@"
}
records() { # PORT PYTHON-CHECK
  python3 - "$work/records$1.jsonl" "$2" <<'PY'
import json, sys
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
exec(sys.argv[2])
PY
}

# COM15: an NG module power-cycled in place comes back as the same unit.
com15() {
cycled=false
watch 15 --count 2 --power-cycle-timeout 5 | tee "$work/watch15.log" | while IFS= read -r line; do
  case $line in
    *"[COM15] 取り外してください")
      if ! $cycled; then
        cycled=true
        control 15 power-cycle 800
      fi
      ;;
  esac
done || true
records 15 '
assert [r["verdict"] for r in records] == ["NG", "OK"], records
assert records[0]["failure_stage"] == "power-cycle", records
assert records[1]["rework_of"] == 1 and records[1]["module_id"] == records[0]["module_id"], records
assert records[1]["proof_crc"] == records[1]["image_crc"], records
assert not any(s["step"] == "erase" for s in records[1]["steps"]), records
' || fail "COM15: the NG module that came back"
"$bin/vx7update-cli" --ports-dir "$work" --config "$config" --port COM15 find >"$work/find15.log" 2>&1 ||
  fail "COM15: no reader found afterwards"
grep -q 38400 "$work/find15.log" || fail "COM15: its own speed was not restored"
echo "COM15: NG, then worked again as the same unit, proven by its CRC, 38400 restored"
}

# COM16: swapped while its serial number is awaited; a port number typed mid-write.
com16() {
mkfifo "$work/scanner16"
exec 7<>"$work/scanner16"
watch 16 --count 1 --serial scan <&7 | tee "$work/watch16.log" | while IFS= read -r line; do
  case $line in
    *"[COM16] 製造番号を読んでください")
      control 16 remove
      sleep 0.5
      control 16 insert version=1.00.0000
      sleep 1.5
      echo SN0001 >&7
      ;;
    *"[COM16] 書き込み中")
      echo 16 >&7
      ;;
    *"[COM16] 電源を入れ直してください")
      sleep 1
      control 16 power-cycle
      ;;
  esac
done || true
exec 7>&-
grep -q "\[COM16\] 電源の入れ直しを待っていません" "$work/watch16.log" ||
  fail "COM16: the typed port number was taken"
records 16 '
assert len(records) == 1, records
r = records[0]
assert r["serial"] == "SN0001" and r["rom_before"] == "1.00.0000" and r["verdict"] == "OK", r
' || fail "COM16: the module swapped during the serial wait"
echo "COM16: the number and the update went to the module in the socket; the early word refused"
}

# COM17: a look-alike put in at the prompt.
com17() {
swapped=false
watch 17 --count 2 | tee "$work/watch17.log" | while IFS= read -r line; do
  case $line in
    *"[COM17] 電源を入れ直してください")
      if ! $swapped; then
        swapped=true
        control 17 remove
        control 17 insert version=2.00.0001 speed=19200
      else
        control 17 power-cycle
      fi
      ;;
  esac
done || true
records 17 '
assert [r["verdict"] for r in records] == ["NG", "OK"], records
assert records[0]["failure_stage"] == "power-cycle", records
assert any("替わりました" in a for a in records[0]["advice"]), records
assert records[1]["rom_before"] == "2.00.0001" and records[1]["reader_speed"] == 19200, records
assert records[1]["proof_crc"] != records[1]["image_crc"], records
assert records[1]["module_id"] != records[0]["module_id"], records
' || fail "COM17: the swap at the prompt"
echo "COM17: the look-alike swap seen by its factory data; the new module written in its own unit"
}

# COM18: a quick swap after an NG at the power cycle.
com18() {
quick=false
watch 18 --count 2 --power-cycle-timeout 5 | while IFS= read -r line; do
  echo "$(date +%s.%N) $line" >>"$work/watch18.log"
  case $line in
    *"[COM18] 取り外してください")
      if ! $quick; then
        quick=true
        control 18 remove
        sleep 1.4
        control 18 insert
      fi
      ;;
    *"[COM18] 電源を入れ直してください")
      $quick && control 18 power-cycle
      ;;
  esac
done || true
records 18 '
assert [r["verdict"] for r in records] == ["NG", "OK"], records
' || fail "COM18: the module put in after the NG"
python3 - "$work/watch18.log" <<'PY' || fail "COM18: the fresh module waited"
import sys
lines = [l.split(" ", 1) for l in open(sys.argv[1], encoding="utf-8")]
removal = next(float(t) for t, l in lines if "取り外してください" in l)
second = [float(t) for t, l in lines if "書き込み中" in l][1]
assert second - removal < 20, second - removal
PY
echo "COM18: the fresh module after the NG was the next unit at once"
}

# COM19: a failed CRC check, the station started again with the module still in.
com19() {
  watch 19 --count 1 >"$work/watch19.log" 2>&1 || true
  watch 19 --count 1 >>"$work/watch19.log" 2>&1 || true
  records 19 '
assert [r["verdict"] for r in records] == ["NG", "NG"], records
assert [r["failure_stage"] for r in records] == ["verify", "verify"], records
assert records[1]["rework_of"] == 1, records
assert records[1]["proof_crc"] != records[1]["image_crc"], records
' || fail "COM19: the module whose CRC failed"
  echo "COM19: a failed CRC check and a restart: never 済, written again and NG again"
}

# COM20: the station stopped at the prompt, the module cycled, the next morning's start.
com20() {
  # Started as itself, not through watch(), so that the signal reaches it.
  "$bin/vx7update-cli" --ports-dir "$work" --config "$config" --record "$work/records20.jsonl" \
    --port COM20 watch --lot 証明ロット --expect-version 2.00.0001 >"$work/watch20.log" 2>&1 &
  local station=$!
  for _ in $(seq 1200); do
    grep -q "\[COM20\] 電源を入れ直してください" "$work/watch20.log" && break
    sleep 0.1
  done
  kill -TERM "$station"
  wait "$station" || true
  control 20 power-cycle
  sleep 2
  watch 20 --count 1 >>"$work/watch20.log" 2>&1 || true
  records 20 '
assert [r["verdict"] for r in records] == ["NG", "OK"], records
assert records[0]["interrupted"] is True, records
assert records[1]["rework_of"] == 1, records
assert records[1]["proof_crc"] == records[1]["image_crc"], records
' || fail "COM20: the module of the unit stopped at its prompt"
  "$bin/vx7update-cli" --ports-dir "$work" --config "$config" --port COM20 find >"$work/find20.log" 2>&1 ||
    fail "COM20: no reader found afterwards"
  grep -q 38400 "$work/find20.log" || fail "COM20: its own speed was not restored"
  echo "COM20: stopped at the prompt, cycled, started again: worked again as itself, 38400 restored"
}

# Each port on its own, all at once, as on a line.
sim 15
sim 16 --version 2.00.0001
sim 17
sim 18
sim 19 --fault wrong-crc
sim 20
scenarios=()
for port in 15 16 17 18 19 20; do
  "com$port" &
  scenarios+=($!)
done
failed=0
for scenario in "${scenarios[@]}"; do
  wait "$scenario" || failed=1
done
[ "$failed" = 0 ] || exit 1

for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
wait "${pids[@]}" 2>/dev/null || true
pids=()
for port in 15 16 17 18 19 20; do
  grep -q " 0 violations" "$work/sim$port.log" || fail "violations on COM$port"
done
echo "ok"
