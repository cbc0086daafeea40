#!/usr/bin/env bash
# The lot report of two stations writing into one folder (a folder with a Japanese name),
# and its CSV as Excel on a Japanese Windows gets it: read back by Python's csv as
# utf-8-sig (the default, with CRLF line ends) and as cp932, every row equal to its record,
# serial numbers (numeric ones too) in the ="..." form that Excel keeps as text.
set -euo pipefail
bin=$1/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
folder="$work/記録フォルダ"
mkdir -p "$folder"
python3 - "$folder" <<'PYTHON'
import json, sys
folder = sys.argv[1]
def record(lot, seq, start, verdict, stage=None, ms=60000, serial=None, station="line-1"):
    r = {"tool": "VX7Update 1.0.0.0", "start": start, "end": start, "port": "COM3",
         "rom_before": "1.00.0000", "rom_after": "2.00.0001", "boot_rate": 19200,
         "steps": [{"step": "link", "ok": True, "ms": ms}], "verdict": verdict,
         "failure_stage": stage, "interrupted": False, "lot": lot, "station": station,
         "sequence": seq, "mode": "station", "expected_version": "2.00.0001"}
    if serial:
        r["serial"] = serial
    return json.dumps(r, ensure_ascii=False)
lot = "第1ロット,試作"
with open(f"{folder}/records-pc1.jsonl", "w", encoding="utf-8") as f:
    f.write(record(lot, 1, "2026-12-18T01:00:00Z", "OK", serial="SN-0001") + "\n")
    f.write(record(lot, 2, "2026-12-18T01:01:00Z", "NG", "write", 30000, "SN-0002") + "\n")
    f.write("{broken\n")
with open(f"{folder}/records-pc2.jsonl", "w", encoding="utf-8") as f:
    f.write(record(lot, 1, "2026-12-18T01:02:00Z", "OK", serial="SN-0002", station="line-2") + "\n")
    # Numbers Excel would cut: leading zeros, digits past the 15th.
    f.write(record(lot, 2, "2026-12-18T01:03:00Z", "OK", serial="000123", station="line-2") + "\n")
    f.write(record(lot, 3, "2026-12-18T01:04:00Z", "OK", serial="12345678901234567890",
                   station="line-2") + "\n")
PYTHON
"$bin/vx7update-cli" report --records "$folder" --lot "第1ロット,試作" --csv "$work/lot.csv" \
  | tee "$work/report.txt"
grep -q "合計 5  OK 4  NG 1  済 0  歩留まり 80.0%  直行率 75.0%" "$work/report.txt"
grep -q "読めない行 1" "$work/report.txt"
"$bin/vx7update-cli" report --records "$folder" --csv "$work/lot-932.csv" --encoding cp932 >/dev/null
python3 - "$folder" "$work/lot.csv" "$work/lot-932.csv" <<'PYTHON'
import csv, io, json, sys
folder, utf8, sjis = sys.argv[1:]
raw = open(utf8, "rb").read()
assert raw.startswith(b"\xef\xbb\xbf"), "no byte-order mark"
assert raw.count(b"\r\n") == raw.count(b"\n"), "a line without CRLF"
records = []
for name in ("records-pc1.jsonl", "records-pc2.jsonl"):
    for line in open(f"{folder}/{name}", encoding="utf-8"):
        try:
            records.append(json.loads(line))
        except ValueError:
            pass
for path, encoding in ((utf8, "utf-8-sig"), (sjis, "cp932")):
    rows = list(csv.reader(io.open(path, encoding=encoding, newline="")))
    assert rows[0][:3] == ["日時", "ロット", "製造番号"], rows[0]
    assert len(rows) == len(records) + 1, (path, len(rows))
    for row, record in zip(rows[1:], records):
        # The serial number as Excel keeps it text: a formula of its text.
        serial = record.get("serial", "")
        expected = [record["lot"], '="' + serial + '"' if serial else "", str(record["sequence"]),
                    record["station"], record["port"], record["verdict"],
                    record["failure_stage"] or "", record["rom_before"], record["rom_after"],
                    record["expected_version"]]
        assert row[1:11] == expected, (path, row, expected)
        assert float(row[11]) == record["steps"][0]["ms"] / 1000, row
print("CSV: rows equal to the records in utf-8-sig and cp932")
PYTHON
