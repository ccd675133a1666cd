#!/usr/bin/env bash
# Runs one libFuzzer target for FUZZ_SECONDS (default 20) from the committed seeds.
# usage: run_fuzzer.sh TARGET SEEDS WORK [libFuzzer options...]
# New inputs go to WORK/corpus (kept between runs), crashes to WORK/crash-*; the committed
# seeds are only read. Prints the number of inputs run.
set -uo pipefail
target=${1:?target}; seeds=${2:?seeds}; work=${3:?work}; shift 3
seconds=${FUZZ_SECONDS:-20}
name=$(basename "$target")
mkdir -p "$work/corpus"
log="$work/last.log"
rm -f "$work/summary.txt"
"$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$@" "$work/corpus" "$seeds" >"$log" 2>&1
rc=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
if [ "$rc" -ne 0 ]; then
  tail -n 60 "$log"
  echo "fuzz $name: FAILED after ${runs:-?} inputs; the input is in $work (see the log above)" |
    tee "$work/summary.txt"
  exit 1
fi
echo "fuzz $name: ${runs:-?} inputs in ${seconds} s, no failure" | tee "$work/summary.txt"
