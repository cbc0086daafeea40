#!/usr/bin/env bash
# A newcomer's first run of scripts/demo without a display: the update ends OK, the
# simulator saw no violation, nothing warns although the demo configuration in the tree is
# readable by others, as a fresh clone leaves it, and the record stays in the demo's own
# folder. With --as-nobody the demo runs as an unprivileged account would run it, from a
# copy that account can reach, with the programs already built.
set -euo pipefail
source_dir=$1
build_dir=$2
as_nobody=${3:-}
out=$(mktemp)
# The demo's own temporary folders are made in here.
demo_tmp=$(mktemp -d)
tree=""
trap 'rm -rf "$out" "$demo_tmp" $tree' EXIT
chmod 644 "$source_dir/config/vx7update-demo.ini"
run=(env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR="$demo_tmp" VX7_BUILD_DIR="$build_dir"
  "$source_dir/scripts/demo")
if [ "$as_nobody" = --as-nobody ]; then
  # shellcheck source=SCRIPTDIR/Unprivileged.bash
  source "$(dirname "$0")/Unprivileged.bash"
  nobody_or_skip "the demo"
  nobody_tree
  tree=$NOBODY_TREE
  mkdir -p "$tree/scripts" "$tree/config" "$tree/build/bin"
  cp "$source_dir/scripts/demo" "$tree/scripts/"
  # Installing and building are done already, and are not this user's to do.
  for step in install-deps build; do
    printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/$step"
    chmod 755 "$tree/scripts/$step"
  done
  cp "$build_dir/bin/vx7sim" "$build_dir/bin/vx7update-cli" "$tree/build/bin/"
  cp -p "$source_dir/config/vx7update-demo.ini" "$tree/config/"
  chown nobody:nogroup "$demo_tmp"
  run=(as_nobody env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR="$demo_tmp" VX7_BUILD_DIR=build
    "$tree/scripts/demo")
fi
"${run[@]}" >"$out" 2>&1 || {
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
