# The release tool's compression and suffix-sorting libraries for Windows, built from Debian's
# source packages with their own CMake files: zstd (compressor and decoder, multithreaded),
# liblzma (LZMA2 encoder and decoder) and libdivsufsort (32- and 64-bit indices). Their tests,
# programs and shared libraries are left out. SHA-256 and CRC-32 come as for the library:
# OpenSSL's SHA-256 (cmake/openssl_sha256.cmake) and Debian's mingw zlib, static. Sets
# TILV2_ZSTD, TILV2_LZMA, TILV2_DIVSUFSORT and TILV2_HASHING to the targets to link.
include_guard(GLOBAL)

tilv2_debian_source(TILV2_ZSTD_SOURCE libzstd build/cmake/CMakeLists.txt)
tilv2_debian_source(TILV2_XZ_SOURCE xz-utils CMakeLists.txt)
tilv2_debian_source(TILV2_DIVSUFSORT_SOURCE libdivsufsort lib/divsufsort.c)

block()
  # Options of the third-party projects, as plain variables that their option() calls keep.
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
  set(CMAKE_POLICY_DEFAULT_CMP0048 NEW)
  set(CMAKE_WARN_DEPRECATED OFF)
  set(BUILD_TESTING OFF)
  set(BUILD_SHARED_LIBS OFF)
  set(CMAKE_C_FLAGS "${CMAKE_C_FLAGS} -w")
  set(ZSTD_BUILD_PROGRAMS OFF)
  set(ZSTD_BUILD_SHARED OFF)
  set(ZSTD_BUILD_TESTS OFF)
  set(ZSTD_LEGACY_SUPPORT OFF)
  set(ZSTD_MULTITHREAD_SUPPORT ON)
  add_subdirectory(${TILV2_ZSTD_SOURCE}/build/cmake ${CMAKE_BINARY_DIR}/_deps/zstd EXCLUDE_FROM_ALL)
  add_subdirectory(${TILV2_XZ_SOURCE} ${CMAKE_BINARY_DIR}/_deps/xz EXCLUDE_FROM_ALL)
  set(BUILD_EXAMPLES OFF)
  set(BUILD_DIVSUFSORT64 ON)
  add_subdirectory(${TILV2_DIVSUFSORT_SOURCE} ${CMAKE_BINARY_DIR}/_deps/divsufsort
                   EXCLUDE_FROM_ALL)
endblock()

# zstd's static target does not name its headers to its users.
add_library(tilv2_zstd INTERFACE)
target_link_libraries(tilv2_zstd INTERFACE libzstd_static)
target_include_directories(tilv2_zstd SYSTEM INTERFACE ${TILV2_ZSTD_SOURCE}/lib)
add_library(tilv2_lzma INTERFACE)
target_link_libraries(tilv2_lzma INTERFACE liblzma)
target_include_directories(tilv2_lzma SYSTEM INTERFACE ${TILV2_XZ_SOURCE}/src/liblzma/api)
target_compile_definitions(tilv2_lzma INTERFACE LZMA_API_STATIC)
add_library(tilv2_divsufsort INTERFACE)
target_link_libraries(tilv2_divsufsort INTERFACE divsufsort divsufsort64)
target_include_directories(tilv2_divsufsort SYSTEM INTERFACE
                           ${CMAKE_BINARY_DIR}/_deps/divsufsort/include)
include(${CMAKE_CURRENT_LIST_DIR}/openssl_sha256.cmake)
find_library(TILV2_MINGW_ZLIB NAMES libz.a REQUIRED)

set(TILV2_ZSTD tilv2_zstd)
set(TILV2_LZMA tilv2_lzma)
set(TILV2_DIVSUFSORT tilv2_divsufsort)
set(TILV2_HASHING tilv2_openssl_sha256 ${TILV2_MINGW_ZLIB})
