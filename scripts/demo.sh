#!/usr/bin/env bash
# The main job: builds everything, then runs the demo update end to end under Wine.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/bootstrap.sh
# The updater and its library (win32), and an optimised patch builder (native-release).
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$(nproc)"
cmake --preset native-release >/dev/null
cmake --build --preset native-release -j "$(nproc)" --target tilv2patch
# Root (or sudo) is needed only for what the bench mounts; the demo itself mounts nothing.
exec /usr/bin/python3 demo/demo.py "$@"
