// Test fixture for the Windows-side tests: a temporary directory tree through the wide API,
// removed with everything in it (read-only files too) when the test ends.
#pragma once

#include <map>
#include <string>

#include "engine/common/file_system.h"

namespace tilv2::testing {

class TempRoot {
 public:
  // A new empty directory below the temporary directory, as a long ("\\?\") path.
  explicit TempRoot(const std::wstring& name);
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::wstring& path() const { return path_; }

  static void RemoveTree(const std::wstring& path);

 private:
  static inline int counter_ = 0;
  std::wstring path_;
};

// Writes a whole file through the engine's file layer; fails the test on error.
void PutFile(FileSystem& files, const std::string& path, const Bytes& content);

// Every directory and file below `root`: relative path (UTF-16) -> "d" or "f <content>".
std::map<std::wstring, std::string> ReadTree(const std::wstring& root,
                                             const std::wstring& below = L"");

}  // namespace tilv2::testing
