# Sourced by the console station's scripts (source_dir and bin set first): a work folder
# with the demo product configuration, simulated modules whose links live in it, and a
# failure that shows every log and record there. Every process started goes into pids and
# ends with the script (LINE_STOP_SIGNAL, TERM unless set).
work=$(mktemp -d)
pids=()
line_cleanup() {
  for pid in "${pids[@]}"; do kill "-${LINE_STOP_SIGNAL:-TERM}" "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap line_cleanup EXIT
config="$work/vx7update.ini"
install -m 600 "$source_dir/config/vx7update-demo.ini" "$config"

# fail REASON: says it, then every log, records file (in a records folder too), running
# mark and used serial numbers' file of the work folder.
fail() {
  echo "FAIL: $*"
  for file in "$work"/*.log "$work"/*.jsonl "$work"/*/*.jsonl "$work"/*.jsonl.running/* \
    "$work"/*.used; do
    [ -f "$file" ] && { echo "--- $file"; cat "$file"; }
  done
  # A script's own look at what failed, when it has one.
  if declare -F line_fail_also >/dev/null; then line_fail_also; fi
  exit 1
}

# line_sim PORT LOG OPTIONS...: a simulated module on COMn, its link in the work folder
# (or in LINE_PORTS_DIR) and its control, when OPTIONS give one, ready when this returns.
line_sim() {
  local port=$1 log=$2 folder=${LINE_PORTS_DIR:-$work}
  shift 2
  rm -f "$folder/com$port"
  "$bin/vx7sim" --port "COM$port" --ports-dir "$folder" --config "$config" --restart-ms 300 \
    --version-after-update 2.00.0001 "$@" >"$work/$log" 2>&1 &
  pids+=($!)
  local control=""
  local args=("$@")
  for ((i = 0; i + 1 < ${#args[@]}; i++)); do
    [ "${args[i]}" = --control ] && control=${args[i + 1]}
  done
  for _ in $(seq 100); do
    [ -L "$folder/com$port" ] && { [ -z "$control" ] || [ -p "$control" ]; } && break
    sleep 0.05
  done
}
