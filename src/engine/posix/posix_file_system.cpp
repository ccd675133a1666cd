// POSIX implementation of the file layer: pread/write/fsync, rename plus a directory fsync
// for durability, flock for the install directory's lock.
#include "posix_file_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "../relative_path.h"

namespace tilv2 {
namespace {

Status FromErrno(int error) {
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

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Makes a directory's entries (a rename, a new name) durable.
Status SyncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FromErrno(errno);
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  return result == 0 ? Status::kOk : FromErrno(error);
}

class PosixReadFile final : public ReadFile {
 public:
  PosixReadFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~PosixReadFile() override { ::close(fd_); }
  uint64_t Size() const override { return size_; }
  Status ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    if (offset > size_ || out.size() > size_ - offset) return Status::kIoError;
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, off_t(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return Status::kIoError;
      done += size_t(got);
    }
    return Status::kOk;
  }

 private:
  int fd_;
  uint64_t size_;
};

class PosixWriteFile final : public WriteFile {
 public:
  explicit PosixWriteFile(int fd) : fd_(fd) {}
  ~PosixWriteFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Status Write(std::span<const uint8_t> data) override {
    if (fd_ < 0) return Status::kIoError;
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t put = ::write(fd_, data.data() + done, data.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return put < 0 ? FromErrno(errno) : Status::kIoError;
      done += size_t(put);
    }
    return Status::kOk;
  }
  Status Flush() override {
    if (fd_ < 0) return Status::kIoError;
    return ::fsync(fd_) == 0 ? Status::kOk : FromErrno(errno);
  }
  Status Close() override {
    if (fd_ < 0) return Status::kIoError;
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? Status::kOk : FromErrno(errno);
  }

 private:
  int fd_;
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

Result<std::unique_ptr<WriteFile>> CreateAt(const std::string& native) {
  const int fd =
      ::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return FromErrno(errno);
  return std::unique_ptr<WriteFile>(new PosixWriteFile(fd));
}

Result<std::unique_ptr<ReadFile>> OpenAt(const std::string& native) {
  const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return FromErrno(errno);
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return Status::kIoError;
  }
  return std::unique_ptr<ReadFile>(new PosixReadFile(fd, uint64_t(info.st_size)));
}

}  // namespace

PosixFileSystem::PosixFileSystem(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::string PosixFileSystem::Native(std::string_view path) const {
  return path.empty() ? root_ : root_ + "/" + std::string(path);
}

Result<EntryInfo> PosixFileSystem::Stat(std::string_view path) {
  struct stat info;
  if (::lstat(Native(path).c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryInfo{};
    return FromErrno(errno);
  }
  if (S_ISREG(info.st_mode)) return EntryInfo{EntryKind::kFile, uint64_t(info.st_size)};
  if (S_ISDIR(info.st_mode)) return EntryInfo{EntryKind::kDirectory, 0};
  return EntryInfo{EntryKind::kOther, 0};
}

Result<std::unique_ptr<ReadFile>> PosixFileSystem::OpenRead(std::string_view path) {
  return OpenAt(Native(path));
}

Result<std::unique_ptr<WriteFile>> PosixFileSystem::Create(std::string_view path) {
  return CreateAt(Native(path));
}

Status PosixFileSystem::Rename(std::string_view from, std::string_view to) {
  const std::string source = Native(from), target = Native(to);
  if (::rename(source.c_str(), target.c_str()) != 0) return FromErrno(errno);
  if (Status s = SyncDirectory(ParentOf(target)); s != Status::kOk) return s;
  return ParentOf(source) == ParentOf(target) ? Status::kOk : SyncDirectory(ParentOf(source));
}

Status PosixFileSystem::RemoveFile(std::string_view path) {
  return ::unlink(Native(path).c_str()) == 0 ? Status::kOk : FromErrno(errno);
}

Status PosixFileSystem::MakeDirectory(std::string_view path) {
  const std::string native = Native(path);
  if (::mkdir(native.c_str(), 0755) != 0) return FromErrno(errno);
  return SyncDirectory(ParentOf(native));
}

Status PosixFileSystem::RemoveEmptyDirectory(std::string_view path) {
  return ::rmdir(Native(path).c_str()) == 0 ? Status::kOk : FromErrno(errno);
}

Result<uint64_t> PosixFileSystem::FreeSpace() {
  struct statvfs info;
  if (::statvfs(root_.c_str(), &info) != 0) return FromErrno(errno);
  return uint64_t(info.f_bavail) * uint64_t(info.f_frsize);
}

Result<std::unique_ptr<DirectoryLock>> PosixFileSystem::LockExclusive() {
  const std::string path = Native(kLockName);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return FromErrno(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      return error == EWOULDBLOCK ? Status::kLocked : FromErrno(error);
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

Result<std::unique_ptr<ReadFile>> OpenNativeRead(const std::string& path) { return OpenAt(path); }

Result<std::unique_ptr<WriteFile>> CreateNative(const std::string& path) { return CreateAt(path); }

}  // namespace tilv2
