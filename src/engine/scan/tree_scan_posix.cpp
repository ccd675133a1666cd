// Tree scanning for the builder on POSIX: directories listed with readdir and fstatat for the
// walk of tree_walk.h, and a reader that reads a small file into memory or maps a large one
// only while the builder holds it.
#include "engine/scan/tree_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "engine/posix/posix_file_system.h"
#include "engine/scan/tree_walk.h"

namespace tilv2 {
namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// "open: Permission denied (errno 13)", as the file layers say it.
std::string SystemError(const char* call, int error) {
  return std::string(call) + ": " + std::strerror(error) + " (errno " + std::to_string(error) + ")";
}

// mmap's ENOMEM comes from the address space or from the count of mappings a process may hold.
std::string MapFailure(int error) {
  std::string text = SystemError("mmap", error);
  if (error != ENOMEM) return text;
  std::ifstream limitFile("/proc/sys/vm/max_map_count");
  std::string limit;
  if (!(limitFile >> limit)) limit = "the system's";
  return text + " (the process's address space, or the " + limit +
         " mappings it may hold (vm.max_map_count), are used up)";
}

// Opens `relative` below `root` (root itself when empty) without following a link below the
// root. When the whole path is longer than the system takes in one call, it walks there one
// directory at a time. -1 with errno set on failure.
int OpenBelow(const std::string& root, const std::string& relative, int flags) {
  if (relative.empty()) return ::open(root.c_str(), flags | O_CLOEXEC);
  const std::string whole = root + "/" + relative;
  if (whole.size() < PATH_MAX) return ::open(whole.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  UniqueFd directory(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  size_t start = 0;
  for (size_t slash = relative.find('/'); directory.get() >= 0 && slash != std::string::npos;
       start = slash + 1, slash = relative.find('/', start)) {
    const std::string name = relative.substr(start, slash - start);
    directory = UniqueFd(
        ::openat(directory.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (directory.get() < 0) return -1;
  return ::openat(directory.get(), relative.c_str() + start, flags | O_CLOEXEC | O_NOFOLLOW);
}

class PosixTreeReader final : public TreeReader {
 public:
  explicit PosixTreeReader(std::string root) : root_(std::move(root)) {}

  Result<ContentView> Load(const std::string& path, uint64_t size,
                           std::string& reason) const override {
    UniqueFd fd(OpenBelow(root_, path, O_RDONLY));
    if (fd.get() < 0) {
      const int error = errno;
      reason = SystemError("open", error);
      return StatusFromErrno(error);
    }
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) {
      const int error = errno;
      reason = SystemError("fstat", error);
      return StatusFromErrno(error);
    }
    if (!S_ISREG(info.st_mode) || uint64_t(info.st_size) != size) {
      reason = "it changed while the patch was built (" + std::to_string(size) + " bytes, now " +
               (S_ISREG(info.st_mode) ? std::to_string(info.st_size) + " bytes)"
                                      : std::string("not a regular file)"));
      return Status::kIoError;
    }
    if (size == 0) return ContentView{};
    if (size <= kReadIntoMemoryBytes) return ReadWhole(fd.get(), size_t(size), reason);
    void* data = ::mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) {
      const int error = errno;
      reason = MapFailure(error);
      return error == ENOMEM ? Status::kOutOfMemory : StatusFromErrno(error);
    }
    std::shared_ptr<const void> mapping(
        data, [length = size_t(size)](const void* at) { ::munmap(const_cast<void*>(at), length); });
    // The pages of a read-only private mapping are the file's: dropping them loses nothing,
    // the next touch maps them again from the page cache.
    auto dropPages = [](ByteView part) {
      static const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
      const uintptr_t begin = (uintptr_t(part.data()) + page - 1) & ~(page - 1);
      const uintptr_t end = (uintptr_t(part.data()) + part.size()) & ~(page - 1);
      if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    };
    return ContentView{ByteView(static_cast<const uint8_t*>(data), size_t(size)),
                       std::move(mapping), dropPages};
  }
  std::string Where(const std::string& path) const override { return root_ + "/" + path; }

 private:
  static Result<ContentView> ReadWhole(int fd, size_t size, std::string& reason) {
    std::shared_ptr<uint8_t[]> buffer = std::make_shared_for_overwrite<uint8_t[]>(size);
    for (size_t done = 0; done < size;) {
      const ssize_t got = ::pread(fd, buffer.get() + done, size - done, off_t(done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        const int error = errno;
        reason = SystemError("read", error);
        return StatusFromErrno(error);
      }
      if (got == 0) {
        reason = "it changed while the patch was built (shorter than " + std::to_string(size) +
                 " bytes)";
        return Status::kIoError;
      }
      done += size_t(got);
    }
    const ByteView bytes(buffer.get(), size);
    return ContentView{bytes, std::move(buffer)};
  }

  std::string root_;
};

// The entries of one directory, each with its kind and size. The directory is open only while
// it is listed.
Status ListDirectoryAt(const std::string& root, const std::string& relative,
                       std::vector<ListedEntry>& entries, std::string& reason) {
  UniqueFd fd(OpenBelow(root, relative, O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) {
    const int error = errno;
    reason = SystemError("open", error);
    return StatusFromErrno(error);
  }
  DIR* directory = ::fdopendir(fd.get());
  if (!directory) {
    const int error = errno;
    reason = SystemError("fdopendir", error);
    return StatusFromErrno(error);
  }
  fd.release();  // the stream owns the descriptor now
  Status status = Status::kOk;
  errno = 0;
  while (dirent* item = ::readdir(directory)) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    if (::fstatat(::dirfd(directory), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      reason = SystemError("fstatat", error) + " (" + name + ")";
      status = StatusFromErrno(error);
      break;
    }
    // A symbolic link is lstat's own kind: neither a regular file nor a directory.
    entries.push_back({.name = name,
                       .directory = S_ISDIR(info.st_mode),
                       .special = !S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode),
                       .size = uint64_t(info.st_size)});
    errno = 0;
  }
  if (status == Status::kOk && errno != 0) {
    const int error = errno;
    reason = SystemError("readdir", error);
    status = StatusFromErrno(error);
  }
  ::closedir(directory);
  return status;
}

}  // namespace

Result<ScannedTree> ScanTree(const std::string& root, std::string& problem, const ScanSkip& skip) {
  const auto list = [&root](const std::string& relative, std::vector<ListedEntry>& entries,
                            std::string& reason) {
    return ListDirectoryAt(root, relative, entries, reason);
  };
  return WalkTree(root, list, std::make_shared<const PosixTreeReader>(root), problem, skip);
}

}  // namespace tilv2
