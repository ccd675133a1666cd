#!/usr/bin/env bash
# Runs a 64-bit Windows program under 64-bit Wine in its own prefix (made on first use), apart
# from the 32-bit prefixes of the updater's tests.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=${TILV2_WIN64_PREFIX:-$here/../build/wine/win64}
export WINEARCH=win64 WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
# The 64-bit loader itself: /usr/bin/wine picks the 32-bit one whenever wine32 is installed.
wine64=/usr/lib/wine/wine64
if [ ! -f "$WINEPREFIX/.tilv2-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  # One maker at a time; the prefix appears complete or not at all.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.tilv2-ready" ]; then
    rm -rf "$WINEPREFIX"
    "$wine64" wineboot -i </dev/null >/dev/null 2>&1
    wineserver -w
    touch "$WINEPREFIX/.tilv2-ready"
  fi
  exec 9>&-
fi
exec "$wine64" "$@"
