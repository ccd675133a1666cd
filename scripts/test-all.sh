#!/usr/bin/env bash
# Installs what is missing, builds every preset and runs every test: native unit tests, Windows
# unit tests under Wine, and the end-to-end scenarios that run the real updater under Wine.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
cd "$top"

bash scripts/bootstrap.sh || exit 1
jobs=$(nproc)
for preset in native win32; do
  echo "== build: $preset"
  cmake --preset "$preset" >/dev/null || exit 1
  cmake --build --preset "$preset" -j "$jobs" || exit 1
done
# An optimised patch builder for the scenarios that patch hundreds of megabytes.
echo "== build: native-release (tilv2patch)"
cmake --preset native-release >/dev/null || exit 1
cmake --build --preset native-release -j "$jobs" --target tilv2patch || exit 1

# The release tool as a 64-bit Windows program, and its run under 64-bit Wine (its own prefix,
# apart from the 32-bit ones).
echo "== build: win64-tools"
cmake --preset win64-tools >/dev/null || exit 1
cmake --build --preset win64-tools -j "$jobs" || exit 1

# One virtual display for every Windows test of the run.
source "$here/xvfb.sh"
start_xvfb || exit 1
trap stop_xvfb EXIT

# Runs one preset's tests; prints failures and the closing lines.
ctest_summary() {
  local log="$top/build/ctest-$1.log" rc
  ctest --preset "$1" -j "$jobs" >"$log" 2>&1
  rc=$?
  grep -E '\*\*\*|Failed|Timeout|Not Run' "$log" | grep -v '^100%' || true
  grep -E 'tests passed|Total Test time' "$log"
  return $rc
}

status=0
echo "== native unit tests"
ctest_summary native || status=1

echo "== fuzzing (libFuzzer, ${FUZZ_SECONDS:-20} s a target)"
bash scripts/fuzz.sh || status=1

echo "== Windows unit tests (Wine)"
export TILV2_UNIT_PREFIX="$top/build/wine/unit"
export WINEPREFIX="$TILV2_UNIT_PREFIX" WINEARCH=win32 WINEDEBUG=-all
[ -f "$WINEPREFIX/.tilv2-ready" ] || bash scripts/wine-prefix.sh "$WINEPREFIX" >/dev/null
# Start the server with the helpers' stdio detached, so CTest's pipes are not held open.
wineserver -p
wine cmd /c exit </dev/null >/dev/null 2>&1
ctest_summary win32 || status=1
wineserver -k 2>/dev/null || true
unset WINEPREFIX

echo "== release tool for 64-bit Windows (Wine 64-bit)"
ctest_summary win64-tools || status=1

echo "== end-to-end scenarios (real updater under Wine)"
# One CTest test (label e2e): pytest with its own parallel workers, its progress and summary
# shown as they come.
ctest --preset e2e || status=1

if [ "$status" -eq 0 ]; then echo "== all tests passed"; else echo "== SOME TESTS FAILED"; fi
exit "$status"
