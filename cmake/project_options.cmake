# Warnings as errors for the project's own targets; sanitizers for the native tree.
add_library(tilv2_options INTERFACE)
target_compile_options(tilv2_options INTERFACE
  $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wshadow -Wundef -Werror>)
if(WIN32)
  # The shipped programs must run on a bare Windows: no runtime DLLs.
  target_link_options(tilv2_options INTERFACE -static -static-libgcc -static-libstdc++)
  target_compile_definitions(tilv2_options INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0501)
elseif(TILV2_SANITIZE)
  target_compile_options(tilv2_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                 -fno-sanitize-recover=undefined)
  target_link_options(tilv2_options INTERFACE -fsanitize=address,undefined)
elseif(TILV2_STATIC_LIBRARIES)
  # The C++ runtime too; the C library stays shared.
  target_link_options(tilv2_options INTERFACE -static-libgcc -static-libstdc++)
endif()
