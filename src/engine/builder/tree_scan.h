// The builder's view of a build tree on disk: every file mapped read-only, every directory
// listed, in the TreeSnapshot the builder diffs (release side only: tree_scan.cpp on POSIX,
// tree_scan_win32.cpp on Windows).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "patch_build.h"

namespace tilv2 {

// A read-only memory mapping of a whole file.
class MappedFile {
 public:
  static Result<std::unique_ptr<MappedFile>> Open(const std::string& path);  // UTF-8 on Windows
#ifdef _WIN32
  static Result<std::unique_ptr<MappedFile>> OpenWide(const std::wstring& longPath);
#endif
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ByteView Bytes() const { return {data_, size_}; }

 private:
  MappedFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  const uint8_t* data_;
  size_t size_;
};

// Which entries a scan leaves out: called with each entry's path (relative, '/'-separated)
// and whether it is a directory; true leaves the entry out, a directory with all below it.
using ScanSkip = std::function<bool(std::string_view path, bool directory)>;

// Every file (mapped) and directory below `root`, sorted by path, except those `skip` leaves
// out. Symbolic links and other special files are kUnsupported (their path in `problem`).
struct ScannedTree {
  TreeSnapshot snapshot;
  std::vector<std::unique_ptr<MappedFile>> mappings;
};
Result<ScannedTree> ScanTree(const std::string& root, std::string& problem,
                             const ScanSkip& skip = {});

}  // namespace tilv2
