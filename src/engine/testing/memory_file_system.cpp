// The in-memory test file system.
#include "memory_file_system.h"

#include <cstring>

#include "../relative_path.h"
#include "../sha256.h"

namespace tilv2 {
namespace {

class MemoryFile final : public ReadFile {
 public:
  explicit MemoryFile(std::shared_ptr<Bytes> data, const MemoryFileSystem& fs)
      : data_(std::move(data)), fs_(fs) {}
  uint64_t Size() const override { return data_->size(); }
  Status ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    if (fs_.Crashed()) return Status::kIoError;
    if (offset > data_->size() || out.size() > data_->size() - offset) return Status::kIoError;
    if (!out.empty()) std::memcpy(out.data(), data_->data() + offset, out.size());
    return Status::kOk;
  }

 private:
  std::shared_ptr<Bytes> data_;
  const MemoryFileSystem& fs_;
};

class MemoryWriter final : public WriteFile {
 public:
  MemoryWriter(std::shared_ptr<Bytes> data, MemoryFileSystem& fs, std::string path)
      : data_(std::move(data)), fs_(fs), path_(std::move(path)) {}
  Status Write(std::span<const uint8_t> data) override {
    if (closed_ || fs_.ChangeFails("write", path_)) return Status::kIoError;
    data_->insert(data_->end(), data.begin(), data.end());
    return Status::kOk;
  }
  Status Flush() override {
    return closed_ || fs_.ChangeFails("flush", path_) || fs_.NotDurable() ? Status::kIoError
                                                                          : Status::kOk;
  }
  Status Close() override {
    if (closed_) return Status::kIoError;
    closed_ = true;
    return Status::kOk;
  }

 private:
  std::shared_ptr<Bytes> data_;
  MemoryFileSystem& fs_;
  std::string path_;
  bool closed_ = false;
};

}  // namespace

class MemoryLock final : public DirectoryLock {
 public:
  explicit MemoryLock(MemoryFileSystem& fs) : fs_(fs) { fs_.locked_ = true; }
  ~MemoryLock() override { fs_.locked_ = false; }

 private:
  MemoryFileSystem& fs_;
};

void MemoryFileSystem::PutFile(const std::string& path, Bytes content) {
  files_[path] = std::make_shared<Bytes>(std::move(content));
}

void MemoryFileSystem::PutDirectory(const std::string& path) { directories_.insert(path); }

std::map<std::string, std::string> MemoryFileSystem::Snapshot() const {
  std::map<std::string, std::string> snapshot;
  for (const std::string& directory : directories_) snapshot[directory].assign(1, 'd');
  for (const auto& [path, data] : files_) {
    // Size and hash keep failure messages short.
    std::string line = "f ";
    line += std::to_string(data->size());
    line += ' ';
    line += ToHex(Sha256::Of(*data)).substr(0, 16);
    snapshot[path] = std::move(line);
  }
  return snapshot;
}

bool MemoryFileSystem::ChangeFails(std::string_view operation, std::string_view path,
                                   Status status) {
  if (crashed_) return true;
  ++changes_;
  notDurable_ = mode_ == FailMode::kNotDurable && changes_ == failAt_;
  if (mode_ == FailMode::kNone || mode_ == FailMode::kNotDurable || changes_ != failAt_) {
    return false;
  }
  if (mode_ == FailMode::kCrash) crashed_ = true;
  failures_->Record(
      {status, std::string(operation), std::string(path), {}, failureCode_, failureReason_});
  return true;
}

bool MemoryFileSystem::ParentExists(std::string_view path) const {
  const std::string_view parent = ParentPath(path);
  return parent.empty() || directories_.count(Key(parent)) != 0;
}

std::string MemoryFileSystem::Key(std::string_view path) const {
  if (!caseInsensitive_) return std::string(path);
  const std::string folded = FoldCase(path);
  for (const auto& [name, data] : files_) {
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
    return EntryInfo{EntryKind::kFile, it->second->size()};
  }
  if (directories_.count(key)) return EntryInfo{EntryKind::kDirectory, 0};
  return EntryInfo{};
}

MemoryFileSystem& MemoryFileSystem::operator=(const MemoryFileSystem& other) {
  if (this == &other) return *this;
  files_.clear();
  for (const auto& [path, data] : other.files_) files_[path] = std::make_shared<Bytes>(*data);
  directories_ = other.directories_;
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
  if (ChangeFails("create", path)) return Status::kIoError;
  if (!ParentExists(path)) return Status::kNotFound;
  const std::string key = Key(path);
  if (directories_.count(key)) return Status::kAlreadyExists;
  auto data = std::make_shared<Bytes>();
  files_[key] = data;
  log_.push_back("create " + std::string(path));
  return std::unique_ptr<WriteFile>(new MemoryWriter(data, *this, std::string(path)));
}

Status MemoryFileSystem::Rename(std::string_view from, std::string_view to) {
  if (ChangeFails("rename", from)) return Status::kIoError;
  auto it = files_.find(Key(from));
  if (it == files_.end()) return Status::kNotFound;
  const std::string target = Key(to);
  if (!ParentExists(to) || directories_.count(target)) return Status::kIoError;
  const auto replaced = files_.find(target);
  if (HeldOpen(it->second) || (replaced != files_.end() && HeldOpen(replaced->second))) {
    return Status::kLocked;
  }
  std::shared_ptr<Bytes> data = it->second;
  files_.erase(it);
  files_.erase(target);
  // The name given wins, under the spelling of its parent (as a replacing MoveFileEx does).
  const std::string_view parent = ParentPath(to);
  files_[parent.empty() ? std::string(to) : Key(parent) + std::string(to.substr(parent.size()))] =
      std::move(data);
  log_.push_back("rename " + std::string(from) + " -> " + std::string(to));
  return notDurable_ ? Status::kNotDurable : Status::kOk;
}

Status MemoryFileSystem::RenameUnsynced(std::string_view from, std::string_view to) {
  const Status status = Rename(from, to);
  if (status != Status::kNotDurable) return status;
  unsyncedNotDurable_ = true;
  return Status::kOk;
}

Status MemoryFileSystem::SyncRenames() {
  const bool failed = ChangeFails("write through renames", {}, Status::kNotDurable) ||
                      notDurable_ || unsyncedNotDurable_;
  unsyncedNotDurable_ = false;
  if (!crashed_) log_.push_back("sync renames");
  return failed ? Status::kNotDurable : Status::kOk;
}

Status MemoryFileSystem::RemoveFile(std::string_view path) {
  if (ChangeFails("remove", path)) return Status::kIoError;
  auto it = files_.find(Key(path));
  if (it == files_.end()) return Status::kNotFound;
  if (HeldOpen(it->second)) return Status::kLocked;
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
  return notDurable_ ? Status::kNotDurable : Status::kOk;
}

Status MemoryFileSystem::RemoveEmptyDirectory(std::string_view path) {
  if (ChangeFails("remove directory", path)) return Status::kIoError;
  const std::string key = Key(path);
  if (!directories_.count(key)) return Status::kNotFound;
  const std::string prefix = key + "/";
  for (const auto& [file, data] : files_) {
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
  auto take = [&](const std::string& entry) {
    if (!entry.starts_with(prefix) || entry.size() == prefix.size()) return;
    const std::string rest = entry.substr(prefix.size());
    names.insert(rest.substr(0, rest.find('/')));
  };
  for (const auto& [file, data] : files_) take(file);
  for (const std::string& directory : directories_) take(directory);
  return std::vector<std::string>(names.begin(), names.end());
}

Result<uint64_t> MemoryFileSystem::FreeSpace() {
  if (crashed_) return Status::kIoError;
  return freeSpace_;
}

Result<uint64_t> MemoryFileSystem::AllocationUnit() {
  if (crashed_) return Status::kIoError;
  return allocationUnit_;
}

Result<std::unique_ptr<DirectoryLock>> MemoryFileSystem::LockExclusive() {
  if (crashed_) return Status::kIoError;
  if (locked_) return Status::kLocked;
  return std::unique_ptr<DirectoryLock>(new MemoryLock(*this));
}

}  // namespace tilv2
