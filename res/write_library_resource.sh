#!/bin/sh
# Writes the patch library resource: the library's length as 4 bytes little-endian, then the
# library file byte for byte.
# usage: write_library_resource.sh LIBRARY.dll OUTPUT.bin
set -eu
library=$1
output=$2
length=$(wc -c <"$library")
byte() { printf '\\%03o' $(((length >> $1) & 255)); }
# shellcheck disable=SC2059 # the format is the four octal escapes built just above
printf "$(byte 0)$(byte 8)$(byte 16)$(byte 24)" >"$output.tmp"
cat "$library" >>"$output.tmp"
mv "$output.tmp" "$output"
