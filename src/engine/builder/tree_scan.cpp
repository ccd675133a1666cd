// Tree scanning for the builder: readdir and lstat, sorted names, mmap for file contents.
#include "tree_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "../posix/posix_file_system.h"

namespace tilv2 {
namespace {

// Walks depth first, with `relative` empty for the root. Siblings are in byte order and a
// directory's contents follow it at once, so a directory "a" holding "x" gives "a/x" before its
// sibling "a.txt".
Status ScanDirectory(const std::string& root, const std::string& relative, ScannedTree& tree,
                     std::string& problem, const ScanSkip& skip) {
  const std::string native = relative.empty() ? root : root + "/" + relative;
  DIR* directory = ::opendir(native.c_str());
  if (!directory) {
    problem = native;
    return StatusFromErrno(errno);
  }
  // The names are collected and the handle closed before any recursion, so a deep tree does not
  // hold one open directory per level.
  std::vector<std::string> names;
  while (dirent* item = ::readdir(directory)) {
    const std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(directory);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat info;
    // lstat does not follow links, so a link is neither a directory nor a regular file here and
    // ends in the last branch.
    if (::lstat((root + "/" + path).c_str(), &info) != 0) {
      problem = path;
      return StatusFromErrno(errno);
    }
    if (skip && skip(path, S_ISDIR(info.st_mode))) continue;
    if (S_ISDIR(info.st_mode)) {
      tree.snapshot.directories.push_back(path);
      if (Status s = ScanDirectory(root, path, tree, problem, skip); s != Status::kOk) return s;
    } else if (S_ISREG(info.st_mode)) {
      Result<std::unique_ptr<MappedFile>> mapped = MappedFile::Open(root + "/" + path);
      if (!mapped.ok()) {
        problem = path;
        return mapped.status();
      }
      // The view points into the mapping, not into the MappedFile object's owner, so moving the
      // pointer afterwards leaves it valid; `mappings` must live as long as the snapshot's bytes
      // are read.
      tree.snapshot.files.push_back({path, (*mapped)->Bytes()});
      tree.mappings.push_back(std::move(*mapped));
    } else {
      problem = path + " (not a regular file or directory)";
      return Status::kUnsupported;
    }
  }
  return Status::kOk;
}

}  // namespace

Result<std::unique_ptr<MappedFile>> MappedFile::Open(const std::string& path) {
  // O_NOFOLLOW refuses a link put in the file's place after the lstat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return StatusFromErrno(errno);
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return Status::kIoError;
  }
  const size_t size = size_t(info.st_size);
  // mmap rejects a length of zero, so an empty file is a null pointer with size 0, which the
  // destructor leaves alone.
  if (size == 0) {
    ::close(fd);
    return std::unique_ptr<MappedFile>(new MappedFile(nullptr, 0));
  }
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (data == MAP_FAILED) return Status::kOutOfMemory;
  return std::unique_ptr<MappedFile>(new MappedFile(static_cast<const uint8_t*>(data), size));
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

Result<ScannedTree> ScanTree(const std::string& root, std::string& problem, const ScanSkip& skip) {
  ScannedTree tree;
  if (Status s = ScanDirectory(root, "", tree, problem, skip); s != Status::kOk) return s;
  return tree;
}

}  // namespace tilv2
