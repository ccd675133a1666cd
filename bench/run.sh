#!/usr/bin/env bash
# The patch benchmark: lays out the corpus under build/bench (bench/corpus.sh), then runs
# tilv2patch and its peers on every pair and writes docs/performance.md (bench/bench.py).
#
# usage: bench/run.sh    (`make bench` builds the native-release and win32 presets, then runs
#                         it; the settings are environment variables, listed in bench/bench.py)
#   BENCH_LARGE=1 adds the generated 1 GiB and 4.5 GiB pairs (BENCH_LARGE=1g: the 1 GiB one).
#   BENCH_HDIFFPATCH=DIR adds HDiffPatch (DIR holds its hdiffz and hpatchz).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)

large=()
case "${BENCH_LARGE:-}" in ''|0|no|false) ;; 1g) large=(--large=1g) ;; *) large=(--large) ;; esac
data=${BENCH_DATA:-$top/build/bench}
bash "$here/corpus.sh" "${large[@]}" "$data"
BENCH_DATA=$data exec python3 "$here/bench.py"
