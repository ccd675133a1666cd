#!/usr/bin/env bash
# Benchmark (not a test): throughput of the disc restore's copy through a temporary and of its
# zip member extraction, run under Wine on a 1 GB file, against cp and unzip on the same files.
#
# usage: bench/disc_throughput.sh [WORK_DIRECTORY]
#   Needs the win32 tree built (cmake --preset win32 && cmake --build --preset win32).
#   WORK_DIRECTORY (default build/bench/disc) receives about 4 GB of files, removed at the end.
#   TILV2_BENCH_BYTES overrides the file size (default 1,000,000,000 bytes); TILV2_BENCH_RUNS
#   the number of timed runs of each (default 3; the best is reported).
#
# Every run reads from and writes to the page cache (the files are read once before timing),
# so the figures compare the programs' own work, not the disk. The updater's copy writes the
# file twice (into the temporary, then over the destination) where cp writes it once; so does
# its extraction, against unzip's one write.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
tool=$top/build/win32/bench/disc_throughput.exe
[ -f "$tool" ] || { echo "disc_throughput: build the win32 tree first ($tool missing)" >&2; exit 1; }
for program in cp unzip zip wine wineserver python3; do
  command -v "$program" >/dev/null || { echo "disc_throughput: $program not found" >&2; exit 1; }
done

work=${1:-$top/build/bench/disc}
bytes=${TILV2_BENCH_BYTES:-1000000000}
runs=${TILV2_BENCH_RUNS:-3}
mkdir -p "$work"
work=$(cd "$work" && pwd)
trap 'rm -rf "$work/in" "$work/out"; wineserver -k 2>/dev/null || true' EXIT
rm -rf "$work/in" "$work/out"
mkdir -p "$work/in" "$work/out/ref" "$work/out/ours"

export WINEPREFIX=$top/build/wine/bench WINEARCH=win32 WINEDEBUG=-all
"$top/scripts/wine-prefix.sh" "$WINEPREFIX" >/dev/null
# A warm server with its helpers' stdio detached, so each timed run pays no start-up.
wineserver -p
wine cmd /c exit </dev/null >/dev/null 2>&1

echo "disc_throughput: making a ${bytes}-byte source and its archive in $work/in"
# Half of each 64 KiB block random, half repeated text: deflate shrinks it to about 60 %.
python3 - "$work/in/objects.package" "$bytes" <<'EOF'
import os, sys
path, size = sys.argv[1], int(sys.argv[2])
text = (b"objects.package record 0123456789 abcdefghijklmnopqrstuvwxyz\n" * 600)[:32768]
with open(path, "wb") as out:
    left = size
    while left > 0:
        block = (os.urandom(32768) + text)[:left]
        out.write(block)
        left -= len(block)
EOF
(cd "$work/in" && zip -q -6 compressed.zip objects.package)
cat "$work/in/objects.package" "$work/in/compressed.zip" >/dev/null  # into the page cache

windows() { winepath -w "$1" 2>/dev/null; }

shorter() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a + 0 < b + 0) ? a : b }'; }

# best_of COMMAND...: runs it $runs times and prints the shortest wall time in seconds.
best_of() {
  local best= start end took
  for _ in $(seq "$runs"); do
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    took=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    best=$(shorter "$took" "$best")
  done
  echo "$best"
}

# best_inner COMMAND...: like best_of, but takes the seconds the Windows program prints itself.
best_inner() {
  local best= took
  for _ in $(seq "$runs"); do
    took=$("$@")
    best=$(shorter "$took" "$best")
  done
  echo "$best"
}

source_win=$(windows "$work/in/objects.package")
archive_win=$(windows "$work/in/compressed.zip")
ours_dir_win="$(windows "$work/out/ours")\\"

cp_s=$(best_of cp "$work/in/objects.package" "$work/out/ref/objects.package")
copy_s=$(best_inner wine "$tool" copy "$source_win" "${ours_dir_win}objects.package")
cmp -s "$work/in/objects.package" "$work/out/ours/objects.package" || {
  echo "disc_throughput: the copy differs from its source" >&2; exit 1; }
rm -f "$work/out/ref/objects.package" "$work/out/ours/objects.package"

unzip_s=$(best_of unzip -o -q "$work/in/compressed.zip" -d "$work/out/ref")
extract_s=$(best_inner wine "$tool" extract "$archive_win" objects.package "$ours_dir_win" \
  objects.package)
cmp -s "$work/in/objects.package" "$work/out/ours/objects.package" || {
  echo "disc_throughput: the extracted member differs from its source" >&2; exit 1; }

archive_bytes=$(stat -c %s "$work/in/compressed.zip")
report() {  # name seconds reference_name reference_seconds
  awk -v name="$1" -v s="$2" -v rname="$3" -v rs="$4" -v bytes="$bytes" 'BEGIN {
    mb = bytes / 1e6
    printf "%-10s %8.3f s %8.1f MB/s   %-6s %8.3f s %8.1f MB/s   ratio %.2f\n",
           name, s, mb / s, rname, rs, mb / rs, rs / s }'
}
echo "disc_throughput: ${bytes} bytes, archive ${archive_bytes} bytes, best of ${runs}, page cache"
report copy "$copy_s" cp "$cp_s"
report extract "$extract_s" unzip "$unzip_s"
echo "(MB/s of the uncompressed file; ratio = updater throughput / reference throughput)"
