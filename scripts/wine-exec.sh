#!/usr/bin/env bash
# Runs a Windows test program under Wine in the unit-test prefix (made on first use).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=${TILV2_UNIT_PREFIX:-$here/../build/wine/unit}
export WINEARCH=win32 WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/.tilv2-ready" ]; then
  "$here/wine-prefix.sh" "$WINEPREFIX" >/dev/null
fi
exec wine "$@"
