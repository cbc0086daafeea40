#!/usr/bin/env bash
# SIGTERM while watch still reads a large records file at its start (a year of a line's
# records): it ends as any stop ends it, with its own exit code, never killed outright by
# the signal.
set -euo pipefail
source_dir=$1
bin=$2/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
install -m 600 "$source_dir/config/vx7update-demo.ini" "$work/vx7update.ini"
mkdir "$work/ports"
python3 - "$work/records.jsonl" <<'PY'
import sys
line = ('{"tool":"VX7Update 1.0.0.0","start":"2026-12-15T19:20:59Z","end":"2026-12-15T19:21:26Z",'
        '"host":"vm","port":"COM5","reader_speed":19200,"model":"G715N8HX ","rom_before":"1.00.0000",'
        '"rom_after":"2.00.0001","image":"built-in","image_crc":"F124","device_crc":"F124","cpu":"RX231",'
        '"boot_rate":19200,"steps":[],"verdict":"OK","failure_stage":null,"advice":[],"interrupted":false,'
        '"lot":"L","station":"vm","sequence":%d,"mode":"station","expected_version":"2.00.0001",'
        '"serial":"SN%07d"}\n')
with open(sys.argv[1], "w") as out:
    out.writelines(line % (i, i) for i in range(1, 300001))
PY
"$bin/vx7update-cli" --ports-dir "$work/ports" --config "$work/vx7update.ini" \
  --record "$work/records.jsonl" --port COM40 watch --lot L --expect-version 2.00.0001 \
  --serial scan </dev/null >"$work/watch.log" 2>&1 &
watch=$!
# The first line comes before the records are read.
for _ in $(seq 200); do [ -s "$work/watch.log" ] && break; sleep 0.01; done
sleep 0.05
kill -TERM "$watch"
status=0
timeout 60 tail --pid="$watch" -f /dev/null || true
wait "$watch" || status=$?
cat "$work/watch.log"
if [ "$status" -ge 128 ]; then
  echo "FAIL: watch was ended by signal $((status - 128))"
  exit 1
fi
echo "ok: watch ended with its own exit code $status"
