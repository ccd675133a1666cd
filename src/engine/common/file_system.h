// The small file-system interface the engine works through. The engine itself does no file
// I/O: a POSIX layer (the release tool), a Win32 layer (the library) and an in-memory fake
// (the tests) implement these classes.
//
// All paths are relative to the root the FileSystem object was opened on: UTF-8, '/' as the
// separator, already checked by ValidateRelativePath. A layer maps them to native paths.
// Stat never follows a link (symbolic link, junction, other reparse point) at the end of a
// path: it reports it as kOther. The engine itself refuses a path with a link at any depth
// before it changes anything (PlanEntries); a layer that can also refuse one mid-path on
// every call does (the POSIX layer: kBadPath).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/byte_io.h"
#include "engine/common/monitor.h"
#include "engine/common/result.h"
#include "engine/common/status.h"

namespace tilv2 {

// A file open for reading at any offset (pread-like). Several may be open at once.
class ReadFile {
 public:
  virtual ~ReadFile() = default;
  virtual uint64_t Size() const = 0;
  // Fills `out` entirely from `offset`; a read past the end is kIoError.
  virtual Status ReadAt(uint64_t offset, std::span<uint8_t> out) = 0;
  // The whole file mapped read-only, valid while the file is open: its pages belong to the
  // system's file cache, not to the process's private memory (they do take address space).
  // kUnsupported where the layer does not map a file; ReadAt then serves every read.
  virtual Result<ByteView> Map() { return Status::kUnsupported; }
};

// A file open for writing from its start, sequentially.
class WriteFile {
 public:
  virtual ~WriteFile() = default;
  virtual Status Write(std::span<const uint8_t> data) = 0;
  // Writes everything through to the disk (fsync / FlushFileBuffers).
  virtual Status Flush() = 0;
  // Closes the file; after Close every call fails. Destruction without Close also closes.
  virtual Status Close() = 0;
  // Lets a file that grows large be written through to the disk behind its writes, on a
  // thread of its own, so that Flush waits only for the last of it. A hint: a file may not
  // take it, and Flush still writes everything through.
  virtual void FlushBehind() {}
};

// Held while an exclusive lock on the install directory is held; releasing it unlocks.
class DirectoryLock {
 public:
  virtual ~DirectoryLock() = default;
};

// What the system said when a call of a file layer failed. A Status says what kind of failure
// it was; this says where and why, for messages and logs.
struct IoFailure {
  Status status = Status::kOk;  // what the call returned
  std::string operation;        // "open", "create", "write", "rename", "lock", ...
  std::string path;             // as the caller named it (relative to the root, or native)
  std::string target;           // a rename's new name
  int code = 0;                 // the errno or Win32 error code; 0 when there is none
  std::string reason;           // the system's text for `code`, or what was wrong
};

// A failure in one line: "create TLBin/a.dll.~tlnew: Permission denied (errno 13)", "rename A
// to B: ...".
std::string DescribeIoFailure(const IoFailure& failure);

// The failures a file layer met, for the run that meets a failure to say what the system
// said: the first of each status, so at most one a status is kept. Recording is safe from any
// thread (files are written behind on threads of their own).
class IoFailureLog {
 public:
  IoFailureLog() = default;
  IoFailureLog(const IoFailureLog&) = delete;
  IoFailureLog& operator=(const IoFailureLog&) = delete;

  void Record(IoFailure failure);
  void Clear();
  // The first failure that returned `status`: the cause of a run's failure with that status
  // (a failure of another kind, which the run took in its stride, is not).
  std::optional<IoFailure> CauseOf(Status status) const;

 private:
  mutable Monitor monitor_;  // guards failures_
  std::vector<IoFailure> failures_;
};

enum class EntryKind : uint8_t { kNone, kFile, kDirectory, kOther };

struct EntryInfo {
  EntryKind kind = EntryKind::kNone;
  uint64_t size = 0;
};

class FileSystem {
 public:
  FileSystem() = default;
  // A copy records failures of its own.
  FileSystem(const FileSystem&) : failures_(std::make_shared<IoFailureLog>()) {}
  FileSystem& operator=(const FileSystem&) { return *this; }
  virtual ~FileSystem() = default;

  // The failures of calls on this file system and on the files it opened, with the
  // system's reason, as far as the layer can tell it.
  IoFailureLog& Failures() { return *failures_; }

  // kind kNone when nothing is there (not an error).
  virtual Result<EntryInfo> Stat(std::string_view path) = 0;
  virtual Result<std::unique_ptr<ReadFile>> OpenRead(std::string_view path) = 0;
  // Creates the file, replacing a file of that name if there is one.
  virtual Result<std::unique_ptr<WriteFile>> Create(std::string_view path) = 0;
  // Renames a file; replaces `to` if it is a file. Durable when it returns kOk (the directory
  // entry is written through). kNotDurable: the rename took place, but writing it through
  // failed. Any other failure: nothing changed.
  virtual Status Rename(std::string_view from, std::string_view to) = 0;
  // Renames as Rename does, but may leave writing the directory entries through to the next
  // SyncRenames, so that renames in one directory are written through together. kOk and
  // kNotDurable: the rename took place. Here it is written through at once.
  virtual Status RenameUnsynced(std::string_view from, std::string_view to) {
    return Rename(from, to);
  }
  // Writes through every rename made with RenameUnsynced since the last call: kOk when they
  // are on the disk, kNotDurable when writing them through failed.
  virtual Status SyncRenames() { return Status::kOk; }
  // Writes through the directory entry of the file `path` names (one Create made), so that
  // the name survives a power loss: kOk when it is on the disk, kNotDurable when writing it
  // through failed. A layer whose file flush also writes the file's entry through (NTFS logs
  // the entry with the file's metadata, which FlushFileBuffers writes) has nothing to do.
  virtual Status SyncEntry(std::string_view path) {
    static_cast<void>(path);
    return Status::kOk;
  }
  virtual Status RemoveFile(std::string_view path) = 0;
  // Makes a directory; kOk and kNotDurable as for Rename.
  virtual Status MakeDirectory(std::string_view path) = 0;
  // Removes an empty directory; a directory that is not empty is kAlreadyExists.
  virtual Status RemoveEmptyDirectory(std::string_view path) = 0;
  // The names of the entries of a directory (not "." and ".."), in no particular order. Only
  // for reports (what check says an apply would do); kUnsupported where a layer cannot list.
  virtual Result<std::vector<std::string>> ListDirectory(std::string_view path) {
    static_cast<void>(path);
    return Status::kUnsupported;
  }
  // Bytes free for new files on the volume of the root.
  virtual Result<uint64_t> FreeSpace() = 0;
  // Bytes of the volume's allocation unit (cluster): a file takes a whole number of them.
  virtual Result<uint64_t> AllocationUnit() = 0;
  // Bytes the volume has given to the file `path` names (written and flushed), which may be
  // more than the volume's reported unit lets one expect; kUnsupported where a layer cannot
  // tell.
  virtual Result<uint64_t> AllocatedSize(std::string_view path) {
    static_cast<void>(path);
    return Status::kUnsupported;
  }
  // Takes the exclusive lock of the root for this process; kLocked when another holds it.
  virtual Result<std::unique_ptr<DirectoryLock>> LockExclusive() = 0;

 protected:
  // Shared with the files opened, which may record failures after the file system is gone.
  std::shared_ptr<IoFailureLog> failures_ = std::make_shared<IoFailureLog>();
};

// A window [offset, offset + size) of another ReadFile, e.g. the patch data inside a
// packaged updater. It does not own the file it reads.
class ReadFileSlice final : public ReadFile {
 public:
  ReadFileSlice(ReadFile& file, uint64_t offset, uint64_t size)
      : file_(file), offset_(offset), size_(size) {}
  uint64_t Size() const override { return size_; }
  Status ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    if (offset > size_ || out.size() > size_ - offset) return Status::kIoError;
    return file_.ReadAt(offset_ + offset, out);
  }

 private:
  ReadFile& file_;
  uint64_t offset_;
  uint64_t size_;
};

// A ReadFile over bytes in memory (not owned).
class MemoryReadFile final : public ReadFile {
 public:
  explicit MemoryReadFile(std::span<const uint8_t> data) : data_(data) {}
  uint64_t Size() const override { return data_.size(); }
  Status ReadAt(uint64_t offset, std::span<uint8_t> out) override;
  Result<ByteView> Map() override { return ByteView(data_); }

 private:
  std::span<const uint8_t> data_;
};

}  // namespace tilv2
