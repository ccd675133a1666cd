#!/usr/bin/env bash
# Builds the patch of each benchmark pair with two builds of tilv2patch and compares the two
# patches byte for byte: the check that a change which should move code only left every patch
# as it was.
#
# usage: scripts/compare-patches.sh OLD NEW DATA [PAIR...]
#   OLD, NEW  a tilv2patch program, or a commit of this repository: its native-release tool is
#             built once from that commit's files under build/compare-patches/COMMIT
#   DATA      where bench/corpus.sh laid out the corpus (the pairs are in DATA/corpus)
#   PAIR...   the pairs to compare (default: the benchmark's standard pairs, bench/pairs.py)
# Settings: COMPARE_THREADS, the builder's --threads (default 4); COMPARE_JOBS, the parallel
# compile jobs of a tool built from a commit (default 4).
#
# Prints one line per pair (pair, bytes of OLD's patch, bytes of NEW's, identical yes/no) and
# exits 0 when every patch is identical, 1 when one differs or a build fails, 2 on a usage error.
# Both tools build from the same trees in one scratch folder, since a patch names its builds
# after their folders.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
threads=${COMPARE_THREADS:-4}
jobs=${COMPARE_JOBS:-4}

if [ $# -lt 3 ]; then
  sed -n '6,10p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi

# The tool a command-line argument names: a runnable file as it is, a commit built once.
tool_of() {
  if [ -f "$1" ] && [ -x "$1" ]; then
    (cd "$(dirname "$1")" && printf '%s/%s\n' "$(pwd)" "$(basename "$1")")
    return
  fi
  local commit dir
  if ! commit=$(git -C "$top" rev-parse --verify --quiet "$1^{commit}"); then
    echo "compare-patches: $1 is neither a runnable tool nor a commit" >&2
    return 2
  fi
  dir=$top/build/compare-patches/$commit
  if [ ! -x "$dir/src/build/native-release/tools/tilv2patch/tilv2patch" ]; then
    echo "compare-patches: building tilv2patch at ${commit:0:7} in $dir" >&2
    rm -rf "$dir"
    mkdir -p "$dir/src"
    git -C "$top" archive "$commit" | tar -x -C "$dir/src"
    if ! (cd "$dir/src" && cmake --preset native-release >"$dir/configure.log" 2>&1 &&
          cmake --build --preset native-release -j"$jobs" --target tilv2patch \
            >"$dir/build.log" 2>&1); then
      echo "compare-patches: the build at ${commit:0:7} failed (see $dir/*.log)" >&2
      return 1
    fi
  fi
  printf '%s\n' "$dir/src/build/native-release/tools/tilv2patch/tilv2patch"
}

old_tool=$(tool_of "$1") || exit $?
new_tool=$(tool_of "$2") || exit $?
corpus=$3/corpus
shift 3
if [ ! -d "$corpus" ]; then
  echo "compare-patches: no corpus in $corpus (bench/corpus.sh DATA lays it out)" >&2
  exit 2
fi

# The pair table: name, the file name a single-file pair gets in its trees, and whether it is a
# multi-version set, as the benchmark builds them.
table=$(python3 - "$top/bench" "$@" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
import pairs
wanted = sys.argv[2:] or list(pairs.STANDARD)
known = {**pairs.STANDARD, **pairs.LARGE}
unknown = [p for p in wanted if p not in known]
if unknown:
    sys.exit(f"compare-patches: unknown pairs {' '.join(unknown)}; known: {' '.join(known)}")
for pair in wanted:
    print(pair, known[pair] or "-", "multi" if pair in pairs.MULTI else "single")
EOF
) || exit 2

scratch=$(mktemp -d "${TMPDIR:-/tmp}/compare-patches.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# A one-file tree holding FILE as NAME (a hard link where the file system allows).
tree_of() {
  mkdir -p "$3"
  ln "$1" "$3/$2" 2>/dev/null || cp "$1" "$3/$2"
}

# Builds the patch of the pair in $work with tool $1 into $2; its output goes to $2.log.
build_with() {
  "$1" build "${sides[@]}" -o "$2" --threads "$threads" </dev/null >"$2.log" 2>&1
}

status=0
printf '%-12s %14s %14s  %s\n' pair "old bytes" "new bytes" identical
while read -r pair name kind; do
  source=$corpus/$pair
  if [ ! -e "$source/.complete" ]; then
    printf '%-12s %14s %14s  %s\n' "$pair" - - "not in the corpus"
    status=1
    continue
  fi
  work=$scratch/$pair
  mkdir -p "$work"
  sides=()
  if [ "$kind" = multi ]; then
    i=0
    for old in "$source"/old.*; do
      i=$((i + 1))
      tree_of "$old" "$name" "$work/oldtree.$i"
      sides+=(--old "$work/oldtree.$i")
    done
    tree_of "$source/new" "$name" "$work/newtree"
    sides+=("$work/newtree")
  elif [ -d "$source/olddir" ]; then
    sides=("$source/olddir" "$source/newdir")
  else
    tree_of "$source/old" "$name" "$work/oldtree"
    tree_of "$source/new" "$name" "$work/newtree"
    sides=("$work/oldtree" "$work/newtree")
  fi
  old_bytes=- new_bytes=- verdict=
  if build_with "$old_tool" "$work/old.patch"; then
    old_bytes=$(stat -c %s "$work/old.patch")
  else
    verdict="old build failed: $(tail -n 1 "$work/old.patch.log")"
  fi
  if build_with "$new_tool" "$work/new.patch"; then
    new_bytes=$(stat -c %s "$work/new.patch")
  else
    verdict="${verdict:+$verdict; }new build failed: $(tail -n 1 "$work/new.patch.log")"
  fi
  if [ -z "$verdict" ]; then
    if cmp -s "$work/old.patch" "$work/new.patch"; then
      verdict=yes
    elif [ "$old_bytes" != "$new_bytes" ]; then
      verdict="no (the sizes differ)"
    else
      where=$(cmp "$work/old.patch" "$work/new.patch" 2>&1 || true)  # "A B differ: byte N, line M"
      where=${where##*differ: byte }
      verdict="no (first difference at byte ${where%%,*})"
    fi
  fi
  [ "$verdict" = yes ] || status=1
  printf '%-12s %14s %14s  %s\n' "$pair" "$old_bytes" "$new_bytes" "$verdict"
  rm -rf "$work"
done <<<"$table"
exit "$status"
