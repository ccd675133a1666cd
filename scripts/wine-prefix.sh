#!/usr/bin/env bash
# Makes a ready 32-bit Wine prefix for running the updater and its tests: no Mono or Gecko,
# no crash dialog, no desktop menus, no audio, self-drawn window frames (so key presses reach
# the active window without a window manager), and dialog fonts mapped to installed fonts
# that carry Japanese, Chinese, Korean and Thai glyphs.
#
# Usage: scripts/wine-prefix.sh PREFIX
# Idempotent: a prefix that holds PREFIX/.tilv2-ready is left as it is. Safe when several
# processes call it at once for the same PREFIX (they serialise on PREFIX.lock).
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 PREFIX" >&2
  exit 2
fi

mkdir -p "$(dirname "$1")"
prefix=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
ready=$prefix/.tilv2-ready

exec 9>"$prefix.lock"
flock 9
if [ -f "$ready" ]; then
  exit 0
fi

say() { printf 'wine-prefix: %s\n' "$*"; }

# A half-made prefix from an interrupted run is rebuilt from scratch, but only when the
# directory is recognisably a Wine prefix (or empty): never remove anything else.
if [ -e "$prefix" ]; then
  if [ -f "$prefix/system.reg" ] || [ -d "$prefix/dosdevices" ] || [ -z "$(ls -A "$prefix")" ]; then
    say "removing unfinished prefix $prefix"
    rm -rf "$prefix"
  else
    say "$prefix exists and is not a Wine prefix; refusing to touch it" >&2
    exit 1
  fi
fi

export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# The prefix is made in a neutral locale; each run picks its language through its own
# environment (LANG, LC_ALL), which Wine reads at process start.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset DISPLAY

say "creating $prefix"
start=$SECONDS
wineboot -i </dev/null >/dev/null 2>&1

cjk_font="WenQuanYi Micro Hei"  # fonts-wqy-microhei
thai_font="Loma"                # fonts-thai-tlwg
reg=$(mktemp --suffix=.reg)
trap 'rm -f "$reg"' EXIT
{
  printf 'REGEDIT4\r\n\r\n'
  printf '[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\r\n"Managed"="N"\r\n\r\n'
  printf '[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]\r\n"ShowCrashDialog"=dword:00000000\r\n\r\n'
  # No sound driver: nothing probes ALSA or PulseAudio at start.
  printf '[HKEY_CURRENT_USER\\Software\\Wine\\Drivers]\r\n"Audio"=""\r\n\r\n'
  printf '[HKEY_CURRENT_USER\\Software\\Wine\\DllOverrides]\r\n'
  printf '"winemenubuilder.exe"=""\r\n"mscoree"=""\r\n"mshtml"=""\r\n\r\n'
  # The CJK and Thai faces that dialogs and the font mapper ask for, mapped to installed fonts.
  # (Tahoma itself is not installed: Wine then falls back along its font links to the first
  # CJK face, WenQuanYi, which has Latin and CJK glyphs but no Thai; a Thai run maps Tahoma
  # to a Thai font for itself, see tests/e2e.)
  printf '[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n'
  for face in "MS UI Gothic" "MS Gothic" "MS PGothic" "MS Mincho" "MS PMincho" "Meiryo" "Meiryo UI" \
    "SimSun" "NSimSun" "SimHei" "Microsoft YaHei" "PMingLiU" "MingLiU" "Microsoft JhengHei" \
    "Gulim" "GulimChe" "Dotum" "Batang" "Malgun Gothic"; do
    printf '"%s"="%s"\r\n' "$face" "$cjk_font"
  done
  for face in "Leelawadee" "Leelawadee UI" "Cordia New" "Angsana New" "Browallia New"; do
    printf '"%s"="%s"\r\n' "$face" "$thai_font"
  done
  printf '\r\n'
} >"$reg"
wine regedit /S "$(winepath -w "$reg" 2>/dev/null)" </dev/null >/dev/null 2>&1
wineserver -w
touch "$ready"
say "ready after $((SECONDS - start)) s"
