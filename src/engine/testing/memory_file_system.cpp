// The in-memory test file system.
#include "engine/testing/memory_file_system.h"

#include <algorithm>
#include <cstring>

#include "engine/common/relative_path.h"
#include "engine/common/sha256.h"

namespace tilv2 {
namespace {

using Node = MemoryFileSystem::Node;

// Counts itself among the node's open handles while it lives.
class OpenHandle {
 public:
  // Shares ownership of the node, so an open file keeps its content even after its name has been
  // replaced. The count is what HeldOpen and OpenFiles read.
  explicit OpenHandle(std::shared_ptr<Node> node) : node_(std::move(node)) { ++node_->open; }
  ~OpenHandle() { --node_->open; }
  OpenHandle(const OpenHandle&) = delete;
  OpenHandle& operator=(const OpenHandle&) = delete;
  Node& node() const { return *node_; }

 private:
  std::shared_ptr<Node> node_;
};

class MemoryFile final : public ReadFile {
 public:
  // Only a reference to the file system is kept, so that must outlive the file.
  explicit MemoryFile(std::shared_ptr<Node> node, const MemoryFileSystem& fs)
      : handle_(std::move(node)), fs_(fs) {}
  uint64_t Size() const override { return handle_.node().data.size(); }
  Status ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    const Bytes& data = handle_.node().data;
    if (fs_.Crashed()) return Status::kIoError;
    // The offset is tested first so that the subtraction cannot wrap. With 10 bytes of data, 4
    // bytes at offset 8 are refused, because only 2 are left; an empty read at offset 10 succeeds.
    if (offset > data.size() || out.size() > data.size() - offset) return Status::kIoError;
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), data.data() + offset, out.size());
    return Status::kOk;
  }

 private:
  OpenHandle handle_;
  const MemoryFileSystem& fs_;
};

}  // namespace

class MemoryWriter final : public WriteFile {
 public:
  MemoryWriter(std::shared_ptr<Node> node, MemoryFileSystem& fs, std::string path)
      : handle_(std::move(node)), fs_(fs), path_(std::move(path)) {}
  Status Write(std::span<const uint8_t> data) override {
    // `closed_` comes first, so a write after Close is refused without counting as a change.
    if (closed_ || fs_.ChangeFails("write", path_)) return Status::kIoError;
    Node& node = handle_.node();
    // Works out the space for the whole file after this write. With a unit of 4096, going from
    // 4000 to 4200 bytes raises it from 4096 to 8192.
    const uint64_t allocation = fs_.Allocation(node.data.size() + data.size());
    // The limit applies only when a real unit has been set, and only to a write that needs more
    // units; one that fits in the file's last unit passes even on a full volume.
    if (fs_.realUnit_ != 0 && allocation > node.allocated &&
        fs_.allocated_ - fs_.allocatedAtVolume_ + (allocation - node.allocated) > fs_.volumeFree_) {
      // Nothing has been altered yet, so a refused write leaves the earlier content and the
      // accounting as they were.
      return Status::kNoSpace;
    }
    fs_.allocated_ += allocation - node.allocated;
    node.allocated = allocation;
    node.data.insert(node.data.end(), data.begin(), data.end());
    return Status::kOk;
  }
  Status Flush() override {
    // ChangeFails has to run before NotDurable is asked, because it decides anew for each change
    // whether that change is the one that does not last.
    if (closed_ || fs_.ChangeFails("flush", path_) || fs_.NotDurable()) return Status::kIoError;
    // Keeps a copy of the content as of now. LosePower goes back to it, so bytes written after the
    // last flush are lost.
    handle_.node().flushed = handle_.node().data;
    return Status::kOk;
  }
  // Closing neither flushes nor counts as a change, so data that is only closed does not survive
  // LosePower. A second Close fails.
  Status Close() override {
    if (closed_) return Status::kIoError;
    closed_ = true;
    return Status::kOk;
  }

 private:
  OpenHandle handle_;
  MemoryFileSystem& fs_;
  std::string path_;
  bool closed_ = false;
};

class MemoryLock final : public DirectoryLock {
 public:
  // The flag is the whole lock: LockExclusive refuses while it is set, and destroying this object
  // clears it.
  explicit MemoryLock(MemoryFileSystem& fs) : fs_(fs) { fs_.locked_ = true; }
  ~MemoryLock() override { fs_.locked_ = false; }

 private:
  MemoryFileSystem& fs_;
};

// An open reader or writer makes Move and RemoveFile answer kLocked.
bool MemoryFileSystem::HeldOpen(const std::shared_ptr<Node>& node) { return node->open > 0; }

uint64_t MemoryFileSystem::Allocation(uint64_t size) const {
  if (realUnit_ == 0) return size;
  // Rounds up to whole units: with a unit of 4096, 0 stays 0, 1 becomes 4096 and 4097 becomes
  // 8192.
  return (size + realUnit_ - 1) / realUnit_ * realUnit_;
}

void MemoryFileSystem::Release(const std::shared_ptr<Node>& node) {
  allocated_ -= node->allocated;
  // Zeroed so that releasing the same node again takes nothing more off the total.
  node->allocated = 0;
}

// Sets up a file directly: it is not counted as a change, cannot be made to fail and is not
// logged. The content counts as flushed and, when durability is tracked, the name as durable.
void MemoryFileSystem::PutFile(const std::string& path, Bytes content) {
  if (auto it = files_.find(path); it != files_.end()) Release(it->second);
  auto node = std::make_shared<Node>();
  node->data = std::move(content);
  node->flushed = node->data;
  node->allocated = Allocation(node->data.size());
  allocated_ += node->allocated;
  files_[path] = node;
  if (trackDurability_) durableFiles_[path] = node;
}

void MemoryFileSystem::PutDirectory(const std::string& path) {
  directories_.insert(path);
  if (trackDurability_) durableDirectories_.insert(path);
}

// Keeps two units apart: AllocationUnit answers with `reportedUnit`, while files are charged by
// `realUnit`, so a test can let them differ. A `realUnit` of 0 turns the volume's limit off.
void MemoryFileSystem::SetVolume(uint64_t freeBytes, uint64_t reportedUnit, uint64_t realUnit) {
  allocationUnit_ = reportedUnit;
  realUnit_ = realUnit;
  allocated_ = 0;
  // Files already present are charged anew by the new unit, which must be set before this. The
  // total then becomes the baseline, so they do not count against `freeBytes`.
  for (const auto& [path, node] : files_) {
    node->allocated = Allocation(node->data.size());
    allocated_ += node->allocated;
  }
  allocatedAtVolume_ = allocated_;
  volumeFree_ = freeBytes;
}

// All that exists at this moment is taken as already on disk; only later changes can be lost.
void MemoryFileSystem::TrackDurability() {
  trackDurability_ = true;
  durableFiles_ = files_;
  durableDirectories_ = directories_;
  for (const auto& [path, node] : files_) node->flushed = node->data;
}

// Makes the durable names directly inside one directory match the current ones, removals included;
// deeper levels are left alone. Only names become durable here: a file's content still depends on
// its own flush.
void MemoryFileSystem::SyncDirectory(std::string_view directory) {
  if (!trackDurability_) return;
  const auto inDirectory = [directory](const std::string& path) {
    return ParentPath(path) == directory;
  };
  // The old names are erased first, or a file removed or renamed away would stay durable.
  std::erase_if(durableFiles_, [&](const auto& item) { return inDirectory(item.first); });
  std::erase_if(durableDirectories_, inDirectory);
  for (const auto& [path, node] : files_) {
    if (inDirectory(path)) durableFiles_[path] = node;
  }
  for (const std::string& path : directories_) {
    if (inDirectory(path)) durableDirectories_.insert(path);
  }
}

void MemoryFileSystem::LosePower() {
  Heal();
  if (!trackDurability_) return;
  // A directory whose own entry was lost takes its entries with it.
  std::set<std::string> directories;
  // Repeats until no directory is added, keeping one only when its parent is kept. If "a/b" and
  // "a/b/c" are durable but "a" is not, neither of them survives.
  for (bool changed = true; changed;) {
    changed = false;
    for (const std::string& path : durableDirectories_) {
      const std::string parent(ParentPath(path));
      if (!directories.count(path) && (parent.empty() || directories.count(parent))) {
        directories.insert(path);
        changed = true;
      }
    }
  }
  // The space is given back while the nodes can still be reached through files_.
  for (const auto& [path, node] : files_) Release(node);
  files_.clear();
  for (const auto& [path, node] : durableFiles_) {
    const std::string parent(ParentPath(path));
    // An empty parent is the root, which is never lost.
    if (!parent.empty() && !directories.count(parent)) continue;
    // What was never flushed is gone; a node with two names keeps one content.
    node->data = node->flushed;
    node->allocated = Allocation(node->data.size());
    files_[path] = node;
  }
  for (const auto& [path, node] : files_) allocated_ += node->allocated;
  directories_ = directories;
  // What survived is what the disk now holds, so it becomes the durable state for the next loss.
  durableFiles_ = files_;
  durableDirectories_ = directories_;
  unsyncedDirectories_.clear();
}

// Adds up handles, not files: one file opened twice counts 2. Nodes that no longer have a name in
// files_ are not counted.
size_t MemoryFileSystem::OpenFiles() const {
  size_t open = 0;
  for (const auto& entry : files_) open += size_t(entry.second->open);
  return open;
}

// Makes two states comparable as maps: "d" for a directory, and for a file "f", its size and the
// first 16 digits of its hash.
std::map<std::string, std::string> MemoryFileSystem::Snapshot() const {
  std::map<std::string, std::string> snapshot;
  for (const std::string& directory : directories_) snapshot[directory].assign(1, 'd');
  for (const auto& [path, node] : files_) {
    // Size and hash keep failure messages short.
    std::string line = "f ";
    line += std::to_string(node->data.size());
    line += ' ';
    line += ToHex(Sha256::Of(node->data)).substr(0, 16);
    snapshot[path] = std::move(line);
  }
  return snapshot;
}

// Each operation that changes something asks here first, so failAt_ can pick any one of them by
// number. With kCrash and failAt_ 3, changes 1 and 2 go ahead, the third is recorded and fails,
// and later ones fail at the first line without being counted or recorded.
bool MemoryFileSystem::ChangeFails(std::string_view operation, std::string_view path,
                                   Status status) {
  if (crashed_) return true;
  ++changes_;
  // Set anew for each change, so it speaks of the latest one only. That change is not failed here:
  // it is carried out, and the caller then reads the flag and reports it.
  notDurable_ = mode_ == FailMode::kNotDurable && changes_ == failAt_;
  if (mode_ == FailMode::kNone || mode_ == FailMode::kNotDurable || changes_ != failAt_) {
    return false;
  }
  // Other failing modes hit this one change; a crash stays, and reads are refused as well.
  if (mode_ == FailMode::kCrash) crashed_ = true;
  failures_->Record(
      {status, std::string(operation), std::string(path), {}, failureCode_, failureReason_});
  return true;
}

bool MemoryFileSystem::ParentExists(std::string_view path) const {
  const std::string_view parent = ParentPath(path);
  return parent.empty() || directories_.count(Key(parent)) != 0;
}

// Finds the spelling under which a path is stored. When nothing matches in a case-insensitive
// system, the parent is resolved and the last name kept as given: with a directory "Data",
// "DATA/New.txt" becomes "Data/New.txt". The recursion ends at a path without a parent.
std::string MemoryFileSystem::Key(std::string_view path) const {
  if (!caseInsensitive_) return std::string(path);
  const std::string folded = FoldCase(path);
  for (const auto& [name, node] : files_) {
    if (FoldCase(name) == folded) return name;
  }
  for (const std::string& name : directories_) {
    if (FoldCase(name) == folded) return name;
  }
  const std::string_view parent = ParentPath(path);
  if (parent.empty()) return std::string(path);
  return Key(parent) + std::string(path.substr(parent.size()));
}

Result<EntryInfo> MemoryFileSystem::Stat(std::string_view path) {
  if (crashed_) return Status::kIoError;
  const std::string key = Key(path);
  if (auto it = files_.find(key); it != files_.end()) {
    return EntryInfo{EntryKind::kFile, it->second->data.size()};
  }
  if (directories_.count(key)) return EntryInfo{EntryKind::kDirectory, 0};
  // A missing entry is a successful answer with a default EntryInfo, not kNotFound, so callers
  // have to look at the kind.
  return EntryInfo{};
}

MemoryFileSystem& MemoryFileSystem::operator=(const MemoryFileSystem& other) {
  if (this == &other) return *this;
  // Nodes are copied once each, so that names sharing one keep sharing its copy.
  std::map<const Node*, std::shared_ptr<Node>> copies;
  // files_ and durableFiles_ share nodes, so both are copied through one map. Separate copies
  // would mean that a later flush through the current name never reached the durable one.
  const auto copyOf = [&copies](const std::shared_ptr<Node>& node) {
    std::shared_ptr<Node>& copy = copies[node.get()];
    if (!copy) {
      copy = std::make_shared<Node>(*node);
      // The open handles belong to the other file system's node; a copied count would never go
      // down and would keep the file locked.
      copy->open = 0;
    }
    return copy;
  };
  files_.clear();
  for (const auto& [path, node] : other.files_) files_[path] = copyOf(node);
  durableFiles_.clear();
  for (const auto& [path, node] : other.durableFiles_) durableFiles_[path] = copyOf(node);
  directories_ = other.directories_;
  durableDirectories_ = other.durableDirectories_;
  unsyncedDirectories_ = other.unsyncedDirectories_;
  trackDurability_ = other.trackDurability_;
  entrySyncs_ = other.entrySyncs_;
  log_ = other.log_;
  changes_ = other.changes_;
  failAt_ = other.failAt_;
  mode_ = other.mode_;
  crashed_ = other.crashed_.load();
  notDurable_ = other.notDurable_;
  unsyncedNotDurable_ = other.unsyncedNotDurable_;
  locked_ = other.locked_;
  freeSpace_ = other.freeSpace_;
  allocationUnit_ = other.allocationUnit_;
  volumeFree_ = other.volumeFree_;
  realUnit_ = other.realUnit_;
  allocated_ = other.allocated_;
  allocatedAtVolume_ = other.allocatedAtVolume_;
  caseInsensitive_ = other.caseInsensitive_;
  failureCode_ = other.failureCode_;
  failureReason_ = other.failureReason_;
  return *this;
}

Result<std::unique_ptr<ReadFile>> MemoryFileSystem::OpenRead(std::string_view path) {
  if (crashed_) return Status::kIoError;
  auto it = files_.find(Key(path));
  if (it == files_.end()) return Status::kNotFound;
  return std::unique_ptr<ReadFile>(new MemoryFile(it->second, *this));
}

Result<std::unique_ptr<WriteFile>> MemoryFileSystem::Create(std::string_view path) {
  // Asked before the other checks, so a create that is then refused for a missing parent still
  // counts as a change.
  if (ChangeFails("create", path)) return Status::kIoError;
  if (!ParentExists(path)) return Status::kNotFound;
  const std::string key = Key(path);
  if (directories_.count(key)) return Status::kAlreadyExists;
  if (auto it = files_.find(key); it != files_.end()) Release(it->second);
  // An existing file gets a new node instead of being emptied, so handles already open on the old
  // one keep its content. The new name is not durable until its directory is synced.
  auto node = std::make_shared<Node>();
  files_[key] = node;
  log_.push_back("create " + std::string(path));
  return std::unique_ptr<WriteFile>(new MemoryWriter(node, *this, std::string(path)));
}

Status MemoryFileSystem::Rename(std::string_view from, std::string_view to) {
  if (ChangeFails("rename", from)) return Status::kIoError;
  Result<std::string> placed = Move(from, to);
  if (!placed.ok()) return placed.status();
  // The move has already happened at this point; the status only says that it may not survive a
  // loss of power.
  if (notDurable_) return Status::kNotDurable;
  // Written through at once, as the POSIX layer does: the target's folder and the source's.
  SyncDirectory(ParentPath(*placed));
  // The source's directory is synced too, or the old name would come back after LosePower beside
  // the new one.
  SyncDirectory(ParentPath(Key(from)));
  return Status::kOk;
}

Status MemoryFileSystem::RenameUnsynced(std::string_view from, std::string_view to) {
  if (ChangeFails("rename", from)) return Status::kIoError;
  Result<std::string> placed = Move(from, to);
  if (!placed.ok()) return placed.status();
  // A failure to write it through shows at the next SyncRenames.
  if (notDurable_) unsyncedNotDurable_ = true;
  unsyncedDirectories_.emplace(ParentPath(*placed));
  unsyncedDirectories_.emplace(ParentPath(Key(from)));
  return Status::kOk;
}

Result<std::string> MemoryFileSystem::Move(std::string_view from, std::string_view to) {
  auto it = files_.find(Key(from));
  if (it == files_.end()) return Status::kNotFound;
  const std::string target = Key(to);
  if (!ParentExists(to) || directories_.count(target)) return Status::kIoError;
  const auto replaced = files_.find(target);
  // An open handle on either file blocks the move, and this is settled before anything is altered.
  if (HeldOpen(it->second) || (replaced != files_.end() && HeldOpen(replaced->second))) {
    return Status::kLocked;
  }
  // Held here because erasing the entry ends the iterator and may drop the last owner.
  std::shared_ptr<Node> node = it->second;
  files_.erase(it);
  // When both names share one node, its content lives on under the new name, so its space is not
  // released.
  if (auto old = files_.find(target); old != files_.end() && old->second != node) {
    Release(old->second);
  }
  // Erased under its stored spelling: moving onto "readme" as "README" would otherwise leave both
  // names in a case-insensitive system.
  files_.erase(target);
  // The name given wins, under the spelling of its parent (as a replacing MoveFileEx does).
  const std::string_view parent = ParentPath(to);
  std::string placed =
      parent.empty() ? std::string(to) : Key(parent) + std::string(to.substr(parent.size()));
  files_[placed] = std::move(node);
  log_.push_back("rename " + std::string(from) + " -> " + std::string(to));
  return placed;
}

Status MemoryFileSystem::SyncRenames() {
  // ChangeFails stands first because it sets notDurable_, which the next operand reads.
  const bool failed = ChangeFails("write through renames", {}, Status::kNotDurable) ||
                      notDurable_ || unsyncedNotDurable_;
  unsyncedNotDurable_ = false;
  if (crashed_) return Status::kNotDurable;
  log_.push_back("sync renames");
  // After a failure no directory is synced, yet the list is still cleared below, so calling this
  // again does not by itself make those renames durable.
  if (!failed) {
    for (const std::string& directory : unsyncedDirectories_) SyncDirectory(directory);
  }
  unsyncedDirectories_.clear();
  return failed ? Status::kNotDurable : Status::kOk;
}

Status MemoryFileSystem::SyncEntry(std::string_view path) {
  if (ChangeFails("write through", path, Status::kNotDurable)) return Status::kNotDurable;
  ++entrySyncs_;
  log_.push_back("sync entry " + std::string(path));
  if (notDurable_) return Status::kNotDurable;
  // Syncs the whole parent directory, so the other names in it become durable along with this one.
  SyncDirectory(ParentPath(Key(path)));
  return Status::kOk;
}

Status MemoryFileSystem::RemoveFile(std::string_view path) {
  if (ChangeFails("remove", path)) return Status::kIoError;
  auto it = files_.find(Key(path));
  if (it == files_.end()) return Status::kNotFound;
  if (HeldOpen(it->second)) return Status::kLocked;
  Release(it->second);
  // The directory is not synced here, so with durability tracked a durable file comes back after
  // LosePower until its directory is synced.
  files_.erase(it);
  log_.push_back("remove " + std::string(path));
  return Status::kOk;
}

Status MemoryFileSystem::MakeDirectory(std::string_view path) {
  if (ChangeFails("make directory", path)) return Status::kIoError;
  if (!ParentExists(path)) return Status::kNotFound;
  const std::string key = Key(path);
  if (files_.count(key) || directories_.count(key)) return Status::kAlreadyExists;
  directories_.insert(key);
  log_.push_back("mkdir " + key);
  // The directory exists even when this is returned; only its surviving a loss of power is in
  // doubt.
  if (notDurable_) return Status::kNotDurable;
  SyncDirectory(ParentPath(key));
  return Status::kOk;
}

Status MemoryFileSystem::RemoveEmptyDirectory(std::string_view path) {
  if (ChangeFails("remove directory", path)) return Status::kIoError;
  const std::string key = Key(path);
  if (!directories_.count(key)) return Status::kNotFound;
  // The slash keeps neighbours apart: "ab/x" does not make "a" count as filled.
  const std::string prefix = key + "/";
  for (const auto& [file, node] : files_) {
    if (file.starts_with(prefix)) return Status::kAlreadyExists;
  }
  for (const std::string& directory : directories_) {
    if (directory.starts_with(prefix)) return Status::kAlreadyExists;
  }
  directories_.erase(key);
  log_.push_back("rmdir " + key);
  return Status::kOk;
}

Result<std::vector<std::string>> MemoryFileSystem::ListDirectory(std::string_view path) {
  if (crashed_) return Status::kIoError;
  const std::string key = Key(path);
  if (!path.empty() && !directories_.count(key)) return Status::kNotFound;
  const std::string prefix = path.empty() ? std::string() : key + "/";
  std::set<std::string> names;
  // Cuts each path below the directory down to its first name. Listing "a" with "a/b" and "a/b/c"
  // gives "b" twice, which the set merges while it also sorts the names.
  auto take = [&](const std::string& entry) {
    if (!entry.starts_with(prefix) || entry.size() == prefix.size()) return;
    const std::string rest = entry.substr(prefix.size());
    names.insert(rest.substr(0, rest.find('/')));
  };
  for (const auto& [file, node] : files_) take(file);
  for (const std::string& directory : directories_) take(directory);
  return std::vector<std::string>(names.begin(), names.end());
}

Result<uint64_t> MemoryFileSystem::FreeSpace() {
  if (crashed_) return Status::kIoError;
  // With no real unit set, the fixed freeSpace_ is returned whatever has been written.
  if (realUnit_ != 0) {
    const uint64_t used = allocated_ - allocatedAtVolume_;
    return used >= volumeFree_ ? 0 : volumeFree_ - used;
  }
  return freeSpace_;
}

Result<uint64_t> MemoryFileSystem::AllocationUnit() {
  if (crashed_) return Status::kIoError;
  return allocationUnit_;
}

Result<uint64_t> MemoryFileSystem::AllocatedSize(std::string_view path) {
  if (crashed_) return Status::kIoError;
  auto it = files_.find(std::string(path));
  if (it == files_.end()) return Status::kNotFound;
  return it->second->allocated;
}

// Takes at most what is left: 10 bytes from a volume with 4 free leaves 0, where a plain
// subtraction would wrap to a huge value.
void MemoryFileSystem::TakeSpace(uint64_t bytes) { volumeFree_ -= std::min(bytes, volumeFree_); }

Result<std::unique_ptr<DirectoryLock>> MemoryFileSystem::LockExclusive() {
  if (crashed_) return Status::kIoError;
  // One lock at a time for the whole file system; destroying the returned object frees it. Taking
  // it is not counted as a change.
  if (locked_) return Status::kLocked;
  return std::unique_ptr<DirectoryLock>(new MemoryLock(*this));
}

}  // namespace tilv2
