#!/usr/bin/env bash
# Installs, from Debian's archive, everything the build and the tests need.
# Idempotent: it checks first and changes nothing when all is in place.
# Works as root or through sudo.
set -euo pipefail

say() { printf 'bootstrap: %s\n' "$*"; }

if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
else
  say "need root or sudo to install packages"; exit 1
fi

# Packages for the host (amd64) and for 32-bit Wine (i386).
packages=(
  cmake make g++ git pkg-config dpkg-dev file
  g++-mingw-w64-i686 gcc-mingw-w64-i686 binutils-mingw-w64-i686 libz-mingw-w64-dev
  wine wine32:i386
  g++-mingw-w64-x86-64 wine64
  xvfb xauth xdotool imagemagick x11-utils
  googletest libgtest-dev
  zstd libzstd-dev liblzma-dev xdelta3 bsdiff zip unzip libdivsufsort-dev zlib1g-dev libxxhash-dev xxhash time
  libssl-dev perl patch
  locales fonts-wqy-microhei fonts-thai-tlwg
  python3 python3-pytest python3-pytest-xdist
  clang-format
  osslsigncode openssl
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

need_update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  say "adding the i386 architecture (for wine32)"
  "${SUDO[@]}" dpkg --add-architecture i386
  need_update=1
fi

# Source packages (minizip, zstd) come through deb-src entries that mirror the deb ones.
src_list=/etc/apt/sources.list.d/tilv2-deb-src.sources
src_legacy=/etc/apt/sources.list.d/tilv2-deb-src.list
if [ ! -f "$src_list" ] && [ ! -f "$src_legacy" ]; then
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -q 'debian' "$f" || continue
    # Every stanza again, with Types: deb-src.
    sed -e 's/^Types: deb$/Types: deb-src/' "$f" >>"$tmp"
    echo >>"$tmp"
  done
  if [ -s "$tmp" ]; then
    say "adding deb-src entries to $src_list"
    "${SUDO[@]}" install -m 644 "$tmp" "$src_list"
  elif [ -f /etc/apt/sources.list ] && grep -qE '^deb ' /etc/apt/sources.list; then
    say "adding deb-src entries to $src_legacy"
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$tmp"
    "${SUDO[@]}" install -m 644 "$tmp" "$src_legacy"
  fi
  rm -f "$tmp"
  need_update=1
fi

if [ ${#missing[@]} -gt 0 ] || [ "$need_update" -eq 1 ]; then
  say "apt-get update"
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  say "installing: ${missing[*]}"
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  say "all packages present"
fi
