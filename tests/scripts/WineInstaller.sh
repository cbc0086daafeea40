#!/usr/bin/env bash
# The Windows installer under Wine in a Japanese locale (ja_JP.UTF-8, code page 932), on a
# Wine of its own, installed as a user without administrator rights (run as root, all of
# it runs as the unprivileged account nobody), the Windows account and the folder of the
# .msi with Japanese names: msiexec /i ... /qn puts the programs into
# %LOCALAPPDATA%\Programs\VX7Update with a Start menu shortcut to VX7Update.exe and an
# uninstall entry with the version and publisher; the installed read-me starts with the
# byte-order mark and Japanese text; the installed console tool updates vx7sim with the
# configuration in %APPDATA%\vx7update (exit 0, record OK); the .msi of a higher version
# upgrades in place (one entry, the new version); msiexec /x ... /qn removes the programs
# and the shortcut and leaves the configuration and the records.
# Usage: WineInstaller.sh VX7SIM MSI UPGRADE_MSI UPGRADE_VERSION
set -euo pipefail
# shellcheck source=SCRIPTDIR/JapaneseLocale.bash
source "$(dirname "$0")/JapaneseLocale.bash"
need_japanese_locale
sim_bin=$(realpath "$1")
msi=$(realpath "$2")
upgrade=$(realpath "$3")
upgrade_version=$4
here=$(cd "$(dirname "$0")" && pwd)
config=$(cd "$here/../.." && pwd)/config/vx7update-demo.ini

# shellcheck source=SCRIPTDIR/Unprivileged.bash
source "$here/Unprivileged.bash"
if [ "$(id -u)" -eq 0 ] && can_run_as_nobody; then
  nobody_tree
  trap 'rm -rf "$NOBODY_TREE"' EXIT
  mkdir -p "$NOBODY_TREE/config" "$NOBODY_TREE/tests/scripts"
  cp "$sim_bin" "$msi" "$upgrade" "$NOBODY_TREE/"
  cp "$config" "$NOBODY_TREE/config/"
  cp "$0" "$here/Unprivileged.bash" "$here/WineSim.bash" "$here/JapaneseLocale.bash" \
    "$NOBODY_TREE/tests/scripts/"
  chmod -R a+rX "$NOBODY_TREE/config" "$NOBODY_TREE/tests" "$NOBODY_TREE"/*.msi
  status=0
  as_nobody bash "$NOBODY_TREE/tests/scripts/$(basename "$0")" "$NOBODY_TREE/$(basename "$sim_bin")" \
    "$NOBODY_TREE/$(basename "$msi")" "$NOBODY_TREE/$(basename "$upgrade")" "$upgrade_version" ||
    status=$?
  exit $status
fi

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all LANG=ja_JP.UTF-8
# A Japanese account, as on a Japanese PC: every folder the installer and the programs use
# (C:\users\山田\AppData\...) has a Japanese name; so has the folder the .msi is run from.
export USER=山田
downloads=$work/ダウンロード
mkdir -p "$downloads"
cp "$msi" "$upgrade" "$downloads/"
msi=$downloads/$(basename "$msi")
upgrade=$downloads/$(basename "$upgrade")
# No desktop menu entries on the host, no .NET or browser installers for the new prefix.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
unset DISPLAY
sim=""
cleanup() {
  [ -z "$sim" ] || kill "$sim" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  cat "$work/cli.txt" "$work/sim.txt" 2>/dev/null || true
  exit 1
}
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
msiexec() {
  local status=0
  wine msiexec "$@" /qn >"$work/msiexec.txt" 2>&1 </dev/null || status=$?
  [ "$status" = 0 ] || fail "msiexec $* ended with $status: $(cat "$work/msiexec.txt")"
}
# The uninstall entries named VX7Update, as "version|publisher" lines (Wine keeps a
# per-user install's entry in either hive).
entries() {
  for hive in HKCU HKLM; do
    wine reg query "$hive\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall" /s 2>/dev/null </dev/null || true
  done | tr -d '\r' | python3 -c '
import io, sys
entry = {}
def flush():
    if entry.get("DisplayName") == "VX7Update":
        print(entry.get("DisplayVersion", "") + "|" + entry.get("Publisher", ""))
# Wine writes in the console code page (932); the values looked at are ASCII.
for line in io.TextIOWrapper(sys.stdin.buffer, encoding="latin-1"):
    if line.startswith("HKEY_"):
        flush()
        entry = {}
    parts = line.split(None, 2)
    if len(parts) == 3 and parts[1].startswith("REG_"):
        entry[parts[0]] = parts[2].strip()
flush()'
}

wineboot --init >/dev/null 2>&1
wineserver -w
home=$WINEPREFIX/drive_c/users/$USER
[ -d "$home" ] || fail "no profile folder for $USER: $(ls "$WINEPREFIX/drive_c/users")"
programs=$home/AppData/Local/Programs/VX7Update
menu="$home/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/VX7Update"

msiexec /i "$(windows_path "$msi")"
for file in VX7Update.exe vx7update-cli.exe README.txt Qt6Core.dll platforms/qwindows.dll; do
  [ -f "$programs/$file" ] || fail "$file is not in %LOCALAPPDATA%\\Programs\\VX7Update"
done
[ -f "$menu/VX7Update.lnk" ] || fail "no Start menu shortcut"
grep -aqF 'Programs\VX7Update\VX7Update.exe' "$menu/VX7Update.lnk" ||
  fail "the Start menu shortcut does not point at VX7Update.exe"
[ -f "$menu/README.lnk" ] || fail "no Start menu shortcut to the read-me"
version=$(basename "$msi" | sed -n 's/^vx7update-\(.*\)-win64\.msi$/\1/p')
[ "$(entries)" = "$version|VX7Update maintainers" ] || fail "uninstall entry: $(entries)"
echo "installed as $(id -un) (Windows account $USER): %LOCALAPPDATA%/Programs/VX7Update, Start menu VX7Update, entry $(entries)"
python3 - "$programs/README.txt" <<'PYTHON' || fail "README.txt"
import sys
data = open(sys.argv[1], "rb").read()
assert data.startswith(b"\xef\xbb\xbf"), data[:8]
text = data[3:].decode("utf-8").replace("\r\n", "\n")
assert "\u3040" <= text[0] <= "\u9fff", text[:40]  # kana or kanji
assert "ファームウェア" in text.split("\n\n")[1] and "The installer" in text, text[:200]
PYTHON
echo "README.txt: the byte-order mark, Japanese first"

# The installed console tool, its configuration in %APPDATA%\vx7update.
mkdir -p "$home/AppData/Roaming/vx7update"
cp "$config" "$home/AppData/Roaming/vx7update/vx7update.ini"
# shellcheck source=SCRIPTDIR/WineSim.bash
source "$here/WineSim.bash"
start_sim_as COM7 --restart-ms 300 --version-after-update 2.00.0001
check_port COM7 >"$work/cli.txt" || fail "the port"
status=0
(cd "$work" && wine "$programs/vx7update-cli.exe" --port COM7 --yes --fast --boot-speed auto \
  update) >"$work/cli.txt" 2>&1 </dev/null || status=$?
stop_sim
[ "$status" = 0 ] || fail "the installed console tool ended with $status"
grep -aq '^製品設定ファイル: .*\\AppData\\Roaming\\vx7update\\vx7update.ini' "$work/cli.txt" ||
  fail "the configuration in %APPDATA%\\vx7update was not used"
grep -q " 0 violations" "$work/sim.txt" || fail "the simulator saw violations"
records=$home/AppData/Local/vx7update/records.jsonl
python3 - "$records" <<'PYTHON' || fail "the record"
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
assert len(lines) == 1 and json.loads(lines[0])["verdict"] == "OK", lines
PYTHON
echo "installed console tool: update OK with $(grep -a '^製品設定ファイル' "$work/cli.txt" | tr -d '\r')"

msiexec /i "$(windows_path "$upgrade")"
[ "$(entries)" = "$upgrade_version|VX7Update maintainers" ] || fail "after the upgrade: $(entries)"
[ -f "$programs/VX7Update.exe" ] || fail "the upgrade left no VX7Update.exe"
echo "upgrade: one entry, $upgrade_version"

msiexec /x "$(windows_path "$upgrade")"
[ ! -e "$programs" ] || fail "the uninstall left $(ls -A "$programs")"
[ ! -e "$menu" ] || fail "the uninstall left the Start menu folder"
[ -z "$(entries)" ] || fail "the uninstall left the entry $(entries)"
[ -f "$home/AppData/Roaming/vx7update/vx7update.ini" ] || fail "the uninstall took the configuration"
[ -f "$records" ] || fail "the uninstall took the records"
echo "uninstall: programs and shortcuts gone, configuration and records kept"
