# Third-party libraries for the Windows side, built from Debian's packages.
# GoogleTest: Debian ships its sources in /usr/src/googletest.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL)
include(${CMAKE_CURRENT_LIST_DIR}/minizip.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/openssl_sha256.cmake)
