#!/usr/bin/env bash
# Serial numbers at the station in the console, over ptys with vx7sim's hands: a list of
# three numbers gives two modules the first two (kept in the list's .used file) and, after
# a restart, the next module the third; scanned numbers (lines on standard input, as a
# barcode scanner types them) refuse one already recorded and take a new one; a rework lot
# takes a recorded number again and says so in its record.
set -euo pipefail
source_dir=$1
bin=$2/bin
work=$(mktemp -d)
sim=""
trap '[ -z "$sim" ] || kill "$sim" 2>/dev/null || true; rm -rf "$work"' EXIT
config="$work/vx7update.ini"
install -m 600 "$source_dir/config/vx7update-demo.ini" "$config"
records="$work/records.jsonl"
fail() {
  echo "station serials: $*" >&2
  cat "$work"/*.log "$records" 2>/dev/null >&2 || true
  exit 1
}
# watch with $1 modules fed by the simulator's hands; the rest of the arguments go to watch.
station() {
  local modules=$1 log=$2
  shift 2
  "$bin/vx7sim" --port COM7 --ports-dir "$work" --config "$config" --restart-ms 300 \
    --version-after-update 2.00.0001 --hands "$modules" >"$work/sim-$log" 2>&1 &
  sim=$!
  for _ in $(seq 100); do [ -L "$work/com7" ] && break; sleep 0.05; done
  timeout 300 "$bin/vx7update-cli" --ports-dir "$work" --config "$config" --record "$records" \
    --port COM7 --fast watch --expect-version 2.00.0001 --count "$modules" "$@" >"$work/$log" 2>&1 ||
    true
  kill "$sim"
  wait "$sim" 2>/dev/null || true
  sim=""
  rm -f "$work/com7"
}
serials() { python3 -c 'import json,sys; print(" ".join(json.loads(l).get("serial","-") + ("+" if json.loads(l).get("repeat") else "") for l in open(sys.argv[1])))' "$records"; }

printf 'SN-0001\nSN-0002\nSN-0003\n' >"$work/list.txt"
station 2 list.log --lot L1 --serial list "$work/list.txt"
[ "$(serials)" = "SN-0001 SN-0002" ] || fail "list: $(serials)"
[ "$(tr '\n' ' ' <"$work/list.txt.used")" = "SN-0001 SN-0002 " ] || fail "used: $(cat "$work/list.txt.used")"
station 1 restart.log --lot L1 --serial list "$work/list.txt"
[ "$(serials)" = "SN-0001 SN-0002 SN-0003" ] || fail "restart: $(serials)"

# Scanned: SN-0002 is recorded already and refused; SN-0100 is taken.
{ sleep 2; echo SN-0002; sleep 1; echo SN-0100; } |
  station 1 scan.log --lot L1 --serial scan
grep -q "製造番号が重複しています: SN-0002" "$work/scan.log" || fail "no refusal of SN-0002"
[ "$(serials)" = "SN-0001 SN-0002 SN-0003 SN-0100" ] || fail "scan: $(serials)"

# A rework lot takes SN-0001 again; its record says so.
{ sleep 2; echo SN-0001; } |
  station 1 rework.log --lot L1-R --serial scan --serial-repeat --rewrite-current
[ "$(serials)" = "SN-0001 SN-0002 SN-0003 SN-0100 SN-0001+" ] || fail "rework: $(serials)"
echo "serials: $(serials)"
