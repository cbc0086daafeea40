# shellcheck shell=bash
# Sourced by the scripts that run Windows programs under Wine as a Japanese PC does (code
# page 932): that takes the ja_JP.UTF-8 locale. Without it Wine would quietly run in
# another, and the scripts would not test what they say.
need_japanese_locale() {
  if ! locale -a 2>/dev/null | grep -qi '^ja_JP\.utf-\?8$'; then
    echo "FAILED: the ja_JP.UTF-8 locale is missing; as root: scripts/install-deps" \
      "(or: echo 'ja_JP.UTF-8 UTF-8' >>/etc/locale.gen && locale-gen)" >&2
    exit 1
  fi
}
