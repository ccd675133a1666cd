# minizip (zip reading) for the Windows side, built from the contrib/minizip folder of Debian's
# zlib source package and linked statically with Debian's mingw zlib (libz-mingw-w64-dev).
#
# zlib's contrib/minizip is taken rather than Debian's separate minizip source package: both
# call themselves minizip 1.1, but the separate package is the 2010 code with Debian patches
# (none of them to unzip.c or ioapi.c), while zlib 1.2.13 carries the reader as maintained up to
# 2022, among it the fix for z_stream.total_out wrapping at 4 GiB where uLong has 32 bits (as on
# Windows), and it matches the zlib version the code is linked with. Only unzip.c and ioapi.c are
# built; zip.c, the subject of the later security fixes, is not. (ioapi.c's 64-bit seek narrows
# its offset to a 32-bit long on Windows; the code that opens archives supplies its own.)

include(${CMAKE_CURRENT_LIST_DIR}/debian_source.cmake)
tilv2_debian_source(tilv2_zlib_source zlib contrib/minizip/unzip.c)
set(tilv2_minizip_dir ${tilv2_zlib_source}/contrib/minizip)

find_library(TILV2_MINGW_ZLIB NAMES libz.a REQUIRED)

add_library(minizip STATIC ${tilv2_minizip_dir}/unzip.c ${tilv2_minizip_dir}/ioapi.c)
# The headers come from the fetched source; zlib.h from the mingw sysroot, not from the source.
target_include_directories(minizip SYSTEM PUBLIC ${tilv2_minizip_dir})
target_link_libraries(minizip PUBLIC ${TILV2_MINGW_ZLIB})
