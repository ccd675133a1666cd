// An in-memory FileSystem for tests, with failure injection: the Nth change (create, write,
// flush, rename, remove, mkdir, rmdir, a sync of renames or of an entry) can fail once, or the file
// system can "crash" at the Nth change, after which every call fails, as if the process had died
// there, or the Nth change can take place and its writing through fail (a rename or mkdir returns
// kNotDurable, a flush fails; other changes are not written through and succeed). It can also
// compare names as Windows does (SetCaseInsensitive): a name then finds the entry spelled in any
// case, and an entry keeps the spelling it was made with. A file that is open is neither renamed
// nor removed, as on Windows.
//
// Power loss (TrackDurability, then LosePower after a crash): the file system keeps what a
// disk would hold, by the rules POSIX gives and no more: a file's bytes as of its last flush,
// and a directory's entries as of the last time it was written through (a synced rename or
// mkdir, SyncRenames, SyncEntry). Losing power drops everything else.
//
// A volume (SetVolume): files take whole units of the volume's real allocation unit, which
// may differ from the one it reports (AllocationUnit), and a write that finds no room left
// fails with kNoSpace.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/common/file_system.h"

namespace tilv2 {

class MemoryFileSystem final : public FileSystem {
 public:
  enum class FailMode { kNone, kFailOnce, kCrash, kNotDurable };
  // A file: its bytes, the bytes last flushed, how many have it open, the space it takes.
  struct Node {
    Bytes data;
    Bytes flushed;
    int open = 0;
    uint64_t allocated = 0;
  };

  MemoryFileSystem() = default;
  // A copy has files of its own (none open), failure settings and log as the original's.
  MemoryFileSystem(const MemoryFileSystem& other) : FileSystem(other) { *this = other; }
  MemoryFileSystem& operator=(const MemoryFileSystem& other);

  // Test set-up and inspection; these bypass failure injection.
  void PutFile(const std::string& path, Bytes content);
  void PutDirectory(const std::string& path);
  bool HasFile(const std::string& path) const { return files_.count(path) != 0; }
  bool HasDirectory(const std::string& path) const { return directories_.count(path) != 0; }
  const Bytes& FileContent(const std::string& path) const { return files_.at(path)->data; }
  // Every file and directory: path -> "d", or "f <size> <hash prefix>", for comparing trees.
  std::map<std::string, std::string> Snapshot() const;
  // How many readers and writers have a file open now (a file removed while open counts no
  // more).
  size_t OpenFiles() const;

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
  // From here on, `freeBytes` are free for what is written; each file takes whole units of
  // `realUnit` bytes while AllocationUnit reports `reportedUnit`.
  void SetVolume(uint64_t freeBytes, uint64_t reportedUnit, uint64_t realUnit);
  // Another program writes `bytes` to the volume set with SetVolume.
  void TakeSpace(uint64_t bytes);
  // From here on, keeps what a disk would hold (everything there now counts as written
  // through), for LosePower.
  void TrackDurability();
  // Drops every change not written through, as a power loss would, and heals a crash.
  void LosePower();
  // SyncEntry calls so far.
  uint64_t EntrySyncs() const { return entrySyncs_; }
  void SetCaseInsensitive(bool on) { caseInsensitive_ = on; }
  bool Locked() const { return locked_; }
  // The changes made, in order: "create p", "rename a -> b", "remove p", "mkdir p", "rmdir p",
  // "sync renames", "sync entry p".
  const std::vector<std::string>& Log() const { return log_; }

  Result<EntryInfo> Stat(std::string_view path) override;
  Result<std::unique_ptr<ReadFile>> OpenRead(std::string_view path) override;
  Result<std::unique_ptr<WriteFile>> Create(std::string_view path) override;
  Status Rename(std::string_view from, std::string_view to) override;
  // A change as Rename is; a failure to write it through shows at the next SyncRenames.
  Status RenameUnsynced(std::string_view from, std::string_view to) override;
  // A change of its own ("sync renames" in the log): failing, it says kNotDurable.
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

  // Counts a change and says whether it must fail; a failure is recorded as `operation`'s
  // on `path`.
  bool ChangeFails(std::string_view operation = "change", std::string_view path = {},
                   Status status = Status::kIoError);
  // After ChangeFails: whether the change just counted must fail to be written through.
  bool NotDurable() const { return notDurable_; }
  bool Crashed() const { return crashed_; }

 private:
  friend class MemoryLock;
  friend class MemoryWriter;
  bool ParentExists(std::string_view path) const;
  // Whether a reader or writer has the file open. As on Windows, whose engine opens files
  // without delete sharing, an open file is neither renamed nor removed (kLocked).
  static bool HeldOpen(const std::shared_ptr<Node>& node);
  // Moves a file's entry from one name to another, replacing a file there: the name it took.
  Result<std::string> Move(std::string_view from, std::string_view to);
  // Writes through the entries of `directory` ("" for the root).
  void SyncDirectory(std::string_view directory);
  // Space accounting: a file's bytes take whole units of the volume's real unit.
  uint64_t Allocation(uint64_t size) const;
  void Release(const std::shared_ptr<Node>& node);
  // The key of the entry `path` names: itself, or when case does not count, the spelling of
  // an entry whose name folds alike (a new entry takes its parent's spelling).
  std::string Key(std::string_view path) const;

  std::map<std::string, std::shared_ptr<Node>> files_;
  std::set<std::string> directories_;
  // What the disk holds, when tracked.
  bool trackDurability_ = false;
  std::map<std::string, std::shared_ptr<Node>> durableFiles_;
  std::set<std::string> durableDirectories_;
  std::set<std::string> unsyncedDirectories_;  // touched by RenameUnsynced since SyncRenames
  uint64_t entrySyncs_ = 0;
  // The volume, when set: free bytes and the real unit.
  uint64_t volumeFree_ = 0;
  uint64_t realUnit_ = 0;
  uint64_t allocated_ = 0;  // by the files there now
  uint64_t allocatedAtVolume_ = 0;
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
