// An in-memory FileSystem for tests, with failure injection: the Nth change (create, write,
// flush, rename, remove, mkdir, rmdir) can fail once, or the file system can "crash" at the
// Nth change, after which every call fails, as if the process had died there, or the Nth
// change can take place and its writing through fail (a rename or mkdir returns kNotDurable,
// a flush fails; other changes are not written through and succeed). It can also compare
// names as Windows does (SetCaseInsensitive): a name then finds the entry spelled in any
// case, and an entry keeps the spelling it was made with. A file that is open is neither renamed
// nor removed, as on Windows.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../file_system.h"

namespace tilv2 {

class MemoryFileSystem final : public FileSystem {
 public:
  enum class FailMode { kNone, kFailOnce, kCrash, kNotDurable };

  MemoryFileSystem() = default;
  // A copy has files of its own (none open), failure settings and log as the original's.
  MemoryFileSystem(const MemoryFileSystem& other) : FileSystem(other) { *this = other; }
  MemoryFileSystem& operator=(const MemoryFileSystem& other);

  // Test set-up and inspection; these bypass failure injection.
  void PutFile(const std::string& path, Bytes content);
  void PutDirectory(const std::string& path);
  bool HasFile(const std::string& path) const { return files_.count(path) != 0; }
  bool HasDirectory(const std::string& path) const { return directories_.count(path) != 0; }
  const Bytes& FileContent(const std::string& path) const { return *files_.at(path); }
  // Every file and directory: path -> "d", or "f <size> <hash prefix>", for comparing trees.
  std::map<std::string, std::string> Snapshot() const;

  void FailAt(uint64_t change, FailMode mode) {
    failAt_ = change;
    mode_ = mode;
  }
  // The system's reason an injected failure is recorded with (Failures()): by default
  // code 0 and "injected failure".
  void SetFailureReason(int code, std::string reason) {
    failureCode_ = code;
    failureReason_ = std::move(reason);
  }
  void Heal() { mode_ = FailMode::kNone, crashed_ = false; }
  uint64_t ChangeCount() const { return changes_; }
  void SetFreeSpace(uint64_t bytes) { freeSpace_ = bytes; }
  void SetAllocationUnit(uint64_t bytes) { allocationUnit_ = bytes; }
  void SetCaseInsensitive(bool on) { caseInsensitive_ = on; }
  bool Locked() const { return locked_; }
  // The changes made, in order: "create p", "rename a -> b", "remove p", "mkdir p", "rmdir p",
  // "sync renames".
  const std::vector<std::string>& Log() const { return log_; }

  Result<EntryInfo> Stat(std::string_view path) override;
  Result<std::unique_ptr<ReadFile>> OpenRead(std::string_view path) override;
  Result<std::unique_ptr<WriteFile>> Create(std::string_view path) override;
  Status Rename(std::string_view from, std::string_view to) override;
  // A change as Rename is; a failure to write it through shows at the next SyncRenames.
  Status RenameUnsynced(std::string_view from, std::string_view to) override;
  // A change of its own ("sync renames" in the log): failing, it says kNotDurable.
  Status SyncRenames() override;
  Status RemoveFile(std::string_view path) override;
  Status MakeDirectory(std::string_view path) override;
  Status RemoveEmptyDirectory(std::string_view path) override;
  Result<std::vector<std::string>> ListDirectory(std::string_view path) override;
  Result<uint64_t> FreeSpace() override;
  Result<uint64_t> AllocationUnit() override;
  Result<std::unique_ptr<DirectoryLock>> LockExclusive() override;

  // Counts a change and says whether it must fail; a failure is recorded as `operation`'s
  // on `path`.
  bool ChangeFails(std::string_view operation = "change", std::string_view path = {},
                   Status status = Status::kIoError);
  // After ChangeFails: whether the change just counted must fail to be written through.
  bool NotDurable() const { return notDurable_; }
  bool Crashed() const { return crashed_; }

 private:
  friend class MemoryLock;
  bool ParentExists(std::string_view path) const;
  // Whether a reader or writer has the file open. As on Windows, whose engine opens files
  // without delete sharing, an open file is neither renamed nor removed (kLocked).
  static bool HeldOpen(const std::shared_ptr<Bytes>& data) { return data.use_count() > 1; }
  // The key of the entry `path` names: itself, or when case does not count, the spelling of
  // an entry whose name folds alike (a new entry takes its parent's spelling).
  std::string Key(std::string_view path) const;

  std::map<std::string, std::shared_ptr<Bytes>> files_;
  std::set<std::string> directories_;
  std::vector<std::string> log_;
  uint64_t changes_ = 0;
  uint64_t failAt_ = 0;
  FailMode mode_ = FailMode::kNone;
  // Read by the files' readers, which may be on other threads.
  std::atomic<bool> crashed_ = false;
  bool notDurable_ = false;
  bool unsyncedNotDurable_ = false;  // a RenameUnsynced failed to be written through
  bool locked_ = false;
  uint64_t freeSpace_ = uint64_t(1) << 40;
  uint64_t allocationUnit_ = 1;
  bool caseInsensitive_ = false;
  int failureCode_ = 0;
  std::string failureReason_ = "injected failure";
};

}  // namespace tilv2
