#!/usr/bin/env bash
# Runs a test program as an unprivileged account would (nobody, no groups), from a copy that
# account can reach, with a home and a temporary folder of its own: what passes only for
# root shows here. Exit 77 (skipped) without root or setpriv.
# Usage: AsUnprivilegedUser.sh PROGRAM [ARGUMENT...]
set -euo pipefail
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null; then
  echo "SKIPPED: needs root and setpriv to run as an unprivileged user"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/home" "$work/tmp"
chown nobody:nogroup "$work/home" "$work/tmp"
cp "$1" "$work/"
program="$work/$(basename "$1")"
shift
setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
  env HOME="$work/home" TMPDIR="$work/tmp" "$program" "$@"
