// The POSIX file layer (the release tool, native tests): the engine's FileSystem over a
// directory, and files named by a native path.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "engine/common/file_system.h"

namespace tilv2 {

class PosixFileSystem final : public FileSystem {
 public:
  // `root` is an existing directory; relative paths are resolved below it without following
  // any link (a path through a link is kBadPath, and Stat reports it as kOther). The root
  // itself may be reached through links.
  explicit PosixFileSystem(std::string root);

  Result<EntryInfo> Stat(std::string_view path) override;
  Result<std::unique_ptr<ReadFile>> OpenRead(std::string_view path) override;
  Result<std::unique_ptr<WriteFile>> Create(std::string_view path) override;
  Status Rename(std::string_view from, std::string_view to) override;
  Status RenameUnsynced(std::string_view from, std::string_view to) override;
  Status SyncRenames() override;
  Status SyncEntry(std::string_view path) override;
  Status RemoveFile(std::string_view path) override;
  Status MakeDirectory(std::string_view path) override;
  Status RemoveEmptyDirectory(std::string_view path) override;
  Result<std::vector<std::string>> ListDirectory(std::string_view path) override;
  Result<uint64_t> FreeSpace() override;
  Result<uint64_t> AllocationUnit() override;
  Result<uint64_t> AllocatedSize(std::string_view path) override;
  Result<std::unique_ptr<DirectoryLock>> LockExclusive() override;

 private:
  std::string Native(std::string_view path) const;
  std::string root_;
  std::set<std::string> unsynced_;  // directories of renames not yet written through
};

// The status for an errno value (the builder's tree scan shares it).
Status StatusFromErrno(int error);

// Files named by a native path (the patch file, an output file). Their failures are recorded
// in `failures` when it is given.
Result<std::unique_ptr<ReadFile>> OpenNativeRead(const std::string& path,
                                                 std::shared_ptr<IoFailureLog> failures = {});
Result<std::unique_ptr<WriteFile>> CreateNative(const std::string& path,
                                                std::shared_ptr<IoFailureLog> failures = {});

}  // namespace tilv2
