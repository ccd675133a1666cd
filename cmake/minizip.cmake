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

execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-debian-source.sh zlib ${CMAKE_BINARY_DIR}/_deps/debian-src
  OUTPUT_VARIABLE tilv2_zlib_source
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE tilv2_zlib_fetch_result)
if(NOT tilv2_zlib_fetch_result EQUAL 0 OR NOT EXISTS ${tilv2_zlib_source}/contrib/minizip/unzip.c)
  message(FATAL_ERROR "minizip: could not fetch Debian's zlib source package (deb-src entries and "
                      "dpkg-dev are set up by scripts/bootstrap.sh)")
endif()
set(tilv2_minizip_dir ${tilv2_zlib_source}/contrib/minizip)

find_library(TILV2_MINGW_ZLIB NAMES libz.a REQUIRED)

add_library(minizip STATIC ${tilv2_minizip_dir}/unzip.c ${tilv2_minizip_dir}/ioapi.c)
# The headers come from the fetched source; zlib.h from the mingw sysroot, not from the source.
target_include_directories(minizip SYSTEM PUBLIC ${tilv2_minizip_dir})
target_link_libraries(minizip PUBLIC ${TILV2_MINGW_ZLIB})
