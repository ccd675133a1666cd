#!/usr/bin/env bash
# Fetches and unpacks a Debian source package (newest the archive serves) into DEST/<package>.
# usage: fetch-debian-source.sh PACKAGE DEST
# Prints the unpacked source directory. Does nothing when it is already there.
set -euo pipefail
pkg=${1:?package}; dest=${2:?dest}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
stamp="$dest/$pkg.dir"
if [ -f "$stamp" ] && [ -d "$(cat "$stamp")" ]; then cat "$stamp"; exit 0; fi
work="$dest/$pkg.download"
rm -rf "$work"; mkdir -p "$work"
# The index may list versions whose files the mirror no longer serves: try newest first.
versions=$(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -Vru)
got=
for v in $versions; do
  if ( cd "$work" && apt-get source --download-only -qq "$pkg=$v" >/dev/null 2>&1 ); then got=$v; break; fi
  rm -f "$work"/*
done
[ -n "$got" ] || { echo "fetch-debian-source: no version of $pkg could be downloaded" >&2; exit 1; }
echo "fetch-debian-source: $pkg $got" >&2
dsc=$(ls "$work"/*.dsc | sort -V | tail -n 1)
( cd "$work" && dpkg-source --no-check -x "$(basename "$dsc")" src >&2 )
rm -rf "$dest/$pkg"
mv "$work/src" "$dest/$pkg"
rm -rf "$work"
echo "$dest/$pkg" >"$stamp"
echo "$dest/$pkg"
