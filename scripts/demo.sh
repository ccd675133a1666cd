#!/usr/bin/env bash
# The main job: builds everything, then runs the demo update end to end under Wine.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/bootstrap.sh
for preset in native win32; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
done
# Root (or sudo) is needed only for what the bench mounts; the demo itself mounts nothing.
exec /usr/bin/python3 demo/demo.py "$@"
