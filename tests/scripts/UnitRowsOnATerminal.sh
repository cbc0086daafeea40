#!/usr/bin/env bash
# Two modules updated at once on a terminal of 80 columns: each progress row takes one screen
# line (cut to the width, a full-width character counting two), so every redraw leaves
# exactly one line per unit and no half row behind; once the closing table is shown, no
# row is left on the screen or above it. With "watch" the same holds for the station's
# rows, two modules fed by vx7sim's hands, and none of its lines is wrapped.
set -euo pipefail
source_dir=$1
bin=$2/bin
mode=${3:-update}
if ! command -v tmux >/dev/null; then
  echo "SKIPPED: tmux is not installed"
  exit 77
fi
work=$(mktemp -d)
session=vx7rows-$$
# A server of our own, ended with the script: the user's tmux is none of our business, and
# a time-out must not leave a server, the tool or its shell's sleep behind.
# Its panes start through a shell that runs commands (an account's own may be nologin).
tmux() { SHELL=/bin/sh command tmux -L "$session" "$@"; }
sims=()
cleanup() {
  tmux kill-server 2>/dev/null || true
  for sim in "${sims[@]}"; do kill "$sim" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
config="$work/vx7update.ini"
install -m 600 "$source_dir/config/vx7update-demo.ini" "$config"
sim_options=()
command=(--yes update)
# A row shows its bar ("[####....."); a half row left behind shows the start of one.
row='\[[#.]\{3,\}'
if [ "$mode" = watch ]; then
  sim_options=(--restart-ms 300 --version-after-update 2.00.0001 --hands 1)
  command=(watch --lot 端末ロット --expect-version 2.00.0001 --count 2)
  row='書き込み中 #[0-9]\+ [0-9]\+%'
fi
for port in 7 8; do
  "$bin/vx7sim" --port "COM$port" --ports-dir "$work" --config "$config" "${sim_options[@]}" \
    >"$work/sim$port.log" 2>&1 &
  sims+=($!)
done
for _ in $(seq 100); do
  [ -L "$work/com7" ] && [ -L "$work/com8" ] && break
  sleep 0.05
done
tmux new-session -d -s "$session" -x 80 -y 40 \
  "'$bin/vx7update-cli' --ports-dir '$work' --config '$config' --record '$work/r.jsonl' \
     --port COM7 --port COM8 ${command[*]}; echo \"exit=\$?\"; sleep 600"
rows() { grep -c "$row" <<<"$1" || true; }
screen=""
most=0
samples=0
for _ in $(seq 1200); do
  screen=$(tmux capture-pane -p -S - -t "$session")
  grep -q '^exit=' <<<"$screen" && break
  count=$(rows "$screen")
  samples=$((samples + 1))
  if [ "$count" -gt 2 ]; then
    echo "$screen"
    echo "$count progress rows on the screen of two units" >&2
    exit 1
  fi
  [ "$count" -gt "$most" ] && most=$count
  sleep 0.25
done
echo "$screen"
grep -q '^exit=0' <<<"$screen"
if [ "$mode" = watch ]; then
  grep -q '^  合計 2  OK 2  NG 0' <<<"$screen"
else
  grep -q '^COM8     G715N8HX' <<<"$screen"
fi
# The station's lines fit as well (the update's carry the program's messages whole, and
# a long one wraps): joining the lines the terminal wrapped gives as many lines.
screen=$(tmux capture-pane -p -S - -t "$session")
joined=$(tmux capture-pane -p -J -S - -t "$session")
if [ "$mode" = watch ] && [ "$(wc -l <<<"$joined")" -ne "$(wc -l <<<"$screen")" ]; then
  echo "a line was wider than the terminal" >&2
  exit 1
fi
if [ "$most" -lt 2 ]; then
  echo "the rows were never seen in $samples looks at the screen" >&2
  exit 1
fi
if [ "$(rows "$screen")" -ne 0 ]; then
  echo "a progress row was left on the screen" >&2
  exit 1
fi
