#!/usr/bin/env python3
"""Checks a station's records: one per unit, every one OK in the lot with the version it
was updated to, numbered 1 to N in the lot, and the units' ports as given (a port once per
unit it had).
Usage: StationRecords.py RECORDS LOT ROM_AFTER PORT..."""
import json
import sys

path, lot, rom_after, *ports = sys.argv[1:]
with open(path, encoding="utf-8") as lines:
    records = [json.loads(line) for line in lines]
assert len(records) == len(ports), records
assert sorted(r["sequence"] for r in records) == list(range(1, len(ports) + 1)), records
for r in records:
    assert r["lot"] == lot and r["mode"] == "station" and r["verdict"] == "OK", r
    assert r["rom_after"] == rom_after and r["expected_version"] == rom_after, r
assert sorted(r["port"] for r in records) == sorted(ports), records
