#!/usr/bin/env bash
# A station's records folder on a share that goes away and comes back while vx7update-cli
# watch runs on two simulated modules' ports (vx7sim's simulated hands feed two modules
# each). As root the share is a bind mount that is unmounted (its empty mount point stays,
# as a file server's does) and mounted again, and the station runs as an unprivileged
# account; otherwise the folder is renamed away and back. The line goes on while the share
# is away (a unit starts, "未転送" is said), nothing is made where the share was, and once
# it is back the computer's file there holds every record exactly once, in the journal's
# order. With --rename the folder is renamed in any case.
set -euo pipefail
source_dir=$1
bin=$2/bin
rename=false
[ "${3:-}" = --rename ] && rename=true
# shellcheck source=SCRIPTDIR/Unprivileged.bash
source "$(dirname "$0")/Unprivileged.bash"
run=()
mounted=false
if ! $rename && can_run_as_nobody && mount --help >/dev/null 2>&1; then
  nobody_tree
  work=$NOBODY_TREE
  # as_nobody's command, which timeout can run as well.
  run=(setpriv --reuid=nobody --regid=nogroup --clear-groups --
    env HOME="$work/home" TMPDIR="$work/tmp")
else
  work=$(mktemp -d)
fi
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if $mounted; then umount "$work/share" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/ports" "$work/state" "$work/server" "$work/share"
install -m 644 "$source_dir/config/vx7update-demo.ini" "$work/vx7update.ini"
if [ ${#run[@]} -gt 0 ]; then
  cp "$bin/vx7sim" "$bin/vx7update-cli" "$work/"
  bin=$work
  chown nobody:nogroup "$work/ports" "$work/state" "$work/server" "$work/share"
  if mount --bind "$work/server" "$work/share"; then
    mounted=true
  fi
fi
share_away() {
  if $mounted; then umount "$work/share"; else mv "$work/share" "$work/share-away"; fi
}
share_back() {
  if $mounted; then
    mount --bind "$work/server" "$work/share"
  else
    mv "$work/share-away" "$work/share"
  fi
}
# Where the share's files are while it is away, and once it is back.
server=$work/server
$mounted || server=$work/share

for port in 10 11; do
  "${run[@]}" "$bin/vx7sim" --port "COM$port" --ports-dir "$work/ports" \
    --config "$work/vx7update.ini" --restart-ms 300 --version-after-update 2.00.0001 \
    --control "$work/ports/control$port" --hands 2 >"$work/sim$port.log" 2>&1 &
  pids+=($!)
done
for _ in $(seq 100); do
  [ -L "$work/ports/com10" ] && [ -L "$work/ports/com11" ] && break
  sleep 0.05
done

# Reads watch's lines: the share goes at the first result, and comes back once a unit has
# started while it was away and the backlog has been said.
share_hand() {
  local line state=here
  while IFS= read -r line; do
    case $state:$line in
      here:*"#"[0-9]*" OK "*)
        share_away
        state=away
        ;;
      away:*"記録の保存先に届きません (未転送 "*)
        state=told
        ;;
      told:*"] 書き込み中")
        sleep 2
        if [ -e "$work/share/records-"*.jsonl ] || { ! $mounted && [ -e "$work/share" ]; }; then
          echo "the share was made again on the local disk" >&2
          ls -la "$work/share" >&2 || true
          touch "$work/made-locally"
        fi
        share_back
        state=back
        ;;
    esac
  done
  echo "$state" >"$work/share-hand"
}

status=0
XDG_STATE_HOME=$work/state timeout --kill-after=10s 200s "${run[@]}" "$bin/vx7update-cli" \
  --ports-dir "$work/ports" --config "$work/vx7update.ini" --record "$work/share/" \
  --port COM10 --port COM11 watch --lot 共有ロット --expect-version 2.00.0001 --count 4 \
  2>&1 | tee "$work/watch.log" | share_hand || status=$?
for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
wait "${pids[@]}" 2>/dev/null || true
cat "$work/watch.log"
[ "$status" -eq 0 ] || { echo "watch ended with $status" >&2; exit 1; }
[ "$(cat "$work/share-hand")" = back ] || { echo "the share never went and came back" >&2; exit 1; }
[ ! -e "$work/made-locally" ]
grep -q "合計 4  OK 4  NG 0" "$work/watch.log"
grep -q "記録を保存先に転送しました" "$work/watch.log"
journal=$(echo "$work"/state/vx7update/journals/records-*.jsonl)
files=("$server"/records-*.jsonl)
[ ${#files[@]} -eq 1 ] || { echo "not one computer's file: ${files[*]}" >&2; exit 1; }
cmp "$journal" "${files[0]}" || { echo "the share's file is not the journal" >&2; exit 1; }
python3 "$(dirname "$0")/StationRecords.py" "${files[0]}" 共有ロット 2.00.0001 \
  COM10 COM10 COM11 COM11
python3 - "${files[0]}" <<'EOF'
import json, re, sys
ids = [json.loads(line)["id"] for line in open(sys.argv[1], encoding="utf-8")]
assert len(set(ids)) == len(ids) == 4, ids
assert all(re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", i)
           for i in ids), ids
EOF
