# shellcheck shell=bash
# Sourced by the scripts that run programs as an unprivileged account would (nobody, no
# groups): what passes only for root shows there.
# shellcheck disable=SC2034 # NOBODY_TREE is the caller's

# Whether this can be done here: it takes root and setpriv.
can_run_as_nobody() {
  [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null
}

# Ends the calling script as skipped (exit $2, default 77) where that cannot be done; $1
# says what is skipped.
nobody_or_skip() {
  can_run_as_nobody && return 0
  echo "SKIPPED: needs root and setpriv to run $1 as an unprivileged user"
  exit "${2:-77}"
}

# A new folder that account can reach, in NOBODY_TREE, with a home/ and a tmp/ it owns; the
# caller puts copies of what it runs in there and removes the folder at the end.
nobody_tree() {
  NOBODY_TREE=$(mktemp -d)
  chmod 755 "$NOBODY_TREE"
  mkdir "$NOBODY_TREE/home" "$NOBODY_TREE/tmp"
  chown nobody:nogroup "$NOBODY_TREE/home" "$NOBODY_TREE/tmp"
}

# Runs a command as that account, with the home and the temporary folder of nobody_tree.
as_nobody() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
    env HOME="$NOBODY_TREE/home" TMPDIR="$NOBODY_TREE/tmp" "$@"
}
