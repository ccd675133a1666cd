#!/usr/bin/env bash
# Runs the end-to-end scenarios (tests/e2e): the real build/win32/updater.exe under Wine and
# Xvfb, each scenario in its own Wine prefix. Expects the native and win32 presets to be built;
# builds the native-release tool itself. Needs root for
# the small tmpfs volumes (it re-runs itself through sudo when started as another user).
#
# Usage: scripts/run-e2e.sh [pytest arguments, e.g. -k language]
# Environment: TILV2_E2E_WORKERS (parallel workers; default below),
#              TILV2_E2E_FRESH_TEMPLATE=1 (make the template prefix anew).
#
# Before the workers start, the run makes the template prefix and the locales and starts Wine
# once (tests/e2e/conftest.py), so the workers' first scenarios find every cache warm.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)

build=${TILV2_BUILD_DIR:-$top/build}

# The optimised release tool that the large scenarios use, brought up to date by its build
# system (which does nothing when it is): before the run goes root, so the build tree keeps its
# owner. Done once, by the first invocation, not again after the re-run through sudo.
if [ -z "${TILV2_E2E_TOOL_READY:-}" ]; then
  release=$build/native-release
  log=$build/e2e-tool-build.log
  mkdir -p "$build"
  if ! { [ -f "$release/CMakeCache.txt" ] || (cd "$top" && cmake --preset native-release -B "$release"); } \
    >"$log" 2>&1 || ! cmake --build "$release" -j "$(nproc)" --target tilv2patch >>"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "run-e2e: cannot build $release/tools/tilv2patch/tilv2patch (log: $log)" >&2
    exit 1
  fi
  export TILV2_E2E_TOOL_READY=1
fi

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo --preserve-env=TILV2_E2E_WORKERS,TILV2_E2E_FRESH_TEMPLATE,TILV2_BUILD_DIR,TILV2_E2E_TOOL_READY \
      "$0" "$@"
  fi
  echo "run-e2e: needs root (tmpfs mounts) or sudo" >&2
  exit 1
fi

for needed in "$build/win32/updater.exe" "$build/win32/tests/e2e/programs/windriver.exe"; do
  if [ ! -f "$needed" ]; then
    echo "run-e2e: $needed is missing; build the win32 preset first" >&2
    exit 1
  fi
done

# Debian's pytest lives with the system interpreter, whatever python3 comes first on PATH.
python=/usr/bin/python3
# One worker per core this run may use (nproc follows taskset), at most 4: a scenario's Wine
# processes, X server and driver calls keep about one core busy, so a 2-core machine runs 2
# workers (one core each) and more cores give little more past 4 (the long scenarios decide).
workers=${TILV2_E2E_WORKERS:-$(nproc)}
[ "$workers" -gt 4 ] && workers=4
parallel=()
if [ "$workers" -gt 1 ] && "$python" -c 'import xdist' 2>/dev/null; then
  parallel=(-n "$workers")
fi

cd "$top/tests/e2e"
echo "run-e2e: ${parallel[1]:-1} worker(s); the runs of failed tests are kept under" \
  "$build/e2e/runs, screenshots are in $build/e2e/screenshots"
exec "$python" -m pytest -q -rfE "${parallel[@]}" "$@"
