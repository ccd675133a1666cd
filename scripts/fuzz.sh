#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset) and runs each for FUZZ_SECONDS (default 20),
# two at a time, from the committed seeds in tests/fuzz/corpus. A crash fails the run and
# leaves its input under build/fuzz/tests/fuzz/runs/<target>/.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$here/.."
export FUZZ_SECONDS=${FUZZ_SECONDS:-20}
cmake --preset fuzz >/dev/null || exit 1
cmake --build --preset fuzz -j "$(nproc)" --target tilv2_fuzzers >/dev/null || exit 1
runs=build/fuzz/tests/fuzz/runs
rm -f "$runs"/*/summary.txt
ctest --preset fuzz -j 2 >build/ctest-fuzz.log 2>&1
rc=$?
cat "$runs"/*/summary.txt 2>/dev/null
grep -E 'tests passed|Failed|\*\*\*' build/ctest-fuzz.log | grep -v '^100%' || true
grep -E 'tests passed' build/ctest-fuzz.log
exit $rc
