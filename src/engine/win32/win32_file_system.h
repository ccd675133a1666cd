// The Win32 file layer (the patch library): the engine's FileSystem over a directory through
// the wide-character API with "\\?\" long paths, so paths longer than 260 characters and
// names in any script work.
#pragma once

#include <memory>
#include <string>

#include "engine/common/file_system.h"

namespace tilv2 {

class Win32FileSystem : public FileSystem {
 public:
  // `root` must come from ToLongPath.
  explicit Win32FileSystem(std::wstring root);

  Result<EntryInfo> Stat(std::string_view path) override;
  Result<std::unique_ptr<ReadFile>> OpenRead(std::string_view path) override;
  Result<std::unique_ptr<WriteFile>> Create(std::string_view path) override;
  Status Rename(std::string_view from, std::string_view to) override;
  Status RemoveFile(std::string_view path) override;
  Status MakeDirectory(std::string_view path) override;
  Status RemoveEmptyDirectory(std::string_view path) override;
  Result<std::vector<std::string>> ListDirectory(std::string_view path) override;
  Result<uint64_t> FreeSpace() override;
  Result<uint64_t> AllocationUnit() override;
  Result<std::unique_ptr<DirectoryLock>> LockExclusive() override;

  // The native path of a relative path: root, backslash, the path in UTF-16 with backslashes.
  Result<std::wstring> Native(std::string_view path) const;

 private:
  std::wstring root_;
};

// A file named by a long path (the updater file). Its failures are recorded in `failures`
// when it is given.
Result<std::unique_ptr<ReadFile>> OpenWin32Read(const std::wstring& longPath,
                                                std::shared_ptr<IoFailureLog> failures = {});
// A new file (or one emptied) named by a long path (the release tool's output).
Result<std::unique_ptr<WriteFile>> CreateWin32(const std::wstring& longPath,
                                               std::shared_ptr<IoFailureLog> failures = {});

}  // namespace tilv2
