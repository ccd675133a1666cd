// POSIX implementation of the file layer: pread/write/fsync, rename plus a directory fsync
// for durability, flock for the install directory's lock.
//
// No link below the root is ever followed: every call walks from the root one component at a
// time with O_NOFOLLOW and works on the last one with the *at() functions, so a symbolic
// link anywhere on a path (not only at its end) stops the call with kBadPath.
//
// Every failure is also recorded in the file system's IoFailureLog with the path and errno.
#include "engine/posix/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/common/flush_behind.h"
#include "engine/common/relative_path.h"

namespace tilv2 {
namespace {

// Closes a descriptor when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr std::string_view kLinkReason =
    "a symbolic link is in the way, and links are not followed";

// Records a failed call in `log` (when there is one) and returns `status`. `error` is the
// errno the call left (0: none); `reason` overrides the system's text for it.
Status Failed(IoFailureLog* log, Status status, std::string_view operation, std::string_view path,
              int error, std::string_view reason = {}) {
  if (log) {
    log->Record({status,
                 std::string(operation),
                 std::string(path),
                 {},
                 error,
                 reason.empty() && error != 0 ? std::generic_category().message(error)
                                              : std::string(reason)});
  }
  return status;
}

// How a walk along a path failed: the status and the errno behind it.
struct WalkError {
  Status status = Status::kOk;
  int error = 0;
  std::string_view reason;  // set for a link in the way
};

// The directory that holds a path's last component, and that component.
struct ParentDirectory {
  UniqueFd directory;
  std::string leaf;
};

// Opens `name` in `directory` as a directory without following a link: kBadPath when it is
// a link, kNotFound when it is missing or not a directory.
Result<UniqueFd> OpenSubdirectory(int directory, const std::string& name, WalkError& failed) {
  const int fd = ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return UniqueFd(fd);
  const int error = errno;
  struct stat info;
  if ((error == ENOTDIR || error == ELOOP) &&
      ::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode)) {
    failed = {Status::kBadPath, error, kLinkReason};
    return Status::kBadPath;
  }
  failed = {StatusFromErrno(error), error, {}};
  return failed.status;
}

// Walks from `root` to the parent of `path` ("a/b/c": root, a, b; leaf "c").
Result<ParentDirectory> OpenParent(const std::string& root, std::string_view path,
                                   WalkError& failed) {
  const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    failed = {StatusFromErrno(errno), errno, {}};
    return failed.status;
  }
  ParentDirectory parent{UniqueFd(rootFd), {}};
  size_t start = 0;
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       start = slash + 1, slash = path.find('/', start)) {
    Result<UniqueFd> next = OpenSubdirectory(
        parent.directory.get(), std::string(path.substr(start, slash - start)), failed);
    if (!next.ok()) return next.status();
    parent.directory = std::move(*next);
  }
  parent.leaf = std::string(path.substr(start));
  return parent;
}

// OpenParent for a call that fails with it: the failure is recorded as `operation`'s.
Result<ParentDirectory> OpenParentFor(const std::string& root, std::string_view path,
                                      IoFailureLog* log, std::string_view operation) {
  WalkError failed;
  Result<ParentDirectory> parent = OpenParent(root, path, failed);
  if (!parent.ok()) return Failed(log, failed.status, operation, path, failed.error, failed.reason);
  return parent;
}

Status SyncDirectory(int directory) {
  return ::fsync(directory) == 0 ? Status::kOk : StatusFromErrno(errno);
}

// Where a file records its failures: the log of the file system that opened it (if any) and
// the path it was opened by.
struct FailureSite {
  std::shared_ptr<IoFailureLog> log;
  std::string path;
  Status Failed(Status status, std::string_view operation, int error,
                std::string_view reason = {}) const {
    return tilv2::Failed(log.get(), status, operation, path, error, reason);
  }
};

class PosixReadFile final : public ReadFile {
 public:
  PosixReadFile(int fd, uint64_t size, FailureSite site)
      : fd_(fd), size_(size), site_(std::move(site)) {}
  ~PosixReadFile() override {
    if (mapped_ != nullptr) ::munmap(mapped_, size_t(size_));
    ::close(fd_);
  }
  uint64_t Size() const override { return size_; }
  // Mapped once, on the first call, and unmapped with the file. (A file shortened by another
  // process while it is mapped faults on a read past its new end: the install directory's lock
  // keeps our own runs apart, not other programs.)
  Result<ByteView> Map() override {
    if (size_ == 0) return ByteView();
    if (uint64_t(size_t(size_)) != size_) return Status::kUnsupported;  // beyond the address space
    if (mapped_ == nullptr) {
      void* bytes = ::mmap(nullptr, size_t(size_), PROT_READ, MAP_SHARED, fd_, 0);
      if (bytes == MAP_FAILED) return Status::kUnsupported;  // not a failure: ReadAt serves
      mapped_ = bytes;
    }
    return ByteView(static_cast<const uint8_t*>(mapped_), size_t(size_));
  }
  Status ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    if (offset > size_ || out.size() > size_ - offset) {
      return site_.Failed(Status::kIoError, "read", 0, "a read past the end of the file");
    }
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, off_t(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return site_.Failed(Status::kIoError, "read", errno);
      if (got == 0) {
        return site_.Failed(Status::kIoError, "read", 0, "the file is shorter than when opened");
      }
      done += size_t(got);
    }
    return Status::kOk;
  }

 private:
  int fd_;
  uint64_t size_;
  FailureSite site_;
  void* mapped_ = nullptr;
};

#ifdef SYNC_FILE_RANGE_WRITE
// Flushes a file behind its writes (flush_behind.h) on a std::thread. Each round starts the
// disk on what is new (sync_file_range) and waits for it (fdatasync); starting it where the
// file is written would hold up the writer (the call waits for room in the disk's queue).
class WriteBack final : public FlushBehindThread {
 public:
  explicit WriteBack(int fd) : fd_(fd) {
    thread_ = std::thread([this] { Run(); });
  }
  ~WriteBack() override { Stop(); }

 private:
  uint32_t Round(uint64_t from, uint64_t to) override {
    ::sync_file_range(fd_, off_t(from), off_t(to - from), SYNC_FILE_RANGE_WRITE);
    return ::fdatasync(fd_) == 0 ? 0 : uint32_t(errno);
  }
  void Join() override {
    if (thread_.joinable()) thread_.join();
  }

  const int fd_;
  std::thread thread_;
};
#endif

// A file written through write(2), flushed with fsync and flushed behind by WriteBack.
class PosixWriteFile final : public FlushBehindFile {
 public:
  PosixWriteFile(int fd, FailureSite site) : fd_(fd), site_(std::move(site)) {}
  ~PosixWriteFile() override {
    Abandon();
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  bool IsOpen() const override { return fd_ >= 0; }
  Status FailedClosed(std::string_view operation) override {
    return site_.Failed(Status::kIoError, operation, 0, "the file is closed");
  }
  Status WriteAll(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t put = ::write(fd_, data.data() + done, data.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return site_.Failed(StatusFromErrno(errno), "write", errno);
      if (put == 0) return site_.Failed(Status::kIoError, "write", 0, "nothing was written");
      done += size_t(put);
    }
    return Status::kOk;
  }
  Status Sync() override {
    return ::fsync(fd_) == 0 ? Status::kOk : site_.Failed(StatusFromErrno(errno), "flush", errno);
  }
  std::optional<uint32_t> CloseNow() override {
    const int result = ::close(fd_);
    const int error = errno;
    fd_ = -1;
    if (result == 0) return std::nullopt;
    return uint32_t(error);
  }
  Status CloseFailed(uint32_t error) override {
    return site_.Failed(StatusFromErrno(int(error)), "close", int(error));
  }
  std::unique_ptr<FlushBehindThread> StartThread() override {
#ifdef SYNC_FILE_RANGE_WRITE
    try {
      return std::make_unique<WriteBack>(fd_);
    } catch (const std::system_error&) {
      // no thread to be had: the flush writes it all
    }
#endif
    return nullptr;
  }
  Status ThreadFailed(uint32_t error) override {
    return site_.Failed(StatusFromErrno(int(error)), "flush", int(error));
  }

  int fd_;
  FailureSite site_;
};

// flock on a lock file in the root. The file is removed on release; a run that finds the
// lock file but can take the lock (its owner died) simply takes it.
class PosixLock final : public DirectoryLock {
 public:
  PosixLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixLock() override {
    ::unlink(path_.c_str());
    ::close(fd_);
  }

 private:
  int fd_;
  std::string path_;
};

// The failure of an open with O_NOFOLLOW: a link at the name is told as such.
Status OpenFailed(int directory, const std::string& name, const FailureSite& site,
                  std::string_view operation, int error) {
  struct stat info;
  if (error == ELOOP && ::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode)) {
    return site.Failed(Status::kIoError, operation, error, kLinkReason);
  }
  return site.Failed(StatusFromErrno(error), operation, error);
}

Result<std::unique_ptr<WriteFile>> CreateAt(int directory, const std::string& name,
                                            FailureSite site) {
  const int fd = ::openat(directory, name.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return OpenFailed(directory, name, site, "create", errno);
  return std::unique_ptr<WriteFile>(new PosixWriteFile(fd, std::move(site)));
}

Result<std::unique_ptr<ReadFile>> OpenAt(int directory, const std::string& name, FailureSite site) {
  const int fd = ::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return OpenFailed(directory, name, site, "open", errno);
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = S_ISREG(info.st_mode) ? errno : 0;
    ::close(fd);
    return site.Failed(Status::kIoError, "open", error, error ? "" : "not a regular file");
  }
  // The engine reads files front to back (hashes, payloads, most of a delta's old content):
  // ask for the larger read-ahead. Only a hint; a failure changes nothing.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::unique_ptr<ReadFile>(new PosixReadFile(fd, uint64_t(info.st_size), std::move(site)));
}

}  // namespace

Status StatusFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return Status::kNotFound;
    case EEXIST:
    case ENOTEMPTY:
      return Status::kAlreadyExists;
    case ENOSPC:
    case EDQUOT:
      return Status::kNoSpace;
    case ENOMEM:
      return Status::kOutOfMemory;
    default:
      return Status::kIoError;
  }
}

PosixFileSystem::PosixFileSystem(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::string PosixFileSystem::Native(std::string_view path) const {
  return path.empty() ? root_ : root_ + "/" + std::string(path);
}

Result<EntryInfo> PosixFileSystem::Stat(std::string_view path) {
  struct stat info;
  IoFailureLog* log = failures_.get();
  if (path.empty()) {
    // The root is the directory the caller named, a link to it included.
    if (::stat(root_.c_str(), &info) != 0) {
      return Failed(log, StatusFromErrno(errno), "look at", root_, errno);
    }
  } else {
    WalkError failed;
    Result<ParentDirectory> parent = OpenParent(root_, path, failed);
    if (!parent.ok()) {
      if (parent.status() == Status::kBadPath) return EntryInfo{EntryKind::kOther, 0};
      if (parent.status() == Status::kNotFound) return EntryInfo{};
      return Failed(log, failed.status, "look at", path, failed.error, failed.reason);
    }
    if (::fstatat(parent->directory.get(), parent->leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return EntryInfo{};
      return Failed(log, StatusFromErrno(errno), "look at", path, errno);
    }
  }
  if (S_ISREG(info.st_mode)) return EntryInfo{EntryKind::kFile, uint64_t(info.st_size)};
  if (S_ISDIR(info.st_mode)) return EntryInfo{EntryKind::kDirectory, 0};
  return EntryInfo{EntryKind::kOther, 0};
}

Result<std::unique_ptr<ReadFile>> PosixFileSystem::OpenRead(std::string_view path) {
  Result<ParentDirectory> parent = OpenParentFor(root_, path, failures_.get(), "open");
  if (!parent.ok()) return parent.status();
  return OpenAt(parent->directory.get(), parent->leaf, {failures_, std::string(path)});
}

Result<std::unique_ptr<WriteFile>> PosixFileSystem::Create(std::string_view path) {
  Result<ParentDirectory> parent = OpenParentFor(root_, path, failures_.get(), "create");
  if (!parent.ok()) return parent.status();
  return CreateAt(parent->directory.get(), parent->leaf, {failures_, std::string(path)});
}

namespace {

// The parents of both names, once `from` was renamed to `to` (renameat: a file at `to` is
// replaced).
struct Renamed {
  ParentDirectory source, target;
};

// A failed rename, recorded with both names.
Status RenameFailed(IoFailureLog* log, Status status, std::string_view from, std::string_view to,
                    int error, std::string_view reason = {}) {
  if (log) {
    log->Record({status, "rename", std::string(from), std::string(to), error,
                 reason.empty() && error != 0 ? std::generic_category().message(error)
                                              : std::string(reason)});
  }
  return status;
}

Result<Renamed> RenameEntry(const std::string& root, std::string_view from, std::string_view to,
                            IoFailureLog* log) {
  WalkError failed;
  Result<ParentDirectory> source = OpenParent(root, from, failed);
  if (!source.ok()) return RenameFailed(log, failed.status, from, to, failed.error, failed.reason);
  Result<ParentDirectory> target = OpenParent(root, to, failed);
  if (!target.ok()) return RenameFailed(log, failed.status, from, to, failed.error, failed.reason);
  if (::renameat(source->directory.get(), source->leaf.c_str(), target->directory.get(),
                 target->leaf.c_str()) != 0) {
    return RenameFailed(log, StatusFromErrno(errno), from, to, errno);
  }
  return Renamed{std::move(*source), std::move(*target)};
}

}  // namespace

Status PosixFileSystem::Rename(std::string_view from, std::string_view to) {
  Result<Renamed> renamed = RenameEntry(root_, from, to, failures_.get());
  if (!renamed.ok()) return renamed.status();
  // From here the rename has taken place, whatever the flushes say.
  if (SyncDirectory(renamed->target.directory.get()) != Status::kOk) {
    return RenameFailed(failures_.get(), Status::kNotDurable, from, to, errno);
  }
  if (ParentPath(from) != ParentPath(to) &&
      SyncDirectory(renamed->source.directory.get()) != Status::kOk) {
    return RenameFailed(failures_.get(), Status::kNotDurable, from, to, errno);
  }
  return Status::kOk;
}

Status PosixFileSystem::RenameUnsynced(std::string_view from, std::string_view to) {
  Result<Renamed> renamed = RenameEntry(root_, from, to, failures_.get());
  if (!renamed.ok()) return renamed.status();
  unsynced_.emplace(ParentPath(from));
  unsynced_.emplace(ParentPath(to));
  return Status::kOk;
}

Status PosixFileSystem::SyncRenames() {
  Status status = Status::kOk;
  for (const std::string& directory : unsynced_) {
    // "a/b" opens as the parent of "a/b/.": OpenParent walks every part before the last.
    WalkError failed;
    Result<ParentDirectory> opened =
        OpenParent(root_, directory.empty() ? "." : directory + "/.", failed);
    const int error = opened.ok() ? 0 : failed.error;
    if (!opened.ok() || SyncDirectory(opened->directory.get()) != Status::kOk) {
      status = Failed(failures_.get(), Status::kNotDurable, "write through the directory",
                      directory.empty() ? std::string_view(".") : std::string_view(directory),
                      opened.ok() ? errno : error);
    }
  }
  unsynced_.clear();
  return status;
}

Status PosixFileSystem::SyncEntry(std::string_view path) {
  WalkError failed;
  Result<ParentDirectory> parent = OpenParent(root_, path, failed);
  if (parent.ok() && SyncDirectory(parent->directory.get()) == Status::kOk) return Status::kOk;
  return Failed(failures_.get(), Status::kNotDurable, "write through the directory of", path,
                parent.ok() ? errno : failed.error);
}

Status PosixFileSystem::RemoveFile(std::string_view path) {
  Result<ParentDirectory> parent = OpenParentFor(root_, path, failures_.get(), "remove");
  if (!parent.ok()) return parent.status();
  if (::unlinkat(parent->directory.get(), parent->leaf.c_str(), 0) == 0) return Status::kOk;
  return Failed(failures_.get(), StatusFromErrno(errno), "remove", path, errno);
}

Status PosixFileSystem::MakeDirectory(std::string_view path) {
  Result<ParentDirectory> parent = OpenParentFor(root_, path, failures_.get(), "make directory");
  if (!parent.ok()) return parent.status();
  if (::mkdirat(parent->directory.get(), parent->leaf.c_str(), 0755) != 0) {
    return Failed(failures_.get(), StatusFromErrno(errno), "make directory", path, errno);
  }
  if (SyncDirectory(parent->directory.get()) == Status::kOk) return Status::kOk;
  return Failed(failures_.get(), Status::kNotDurable, "write through the directory of", path,
                errno);
}

Status PosixFileSystem::RemoveEmptyDirectory(std::string_view path) {
  Result<ParentDirectory> parent = OpenParentFor(root_, path, failures_.get(), "remove directory");
  if (!parent.ok()) return parent.status();
  // AT_REMOVEDIR refuses a link (ENOTDIR): a link is never removed in place of a directory.
  if (::unlinkat(parent->directory.get(), parent->leaf.c_str(), AT_REMOVEDIR) == 0) {
    return Status::kOk;
  }
  return Failed(failures_.get(), StatusFromErrno(errno), "remove directory", path, errno);
}

Result<std::vector<std::string>> PosixFileSystem::ListDirectory(std::string_view path) {
  int fd = -1;
  if (path.empty()) {
    fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Failed(failures_.get(), StatusFromErrno(errno), "list", root_, errno);
  } else {
    Result<ParentDirectory> parent = OpenParentFor(root_, path, failures_.get(), "list");
    if (!parent.ok()) return parent.status();
    WalkError failed;
    Result<UniqueFd> directory = OpenSubdirectory(parent->directory.get(), parent->leaf, failed);
    if (!directory.ok()) {
      return Failed(failures_.get(), failed.status, "list", path, failed.error, failed.reason);
    }
    fd = ::dup(directory->get());
    if (fd < 0) return Failed(failures_.get(), StatusFromErrno(errno), "list", path, errno);
  }
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    const int error = errno;
    ::close(fd);
    return Failed(failures_.get(), StatusFromErrno(error), "list", path, error);
  }
  std::vector<std::string> names;
  while (const dirent* item = ::readdir(listing)) {
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

Result<uint64_t> PosixFileSystem::FreeSpace() {
  struct statvfs info;
  if (::statvfs(root_.c_str(), &info) != 0) {
    return Failed(failures_.get(), StatusFromErrno(errno), "measure the free space of", root_,
                  errno);
  }
  return uint64_t(info.f_bavail) * uint64_t(info.f_frsize);
}

Result<uint64_t> PosixFileSystem::AllocationUnit() {
  struct statvfs info;
  if (::statvfs(root_.c_str(), &info) != 0) {
    return Failed(failures_.get(), StatusFromErrno(errno), "look at the volume of", root_, errno);
  }
  return std::max<uint64_t>(1, info.f_frsize);
}

Result<uint64_t> PosixFileSystem::AllocatedSize(std::string_view path) {
  struct stat info;
  const std::string native = Native(path);
  if (::lstat(native.c_str(), &info) != 0) {
    return Failed(failures_.get(), StatusFromErrno(errno), "look at", std::string(path), errno);
  }
  // st_blocks counts 512-byte blocks whatever the volume's block size.
  return uint64_t(info.st_blocks) * 512;
}

Result<std::unique_ptr<DirectoryLock>> PosixFileSystem::LockExclusive() {
  const std::string path = Native(kLockName);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
      return OpenFailed(AT_FDCWD, path, {failures_, std::string(kLockName)}, "lock", errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) {
        return Failed(failures_.get(), Status::kLocked, "lock", kLockName, 0,
                      "another run holds the lock of this directory");
      }
      return Failed(failures_.get(), StatusFromErrno(error), "lock", kLockName, error);
    }
    // The holder before us may have removed the file between our open and our flock: the
    // lock only counts when it is on the file that the name still refers to.
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      return std::unique_ptr<DirectoryLock>(new PosixLock(fd, path));
    }
    ::close(fd);
  }
  return Status::kLocked;
}

Result<std::unique_ptr<ReadFile>> OpenNativeRead(const std::string& path,
                                                 std::shared_ptr<IoFailureLog> failures) {
  return OpenAt(AT_FDCWD, path, {std::move(failures), path});
}

Result<std::unique_ptr<WriteFile>> CreateNative(const std::string& path,
                                                std::shared_ptr<IoFailureLog> failures) {
  return CreateAt(AT_FDCWD, path, {std::move(failures), path});
}

}  // namespace tilv2
