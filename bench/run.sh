#!/usr/bin/env bash
# Patch benchmark: our tool against xdelta3, bsdiff, zstd --patch-from and whole-file zstd on
# the corpus pairs. Prints patch size, build time, apply time and apply peak memory.
#
# usage: bench/run.sh [PAIR...]        (default: esb-near esb-far ts-tree game-synth)
# env:   TILV2_CORPUS   work directory for the corpus (default /work/corpus; fetched there
#                       with the shared corpus script when missing)
#        TILV2_TOOL     the tilv2patch binary (default build/native-release/.../tilv2patch)
#        BENCH_SKIP     space-separated tools to skip, e.g. "bsdiff"
#        BENCH_THREADS  threads for our builder and zstd (default: all cores)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
corpus=${TILV2_CORPUS:-/work/corpus}
tool=${TILV2_TOOL:-$repo/build/native-release/tools/tilv2patch/tilv2patch}
threads=${BENCH_THREADS:-$(nproc)}
skip=" ${BENCH_SKIP:-} "
pairs=("$@")
[ ${#pairs[@]} -gt 0 ] || pairs=(esb-near esb-far ts-tree game-synth)

[ -x "$tool" ] || { echo "bench: build the tool first: cmake --preset native-release && cmake --build --preset native-release" >&2; exit 1; }
if [ ! -f "$corpus/corpus/SHA256SUMS" ]; then
  corpus_script=${TILV2_CORPUS_SCRIPT:-$repo/../shared/bench/corpus.sh}
  echo "bench: fetching the corpus into $corpus" >&2
  bash "$corpus_script" "$corpus" >&2
fi
for t in xdelta3 bsdiff bspatch zstd; do command -v $t >/dev/null || { echo "bench: $t missing" >&2; exit 1; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/tilv2-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# measure LOG CMD...: runs CMD under /usr/bin/time -v; sets secs and rss_mib.
measure() {
  local log=$1; shift
  /usr/bin/time -v "$@" >"$log.out" 2>"$log.time" || { echo "bench: failed: $*" >&2; tail -5 "$log.time" >&2; return 1; }
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.2f", s }' "$log.time")
  rss_mib=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$log.time")
}

size_of() { stat -c %s "$1"; }
ceil_log2() { local n=$1 b=10; while [ $((1 << b)) -lt "$n" ]; do b=$((b + 1)); done; echo $b; }

printf '%-10s %-22s %12s %9s %9s %9s %10s %s\n' pair tool patch_bytes build_s apply_s apply_MiB "%_of_new" check
row() {  # row PAIR TOOL BYTES BUILD APPLY MIB NEWBYTES OK
  printf '%-10s %-22s %12s %9s %9s %9s %10s %s\n' "$1" "$2" "$3" "$4" "$5" "$6" \
    "$(awk -v a="$3" -v b="$7" 'BEGIN { printf "%.3f", 100 * a / b }')" "$8"
}

for pair in "${pairs[@]}"; do
  src=$corpus/corpus/$pair
  [ -d "$src" ] || { echo "bench: no pair $pair in $corpus/corpus" >&2; continue; }
  w=$work/$pair; mkdir -p "$w"
  # Our tool works on trees: a one-file tree for single-file pairs, the real trees otherwise.
  if [ -d "$src/olddir" ]; then
    oldtree=$src/olddir; newtree=$src/newdir
  else
    mkdir -p "$w/oldtree" "$w/newtree"
    ln -f "$src/old" "$w/oldtree/data" 2>/dev/null || cp "$src/old" "$w/oldtree/data"
    ln -f "$src/new" "$w/newtree/data" 2>/dev/null || cp "$src/new" "$w/newtree/data"
    oldtree=$w/oldtree; newtree=$w/newtree
  fi
  old=$src/old; new=$src/new
  newbytes=$(size_of "$new")

  # --- tilv2patch
  measure "$w/t-build" "$tool" build "$oldtree" "$newtree" -o "$w/t.patch" --threads "$threads"
  tb=$secs
  rm -rf "$w/t-apply"; cp -a "$oldtree" "$w/t-apply"
  measure "$w/t-apply" "$tool" apply "$w/t.patch" "$w/t-apply"
  ok=$(diff -r "$w/t-apply" "$newtree" >/dev/null && echo ok || echo MISMATCH)
  row "$pair" tilv2patch "$(size_of "$w/t.patch")" "$tb" "$secs" "$rss_mib" "$newbytes" "$ok"
  rm -rf "$w/t-apply"

  # --- xdelta3 -9 -S djw
  if [[ $skip != *" xdelta3 "* ]]; then
    measure "$w/x-build" xdelta3 -9 -S djw -e -f -s "$old" "$new" "$w/x.patch"; xb=$secs
    measure "$w/x-apply" xdelta3 -d -f -s "$old" "$w/x.patch" "$w/x.out"
    ok=$(cmp -s "$w/x.out" "$new" && echo ok || echo MISMATCH)
    row "$pair" "xdelta3 -9 -S djw" "$(size_of "$w/x.patch")" "$xb" "$secs" "$rss_mib" "$newbytes" "$ok"
    rm -f "$w/x.out"
  fi

  # --- bsdiff
  if [[ $skip != *" bsdiff "* ]]; then
    measure "$w/b-build" bsdiff "$old" "$new" "$w/b.patch"; bb=$secs
    measure "$w/b-apply" bspatch "$old" "$w/b.out" "$w/b.patch"
    ok=$(cmp -s "$w/b.out" "$new" && echo ok || echo MISMATCH)
    row "$pair" bsdiff "$(size_of "$w/b.patch")" "$bb" "$secs" "$rss_mib" "$newbytes" "$ok"
    rm -f "$w/b.out"
  fi

  # --- zstd -19 --patch-from (the window must cover the old file)
  if [[ $skip != *" patch-from "* ]]; then
    big=$(( $(size_of "$old") > newbytes ? $(size_of "$old") : newbytes ))
    wlog=$(ceil_log2 "$big"); [ "$wlog" -ge 27 ] || wlog=27
    measure "$w/z-build" zstd -q -f -19 -T"$threads" --long="$wlog" --patch-from="$old" "$new" -o "$w/z.patch"; zb=$secs
    measure "$w/z-apply" zstd -q -f -d --long="$wlog" --patch-from="$old" "$w/z.patch" -o "$w/z.out"
    ok=$(cmp -s "$w/z.out" "$new" && echo ok || echo MISMATCH)
    row "$pair" "zstd -19 --patch-from" "$(size_of "$w/z.patch")" "$zb" "$secs" "$rss_mib" "$newbytes" "$ok"
    rm -f "$w/z.out"
  fi

  # --- whole-file zstd -19 of the changed and added files (what shipping whole files costs)
  changed=$w/changed.tar
  if [ -d "$src/olddir" ]; then
    (cd "$newtree" && find . -type f | sort | while read -r f; do
       cmp -s "$f" "$oldtree/$f" 2>/dev/null || printf '%s\n' "$f"; done) >"$w/changed.list"
    tar -cf "$changed" -C "$newtree" -T "$w/changed.list"
    # Compressed one file at a time, as a whole-file updater would ship them.
    total=0; zt=0
    start=$(date +%s.%N)
    while read -r f; do
      zstd -q -f -19 -T"$threads" "$newtree/$f" -o "$w/one.zst"
      total=$((total + $(size_of "$w/one.zst")))
    done <"$w/changed.list"
    zb=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')
    measure "$w/w-apply" zstd -q -f -d "$w/one.zst" -o "$w/one.out"
    row "$pair" "zstd -19 whole files" "$total" "$zb" "n/a" "n/a" "$newbytes" "$(wc -l <"$w/changed.list") files"
  else
    measure "$w/w-build" zstd -q -f -19 -T"$threads" "$new" -o "$w/w.zst"; zb=$secs
    measure "$w/w-apply" zstd -q -f -d "$w/w.zst" -o "$w/w.out"
    ok=$(cmp -s "$w/w.out" "$new" && echo ok || echo MISMATCH)
    row "$pair" "zstd -19 whole file" "$(size_of "$w/w.zst")" "$zb" "$secs" "$rss_mib" "$newbytes" "$ok"
    rm -f "$w/w.out"
  fi
  rm -rf "$w"
done
