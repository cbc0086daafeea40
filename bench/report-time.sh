#!/usr/bin/env bash
# Lot report time: `vx7update-cli report` over 200,000 station records (four stations'
# files in one folder, 20 lots, a serial number each), with and without the CSV. Prints
# the wall time of each against the goal (2 s).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps
scripts/build >/dev/null
bin="${VX7_BUILD_DIR:-build}/bin"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" <<'PYTHON'
import json, sys
work = sys.argv[1]
files = [open(f"{work}/records-pc{i}.jsonl", "w", encoding="utf-8") for i in range(4)]
for n in range(200000):
    ok = n % 17 != 0
    r = {"tool": "VX7Update 1.0.0.0", "start": f"2026-12-{1 + n // 10000:02d}T08:{n // 60 % 60:02d}:{n % 60:02d}Z",
         "end": f"2026-12-{1 + n // 10000:02d}T08:{n // 60 % 60:02d}:{n % 60:02d}Z", "host": "pc",
         "port": "COM3", "reader_speed": 38400, "model": "G715N8HX ", "rom_before": "1.00.0000",
         "rom_after": "2.00.0001", "image": "built-in", "image_crc": "F124", "device_crc": "F124",
         "cpu": "RX231", "boot_rate": 1000000,
         "steps": [{"step": s, "ok": True, "ms": 500 + n % 300} for s in
                   ("link", "program-mode", "connect", "id-check", "erase", "write", "verify",
                    "restore", "version")],
         "verdict": "OK" if ok else "NG", "failure_stage": None if ok else "write", "advice": [],
         "interrupted": False, "lot": f"ロット{n % 20}", "station": f"pc{n % 4}",
         "sequence": n // 80 + 1, "mode": "station", "expected_version": "2.00.0001",
         "serial": f"SN-{n:07d}"}
    # Compact and with sorted keys, as the program writes its records.
    files[n % 4].write(json.dumps(r, ensure_ascii=False, separators=(",", ":"), sort_keys=True) + "\n")
PYTHON
TIMEFORMAT=%R
report=$( { time "$bin/vx7update-cli" report --records "$work" >"$work/report.txt"; } 2>&1 )
csv=$( { time "$bin/vx7update-cli" report --records "$work" --csv "$work/all.csv" >/dev/null; } 2>&1 )
echo "records: $(cat "$work"/records-*.jsonl | wc -l), lots: $(grep -c '^ロット' "$work/report.txt")"
echo "report          ${report} s   (goal <= 2 s)"
echo "report + CSV    ${csv} s   (goal <= 2 s)"
