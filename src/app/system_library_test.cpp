// Loading DLLs only from the system directory: a DLL beside the program, as one planted in a
// download folder would lie, is found by the plain search and by neither of these.
#include "app/system_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "interface/path_limits.h"

namespace {

// Built beside this test program (testdata/beside_library.cpp).
constexpr char kBesideLibrary[] = "beside_library.dll";

bool InSystemDirectory(HMODULE module) {
  char path[kPathBytes];
  char system[kPathBytes];
  const DWORD pathLength = GetModuleFileNameA(module, path, sizeof path);
  const UINT systemLength = GetSystemDirectoryA(system, sizeof system);
  return pathLength > systemLength && systemLength > 0 &&
         _strnicmp(path, system, systemLength) == 0 && path[systemLength] == '\\';
}

TEST(SystemLibraryTest, LoadsByNameOnlyFromTheSystemDirectory) {
  HMODULE plain = LoadLibraryA(kBesideLibrary);
  ASSERT_NE(plain, nullptr) << "the DLL beside the test is missing";
  ASSERT_TRUE(FreeLibrary(plain));

  EXPECT_EQ(LoadSystemLibrary(kBesideLibrary), nullptr);
  const HMODULE version = LoadSystemLibrary("version.dll");
  ASSERT_NE(version, nullptr);
  EXPECT_TRUE(InSystemDirectory(version));
  // A name past the path limit is refused, not cut.
  EXPECT_EQ(LoadSystemLibrary(std::string(kPathBytes + 40, 'v').c_str()), nullptr);

  // Once the search is restricted, the plain search no longer finds the DLL beside the program
  // either, while system DLLs still load by name.
  ASSERT_TRUE(RestrictDllSearch());
  EXPECT_EQ(LoadLibraryA(kBesideLibrary), nullptr);
  const HMODULE imagehlp = LoadLibraryA("imagehlp.dll");
  ASSERT_NE(imagehlp, nullptr);
  EXPECT_TRUE(InSystemDirectory(imagehlp));
}

}  // namespace
