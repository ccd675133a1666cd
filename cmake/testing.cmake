# Helpers that register unit tests, so the emulator (Wine) applies to the Windows ones. Each
# caller links the test with the library it tests.
include(GoogleTest)

# tilv2_native_test(NAME src...): a native GoogleTest program.
function(tilv2_native_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE tilv2_options GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endfunction()

# tilv2_windows_test(NAME src...): a Windows GoogleTest program, run under Wine through CTest.
function(tilv2_windows_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE tilv2_options gtest gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "unit;wine" TIMEOUT 120)
endfunction()
