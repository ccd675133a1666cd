// The temporary trees of win32_temp_tree.h.
#include "engine/testing/win32_temp_tree.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "engine/win32/text_conversion.h"

namespace tilv2::testing {

// Gives each TempRoot a directory of its own, made in the constructor and removed with everything
// below it in the destructor, and reads such trees back into a map for comparison. The process id
// and a counter in the name keep roots apart, both within a process and between running ones.
// RemoveTree runs first in case an ended process with the same id left its directory behind.
TempRoot::TempRoot(const std::wstring& name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  path_ = *ToLongPath(std::wstring(temp) + name + std::to_wstring(GetCurrentProcessId()) + L"_" +
                      std::to_wstring(counter_++));
  RemoveTree(path_);
  CreateDirectoryW(path_.c_str(), nullptr);
}

TempRoot::~TempRoot() { RemoveTree(path_); }

void TempRoot::RemoveTree(const std::wstring& path) {
  WIN32_FIND_DATAW item;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &item);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = item.cFileName;
      // Following "." would never end and ".." would climb out of the tree. In a do-while,
      // continue still runs FindNextFileW.
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      if (item.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child);
      } else {
        // DeleteFileW refuses read-only files, so the attribute goes first.
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(find, &item));
    FindClose(find);
  }
  // Works only on an empty directory, hence the children first and the search handle closed
  // before.
  RemoveDirectoryW(path.c_str());
}

void PutFile(FileSystem& files, const std::string& path, const Bytes& content) {
  Result<std::unique_ptr<WriteFile>> out = files.Create(path);
  // A failed ASSERT leaves only this function; the calling test runs on.
  ASSERT_TRUE(out.ok()) << path;
  ASSERT_EQ((*out)->Write(content), Status::kOk);
  ASSERT_EQ((*out)->Close(), Status::kOk);
}

std::map<std::wstring, std::string> ReadTree(const std::wstring& root, const std::wstring& below) {
  std::map<std::wstring, std::string> tree;
  WIN32_FIND_DATAW item;
  const std::wstring directory = below.empty() ? root : root + L"\\" + below;
  HANDLE find = FindFirstFileW((directory + L"\\*").c_str(), &item);
  if (find == INVALID_HANDLE_VALUE) return tree;
  do {
    const std::wstring name = item.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring relative = below.empty() ? name : below + L"\\" + name;
    if (item.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // (Assigning a literal here trips a false -Wrestrict of GCC 12.)
      tree.insert_or_assign(relative, std::string(1, 'd'));
      for (auto& entry : ReadTree(root, relative)) tree.insert(entry);
    } else {
      HANDLE file = CreateFileW((root + L"\\" + relative).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, 0, nullptr);
      std::string content(item.nFileSizeLow, '\0');
      DWORD got = 0;
      if (!content.empty()) ::ReadFile(file, content.data(), DWORD(content.size()), &got, nullptr);
      CloseHandle(file);
      // The prefix tells an empty file, "f ", from a directory, "d".
      tree[relative] = "f " + content;
    }
  } while (FindNextFileW(find, &item));
  FindClose(find);
  return tree;
}

}  // namespace tilv2::testing
