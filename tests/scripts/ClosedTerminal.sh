#!/usr/bin/env bash
# An update in a real terminal (an interactive shell in tmux) whose terminal is closed at
# four moments: while the reader is looked for, while the flash is erased, while it is
# written and while the reader's speed is restored. The shell passes its SIGHUP on to the
# job and the kernel sends one more to the foreground group: every time the update's
# record is written (interrupted, NG) and no process of the run is left.
set -euo pipefail
source_dir=$1
bin=$2/bin
if ! command -v tmux >/dev/null; then
  echo "SKIPPED: tmux is not installed"
  exit 77
fi
work=$(mktemp -d)
# A server of our own: the user's tmux sessions are none of our business.
socket=vx7closed-$$
# Its panes start through a shell that runs commands (an account's own may be nologin).
export SHELL=/bin/sh
sim=""
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  [ -z "$sim" ] || kill "$sim" 2>/dev/null || true
  pkill -f -- "--ports-dir $work" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
config="$work/vx7update.ini"
install -m 600 "$source_dir/config/vx7update-demo.ini" "$config"
records="$work/records.jsonl"
fail() {
  echo "closed terminal: $*" >&2
  cat "$work"/pane-*.txt "$records" "$work"/sim-*.log 2>/dev/null >&2 || true
  exit 1
}
# The run's processes: the tool, named by its own ports folder.
tools() { pgrep -f -- "vx7update-cli --ports-dir $work" || true; }

moments=("Check PORT:7" "イレース [" "ライト [" "ボーレート復元中...")
stages=(find erase write restore)
for i in "${!moments[@]}"; do
  moment=${moments[$i]}
  "$bin/vx7sim" --port COM7 --ports-dir "$work" --config "$config" >"$work/sim-$i.log" 2>&1 &
  sim=$!
  for _ in $(seq 100); do [ -L "$work/com7" ] && break; sleep 0.05; done
  tmux -L "$socket" new-session -d -s closed -x 80 -y 24 \
    "env -i HOME='$work' TERM=xterm-256color LANG=C.UTF-8 PATH='$PATH' bash --norc --noprofile -i"
  tmux -L "$socket" send-keys -t closed \
    "'$bin/vx7update-cli' --ports-dir '$work' --config '$config' --record '$records' --port COM7 --yes update" Enter
  seen=false
  for _ in $(seq 600); do
    tmux -L "$socket" capture-pane -p -t closed >"$work/pane-$i.txt" 2>/dev/null || true
    if grep -qF -- "$moment" "$work/pane-$i.txt"; then
      seen=true
      break
    fi
    sleep 0.1
  done
  $seen || fail "\"$moment\" never shown"
  [ -n "$(tools)" ] || fail "the tool is not running at \"$moment\""
  # The terminal goes: its window closed, the pty's master with it.
  tmux -L "$socket" kill-server
  for _ in $(seq 300); do
    [ -z "$(tools)" ] && break
    sleep 0.1
  done
  [ -z "$(tools)" ] || fail "the tool still runs 30 s after its terminal closed at \"$moment\""
  kill "$sim"
  wait "$sim" 2>/dev/null || true
  sim=""
  rm -f "$work/com7"
  count=$(grep -c . "$records" 2>/dev/null || true)
  [ "$count" = $((i + 1)) ] || fail "$count records after the terminal closed at \"$moment\""
  python3 - "$records" "${stages[$i]}" <<'PYTHON' || fail "the record at \"$moment\""
import json, sys
record = json.loads(open(sys.argv[1], encoding="utf-8").read().splitlines()[-1])
assert record["verdict"] == "NG" and record["interrupted"] is True, record
# The stage under way when the terminal closed, or the one just after it.
assert record["failure_stage"] in {"find": ("find",), "erase": ("erase", "write"),
                                   "write": ("write", "verify"),
                                   "restore": ("restore", "version")}[sys.argv[2]], record
PYTHON
  echo "closed at \"$moment\": recorded $(tail -1 "$records" | python3 -c 'import json,sys; r=json.load(sys.stdin); print(r["failure_stage"])')"
done
left=$(pgrep -f -- "$work" || true)
[ -z "$left" ] || fail "left behind: $(ps -o pid,args -p "${left//$'\n'/,}")"
echo "four records, nothing left"
