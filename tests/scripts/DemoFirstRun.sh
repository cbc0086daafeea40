#!/usr/bin/env bash
# A newcomer's first run of scripts/demo without a display: the update ends OK, the
# simulator saw no violation, and nothing warns although the demo configuration in the
# tree is readable by others, as a fresh clone leaves it.
set -euo pipefail
source_dir=$1
build_dir=$2
out=$(mktemp)
# The demo's own temporary folders are made in here.
demo_tmp=$(mktemp -d)
trap 'rm -f "$out"; rm -rf "$demo_tmp"' EXIT
chmod 644 "$source_dir/config/vx7update-demo.ini"
env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR="$demo_tmp" VX7_BUILD_DIR="$build_dir" \
  "$source_dir/scripts/demo" >"$out" 2>&1 || {
  cat "$out"
  exit 1
}
cat "$out"
grep -q "アップデートが正常に終了しました" "$out"
grep -q " 0 violations" "$out"
if grep -q "他のユーザーも読めます" "$out"; then
  echo "the demo warned about its own configuration" >&2
  exit 1
fi
# The record went to the demo's own folder and went away with it.
if ! grep -q "^記録: $demo_tmp/tmp\.[^/]*/" "$out"; then
  echo "the demo did not keep its record in its own folder" >&2
  exit 1
fi
if [ -n "$(ls -A "$demo_tmp")" ]; then
  echo "the demo left files behind: $(ls -A "$demo_tmp")" >&2
  exit 1
fi
