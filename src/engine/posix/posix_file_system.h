// The POSIX file layer (the release tool, native tests): the engine's FileSystem over a
// directory, and the tree scanning and file mapping the builder needs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../builder/patch_build.h"
#include "../file_system.h"

namespace tilv2 {

class PosixFileSystem final : public FileSystem {
 public:
  // `root` is an existing directory; relative paths are resolved below it.
  explicit PosixFileSystem(std::string root);

  Result<EntryInfo> Stat(std::string_view path) override;
  Result<std::unique_ptr<ReadFile>> OpenRead(std::string_view path) override;
  Result<std::unique_ptr<WriteFile>> Create(std::string_view path) override;
  Status Rename(std::string_view from, std::string_view to) override;
  Status RemoveFile(std::string_view path) override;
  Status MakeDirectory(std::string_view path) override;
  Status RemoveDirectory(std::string_view path) override;
  Result<uint64_t> FreeSpace() override;
  Result<std::unique_ptr<DirectoryLock>> LockExclusive() override;

 private:
  std::string Native(std::string_view path) const;
  std::string root_;
};

// Files named by a native path (the patch file, an output file).
Result<std::unique_ptr<ReadFile>> OpenNativeRead(const std::string& path);
Result<std::unique_ptr<WriteFile>> CreateNative(const std::string& path);

// A read-only memory mapping of a whole file.
class MappedFile {
 public:
  static Result<std::unique_ptr<MappedFile>> Open(const std::string& path);
  ~MappedFile();
  ByteView Bytes() const { return {data_, size_}; }

 private:
  MappedFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  const uint8_t* data_;
  size_t size_;
};

// Every file (mapped) and directory below `root`, sorted by path. Symbolic links and other
// special files are kUnsupported (their path in `problem`).
struct ScannedTree {
  TreeSnapshot snapshot;
  std::vector<std::unique_ptr<MappedFile>> mappings;
};
Result<ScannedTree> ScanTree(const std::string& root, std::string& problem);

}  // namespace tilv2
