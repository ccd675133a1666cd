#!/usr/bin/env bash
# Fetches and lays out the patch benchmark's corpus: old -> new pairs of real files and trees
# from Debian's archive and the npm registry (pinned in bench/corpus.pins, each download checked
# by SHA-256; a package of Debian's security archive, which keeps only its newest version, is
# taken as that newest and its version and SHA-256 are recorded), a synthetic game-data pair made from real Debian game data with seeded edits,
# and, on request, generated 1 GiB and 4.5 GiB pairs.
#
# usage: bench/corpus.sh [--large | --large=1g] [WORK_DIRECTORY]
#   WORK_DIRECTORY (default build/bench) receives dl/ (the downloads, about 460 MB), x/ (their
#   extracted content) and corpus/<pair>/ (the pairs, about 2.75 GB; 13 GB more with --large).
#   A pair that is complete is kept; delete its folder to lay it out again.
#
# Pair layout: corpus/<pair>/old and new are files; a tree pair also has olddir/ and newdir/
# (old and new are then deterministic tars of them, for tools that take single files); the
# multi-version set has old.1, old.2, old.3 and new. Needs npm, apt-get (an `apt-get update`
# done), dpkg-deb, tar, python3, and for --large the pair generator of the native-release preset.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)

large=
case "${1:-}" in
  --large) large="gen-1g gen-4.5g"; shift ;;
  --large=1g) large="gen-1g"; shift ;;
esac
W=${1:-$top/build/bench}
mkdir -p "$W"
W=$(cd "$W" && pwd)
DL=$W/dl X=$W/x C=$W/corpus
mkdir -p "$DL" "$X" "$C"

say() { printf 'corpus: %s\n' "$*" >&2; }

# ---- downloads ---------------------------------------------------------------------------------
# fetch_all: every pin into $DL, each checked against its hash. A download that fails (a
# version gone from the archive) is reported and left out; the pairs that need it are skipped.
# A file whose hash differs is an error.
fetch_all() {
  local source spec file sum
  command -v npm >/dev/null || say "npm not found (Debian's npm package has it): npm pairs skipped"
  while read -r source spec file sum; do
    case "$source" in ''|'#'*) continue ;; deb-newest) fetch_newest "$spec"; continue ;; esac
    if [ -f "$DL/$file" ] && echo "$sum  $DL/$file" | sha256sum --quiet -c - 2>/dev/null; then
      continue
    fi
    rm -f "$DL/$file"
    say "fetching $spec"
    case "$source" in
      npm) command -v npm >/dev/null && { (cd "$DL" && npm pack --silent "$spec" >/dev/null) || true; } ;;
      deb) (cd "$DL" && apt-get download -q "$spec" >/dev/null 2>&1) || true ;;
      *) say "unknown source '$source' in corpus.pins"; exit 1 ;;
    esac
    if [ ! -f "$DL/$file" ]; then
      say "could not fetch $spec (no longer in the archive?); pairs that need it are skipped"
      continue
    fi
    if ! echo "$sum  $DL/$file" | sha256sum --quiet -c - >/dev/null 2>&1; then
      say "$file: SHA-256 differs from corpus.pins; refusing it"
      rm -f "$DL/$file"
      exit 1
    fi
  done <"$here/corpus.pins"
}

# fetch_newest PACKAGE/SUITE: the version of PACKAGE that SUITE has today, for a package whose
# versions roll (apt-get checks the download against the archive's signed index). The first
# download is kept, with dl/PACKAGE.newest recording its file, version and SHA-256, so later
# runs measure the same pair; delete that record to take the archive's newest again.
fetch_newest() {
  local name=${1%%/*} file version sum debs
  local record=$DL/$name.newest tmp=$DL/newest.tmp
  if [ -f "$record" ] && read -r file version sum <"$record" && [ -f "$DL/$file" ] &&
     echo "$sum  $DL/$file" | sha256sum --quiet -c - >/dev/null 2>&1; then
    return 0
  fi
  rm -f "$record"; rm -rf "$tmp"; mkdir -p "$tmp"
  say "fetching $1 (the suite's newest version: it cannot be pinned)"
  if ! (cd "$tmp" && apt-get download -q "$1" >/dev/null 2>&1); then
    say "could not fetch $1 (is that suite in apt's sources, and apt-get update done?); pairs that need it are skipped"
    rm -rf "$tmp"; return 0
  fi
  debs=("$tmp"/*.deb)
  if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    say "$1: expected one package file, found ${#debs[@]}"; exit 1
  fi
  file=$(basename "${debs[0]}")
  version=$(dpkg-deb -f "${debs[0]}" Version)
  sum=$(sha256sum "${debs[0]}" | cut -d' ' -f1)
  mv -f "${debs[0]}" "$DL/$file"; rm -rf "$tmp"
  echo "$file $version $sum" >"$record"
  say "took $name $version from ${1#*/} (SHA-256 $sum)"
}

# newest PACKAGE: sets newest_file, newest_version and newest_sum from the record of
# fetch_newest; false when there is none.
newest() {
  local record=$DL/$1.newest
  [ -f "$record" ] && read -r newest_file newest_version newest_sum <"$record" &&
    [ -f "$DL/$newest_file" ]
}

# pinned_sum FILE: the SHA-256 that corpus.pins gives FILE.
pinned_sum() { awk -v f="$1" '$3 == f { print $4 }' "$here/corpus.pins"; }

have() { local f; for f in "$@"; do [ -f "$DL/$f" ] || return 1; done; }

# unpack_npm TGZ: the package's files under $X/<name without .tgz>/package.
unpack_npm() {
  local dir=$X/${1%.tgz}
  [ -d "$dir/package" ] || { mkdir -p "$dir"; tar xzf "$DL/$1" -C "$dir"; }
  echo "$dir/package"
}

# start_pair NAME: true (and an empty folder) when the pair must be laid out.
start_pair() {
  [ -f "$C/$1/.complete" ] && return 1
  rm -rf "${C:?}/$1"; mkdir -p "$C/$1"
}
finish_pair() { touch "$C/$1/.complete"; say "$1 ready"; }

TAR=(tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner --format=gnu)

fetch_all

# ---- a. 32-bit Windows executables (PE32, i386): near and far releases ------------------------
esb() { echo "esbuild-win32-ia32-$1.tgz"; }
if have "$(esb 0.18.0)" "$(esb 0.19.0)" "$(esb 0.19.11)" "$(esb 0.19.12)"; then
  e18=$(unpack_npm "$(esb 0.18.0)")/esbuild.exe
  e190=$(unpack_npm "$(esb 0.19.0)")/esbuild.exe
  e1911=$(unpack_npm "$(esb 0.19.11)")/esbuild.exe
  e1912=$(unpack_npm "$(esb 0.19.12)")/esbuild.exe
  if start_pair esb-near; then
    cp "$e1911" "$C/esb-near/old"; cp "$e1912" "$C/esb-near/new"; finish_pair esb-near
  fi
  if start_pair esb-far; then
    cp "$e18" "$C/esb-far/old"; cp "$e1912" "$C/esb-far/new"; finish_pair esb-far
  fi
  # Three old releases of one file and one new: what one multi-version patch serves.
  if start_pair esb-multi; then
    cp "$e18" "$C/esb-multi/old.1"; cp "$e190" "$C/esb-multi/old.2"
    cp "$e1911" "$C/esb-multi/old.3"; cp "$e1912" "$C/esb-multi/new"; finish_pair esb-multi
  fi
else
  say "esbuild pairs skipped"
fi

# ---- a2. executables built by other tool chains, releases about a year apart (npm releases) ---
# MSVC-built 32-bit DLLs (PE32: swc 27 -> 29 MB, rollup 2.5 MB), x86-64 Windows code (PE32+:
# esbuild near and far, swc 45 -> 54 MB) and an x86-64 ELF executable (esbuild for Linux).
# npm_pair NAME OLD_TGZ NEW_TGZ FILE: the pair of FILE (a path inside the package) of two releases.
npm_pair() {
  if ! have "$2" "$3"; then say "$1 skipped (needs $2 and $3)"; return 0; fi
  start_pair "$1" || return 0
  cp "$(unpack_npm "$2")/$4" "$C/$1/old"; cp "$(unpack_npm "$3")/$4" "$C/$1/new"
  finish_pair "$1"
}
npm_pair swc-far swc-core-win32-ia32-msvc-1.3.70.tgz swc-core-win32-ia32-msvc-1.7.0.tgz \
  swc.win32-ia32-msvc.node
npm_pair rollup-far rollup-rollup-win32-ia32-msvc-4.9.0.tgz rollup-rollup-win32-ia32-msvc-4.28.0.tgz \
  rollup.win32-ia32-msvc.node
npm_pair esb64-near esbuild-win32-x64-0.19.11.tgz esbuild-win32-x64-0.19.12.tgz esbuild.exe
npm_pair esb64-far esbuild-win32-x64-0.18.0.tgz esbuild-win32-x64-0.19.12.tgz esbuild.exe
npm_pair swc64-far swc-core-win32-x64-msvc-1.3.70.tgz swc-core-win32-x64-msvc-1.7.0.tgz \
  swc.win32-x64-msvc.node
npm_pair elf-far esbuild-linux-x64-0.18.0.tgz esbuild-linux-x64-0.19.12.tgz bin/esbuild

# ---- b. JavaScript text: one file of a near release pair, and of releases far apart ------------
if have typescript-5.3.2.tgz typescript-5.3.3.tgz; then
  t532=$(unpack_npm typescript-5.3.2.tgz)
  t533=$(unpack_npm typescript-5.3.3.tgz)
  if start_pair ts-js; then
    cp "$t532/lib/typescript.js" "$C/ts-js/old"; cp "$t533/lib/typescript.js" "$C/ts-js/new"
    finish_pair ts-js
  fi
  # ---- c. a whole package tree (many files), and a tar of each tree for the single-file tools
  if start_pair ts-tree; then
    cp -a "$t532" "$C/ts-tree/olddir"; cp -a "$t533" "$C/ts-tree/newdir"
    "${TAR[@]}" -cf "$C/ts-tree/old" -C "$C/ts-tree/olddir" .
    "${TAR[@]}" -cf "$C/ts-tree/new" -C "$C/ts-tree/newdir" .
    finish_pair ts-tree
  fi
else
  say "typescript pairs skipped"
fi
if have typescript-4.9.5.tgz typescript-5.3.3.tgz && start_pair js-far; then
  cp "$(unpack_npm typescript-4.9.5.tgz)/lib/typescript.js" "$C/js-far/old"
  cp "$(unpack_npm typescript-5.3.3.tgz)/lib/typescript.js" "$C/js-far/new"
  finish_pair js-far
fi
# A release a few months apart: the far pair a whole-file window serves.
if have typescript-5.2.2.tgz typescript-5.3.3.tgz && start_pair ts-far; then
  cp "$(unpack_npm typescript-5.2.2.tgz)/lib/typescript.js" "$C/ts-far/old"
  cp "$(unpack_npm typescript-5.3.3.tgz)/lib/typescript.js" "$C/ts-far/new"
  finish_pair ts-far
fi

# ---- d. a large executable (x86-64 ELF, about 280 MB) from two Debian releases ----------------
# old: the stable release's own chromium (pinned); new: the security archive's newest, which
# rolls (recorded in origin.txt, shown in the report). A pair laid out from another newest
# version than the recorded one is laid out again.
chromium_old_version=150.0.7871.100-1~deb12u1
chromium_old=chromium_${chromium_old_version}_amd64.deb
if have "$chromium_old" && newest chromium && [ "$newest_version" != "$chromium_old_version" ]; then
  origin="old: chromium $chromium_old_version of Debian 12 (pinned), SHA-256 $(pinned_sum "$chromium_old")
rolling new: chromium $newest_version, the newest of bookworm-security when fetched, SHA-256 $newest_sum"
  if [ -f "$C/exe-far/.complete" ] && [ "$(cat "$C/exe-far/origin.txt" 2>/dev/null)" != "$origin" ]; then
    rm -f "$C/exe-far/.complete"
  fi
  if start_pair exe-far; then
    dpkg-deb --fsys-tarfile "$DL/$chromium_old" | tar -xO ./usr/lib/chromium/chromium >"$C/exe-far/old"
    dpkg-deb --fsys-tarfile "$DL/$newest_file" | tar -xO ./usr/lib/chromium/chromium >"$C/exe-far/new"
    printf '%s\n' "$origin" >"$C/exe-far/origin.txt"
    finish_pair exe-far
  fi
else
  say "exe-far skipped (needs $chromium_old and a newer chromium from bookworm-security)"
fi

# ---- e. synthetic game data (about 300 MB) -------------------------------------------------------
# old: a deterministic tar of three real Debian game-data packages (OpenArena .pk3 zip archives,
# Wesnoth PNG/OGG/WML data, Freedoom .wad lumps); new: old with seeded scattered edits. The
# content is real; the change is synthetic.
game_debs=(openarena-data_0.8.5split-14_all.deb "wesnoth-1.16-data_1%3a1.16.9-1_all.deb"
           freedoom_0.12.1-2_all.deb)
if have "${game_debs[@]}"; then
  if start_pair game-synth; then
    G=$X/gamedata; rm -rf "$G"; mkdir -p "$G"
    for d in "${game_debs[@]}"; do
      n=$X/${d%.deb}; [ -d "$n" ] || { mkdir -p "$n"; dpkg-deb -x "$DL/$d" "$n"; }
    done
    cp -a "$X/openarena-data_0.8.5split-14_all/usr/share/games/openarena" "$G/openarena"
    cp -a "$X/wesnoth-1.16-data_1%3a1.16.9-1_all/usr/share/games/wesnoth" "$G/wesnoth"
    cp -a "$X/freedoom_0.12.1-2_all/usr/share/games/doom" "$G/freedoom"
    "${TAR[@]}" -cf "$C/game-synth/old" -C "$G" .
    rm -rf "$G"
    python3 "$here/game_synth_edit.py" "$C/game-synth/old" "$C/game-synth/new" \
      >"$C/game-synth/edits.txt"
    finish_pair game-synth
  fi
else
  say "game-synth skipped"
fi

# ---- e2. a series of game-data builds: each build is the one before with seeded edits ----------
# What one multi-version patch serves when the updates carry new assets: old.1 is a tar of two
# of the game-data packages, old.2 and old.3 follow from it, new from old.3.
if have "${game_debs[0]}" "${game_debs[2]}" && start_pair game-multi; then
  G=$X/gamemulti; rm -rf "$G"; mkdir -p "$G"
  for d in "${game_debs[0]}" "${game_debs[2]}"; do
    n=$X/${d%.deb}; [ -d "$n" ] || { mkdir -p "$n"; dpkg-deb -x "$DL/$d" "$n"; }
  done
  cp -a "$X/openarena-data_0.8.5split-14_all/usr/share/games/openarena" "$G/openarena"
  cp -a "$X/freedoom_0.12.1-2_all/usr/share/games/doom" "$G/freedoom"
  "${TAR[@]}" -cf "$C/game-multi/old.1" -C "$G" .
  rm -rf "$G"
  python3 "$here/game_synth_edit.py" "$C/game-multi/old.1" "$C/game-multi/old.2" 1 >"$C/game-multi/edits.txt"
  python3 "$here/game_synth_edit.py" "$C/game-multi/old.2" "$C/game-multi/old.3" 2 >>"$C/game-multi/edits.txt"
  python3 "$here/game_synth_edit.py" "$C/game-multi/old.3" "$C/game-multi/new" 3 >>"$C/game-multi/edits.txt"
  finish_pair game-multi
fi

# ---- f. generated pairs of 1 GiB and 4.5 GiB (only with --large) ------------------------------
if [ -n "$large" ]; then
  pairgen=${BENCH_PAIRGEN:-$top/build/native-release/bench/pairgen/pairgen}
  [ -x "$pairgen" ] || { say "build the native-release preset first ($pairgen missing)"; exit 1; }
  for spec in gen-1g:1073741824:101 gen-4.5g:4831838208:245; do
    IFS=: read -r name bytes seed <<<"$spec"
    [[ " $large " == *" $name "* ]] || continue
    if start_pair "$name"; then
      say "generating $name ($bytes bytes)"
      "$pairgen" "$bytes" "$seed" "$C/$name/old" "$C/$name/new" >"$C/$name/edits.txt"
      finish_pair "$name"
    fi
  done
fi

(cd "$C" && for p in */.complete; do
   p=${p%/.complete}; for f in "$p"/old* "$p"/new; do [ -f "$f" ] && stat -c '%s %n' "$f"; done
 done) >"$C/SIZES"
say "corpus in $C"
