# SHA-256 for the Windows side: OpenSSL's libcrypto SHA-256 (its x86 assembly, which takes the
# SHA extensions, then AVX or SSSE3, where the CPU has them), built from Debian's openssl source
# package. Only what the SHA256_Init/Update/Final functions need is compiled: the C driver, the
# generated assembly, the CPU feature probe and the character table the probe uses.
#
# Why not the system's provider: Wine's CryptoAPI and BCrypt hash at about 250 MB/s here and
# nettle (no 32-bit x86 assembly for SHA-256) at about 300 MB/s, where this code runs at about
# 1,600 MB/s in a 32-bit process. It imports nothing beyond KERNEL32 and msvcrt and loads no
# module at run time, so nothing can be planted for it.
#
# OpenSSL's Configure makes the generated headers and runs the assembly generators. Debian's
# pic.patch makes the x86 generators emit ELF-only directives (.hidden, GOT-relative calls),
# which COFF cannot represent; it is undone in the unpacked copy before configuring. The patch
# serves Debian's shared ELF builds only and changes no algorithm.

include_guard(GLOBAL)
enable_language(ASM)

tilv2_debian_source(tilv2_openssl_source openssl Configure)

# The 32-bit library and updater, or the release tool's 64-bit Windows build: OpenSSL's target,
# its generated assembly and the definitions its build gives sha256.c there.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(tilv2_openssl_target mingw64)
  set(tilv2_openssl_prefix x86_64-w64-mingw32-)
  set(tilv2_openssl_assembly crypto/sha/sha256-x86_64.s crypto/x86_64cpuid.s)
else()
  set(tilv2_openssl_target mingw)
  set(tilv2_openssl_prefix i686-w64-mingw32-)
  set(tilv2_openssl_assembly crypto/sha/sha256-586.S crypto/x86cpuid.S)
endif()
set(tilv2_openssl_build ${CMAKE_BINARY_DIR}/_deps/openssl-sha256)
set(tilv2_openssl_generated ${tilv2_openssl_build}/include/openssl/configuration.h)
foreach(file IN LISTS tilv2_openssl_assembly)
  list(APPEND tilv2_openssl_generated ${tilv2_openssl_build}/${file})
endforeach()
set(tilv2_openssl_ready TRUE)
foreach(file IN LISTS tilv2_openssl_generated)
  if(NOT EXISTS ${file})
    set(tilv2_openssl_ready FALSE)
  endif()
endforeach()

if(NOT tilv2_openssl_ready)
  set(pic_patch ${tilv2_openssl_source}/debian/patches/pic.patch)
  if(EXISTS ${pic_patch})
    execute_process(COMMAND patch -s -R -p1 --dry-run -i ${pic_patch}
                    WORKING_DIRECTORY ${tilv2_openssl_source} RESULT_VARIABLE applied
                    OUTPUT_QUIET ERROR_QUIET)
    if(applied EQUAL 0)
      execute_process(COMMAND patch -s -R -p1 -i ${pic_patch}
                      WORKING_DIRECTORY ${tilv2_openssl_source} RESULT_VARIABLE reverted)
      if(NOT reverted EQUAL 0)
        message(FATAL_ERROR "openssl: could not undo Debian's pic.patch")
      endif()
    endif()
  endif()
  file(REMOVE_RECURSE ${tilv2_openssl_build})
  file(MAKE_DIRECTORY ${tilv2_openssl_build})
  message(STATUS "openssl: configuring the SHA-256 sources for ${tilv2_openssl_target}")
  execute_process(
    COMMAND perl ${tilv2_openssl_source}/Configure ${tilv2_openssl_target} no-shared no-module
            no-dso no-engine no-autoload-config no-tests no-threads no-legacy
            --cross-compile-prefix=${tilv2_openssl_prefix}
    WORKING_DIRECTORY ${tilv2_openssl_build} RESULT_VARIABLE configured
    OUTPUT_QUIET ERROR_VARIABLE configure_errors)
  if(NOT configured EQUAL 0)
    message(FATAL_ERROR "openssl: Configure failed: ${configure_errors}")
  endif()
  execute_process(
    COMMAND make build_generated ${tilv2_openssl_assembly}
    WORKING_DIRECTORY ${tilv2_openssl_build} RESULT_VARIABLE generated
    OUTPUT_QUIET ERROR_VARIABLE generate_errors)
  if(NOT generated EQUAL 0)
    message(FATAL_ERROR "openssl: generating the headers and assembly failed: ${generate_errors}")
  endif()
endif()

add_library(tilv2_openssl_sha256 STATIC
  ${tilv2_openssl_source}/crypto/sha/sha256.c
  ${tilv2_openssl_source}/crypto/cpuid.c
  ${tilv2_openssl_source}/crypto/ctype.c
  ${tilv2_openssl_generated})
target_include_directories(tilv2_openssl_sha256 SYSTEM
  PUBLIC ${tilv2_openssl_build}/include ${tilv2_openssl_source}/include
  PRIVATE ${tilv2_openssl_build} ${tilv2_openssl_source})
# The definitions OpenSSL's own build gives these files for this target.
target_compile_definitions(tilv2_openssl_sha256 PRIVATE
  L_ENDIAN OPENSSL_CPUID_OBJ OPENSSL_IA32_SSE2 SHA256_ASM OPENSSL_BUILDING_OPENSSL
  WIN32_LEAN_AND_MEAN UNICODE _UNICODE NDEBUG)
target_compile_options(tilv2_openssl_sha256 PRIVATE -O3 -fomit-frame-pointer -w)
