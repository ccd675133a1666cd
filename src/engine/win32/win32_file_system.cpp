// Win32 implementation of the file layer. Every failure is also recorded in the file
// system's IoFailureLog with the path, the Win32 error code and the system's text for it.
#include "engine/win32/win32_file_system.h"

#include <windows.h>

#include <algorithm>

#include "engine/common/flush_behind.h"
#include "engine/common/relative_path.h"
#include "engine/win32/text_conversion.h"

namespace tilv2 {
namespace {

// The system's text for a Win32 error code, or its number where the system has none.
std::string SystemMessage(DWORD error) {
  std::string text = SystemErrorText(error);
  return text.empty() ? "error " + std::to_string(error) : text;
}

// Where failures are recorded: the log of the file system (if any) and the path a file was
// opened by, or the path a call named.
struct FailureSite {
  FailureSite(std::shared_ptr<IoFailureLog> failures, std::string named, std::string renamedTo = {})
      : log(std::move(failures)), path(std::move(named)), target(std::move(renamedTo)) {}
  std::shared_ptr<IoFailureLog> log;
  std::string path;
  std::string target;  // a rename's new name
  // Records the failure of `operation` with Win32 error `error` (ERROR_SUCCESS: none, and
  // `reason` says what was wrong) and returns `status`.
  Status Failed(Status status, std::string_view operation, DWORD error,
                std::string_view reason = {}) const {
    if (log) {
      log->Record(
          {status, std::string(operation), path, target, int(error),
           reason.empty() && error != ERROR_SUCCESS ? SystemMessage(error) : std::string(reason)});
    }
    return status;
  }
  // The failure of `operation` that GetLastError describes.
  Status FailedLast(std::string_view operation) const {
    const DWORD error = GetLastError();
    return Failed(StatusOfSystemError(error), operation, error);
  }
};

// A UTF-8 form of a long path for messages, without its "\\?\" prefix.
std::string PathForMessages(const std::wstring& longPath) {
  std::wstring_view path = longPath;
  if (path.starts_with(L"\\\\?\\UNC\\")) {
    Result<std::string> rest = ToUtf8(path.substr(8));
    return rest.ok() ? "\\\\" + *rest : std::string();
  }
  if (path.starts_with(L"\\\\?\\")) path.remove_prefix(4);
  Result<std::string> utf8 = ToUtf8(path);
  return utf8.ok() ? std::move(*utf8) : std::string();
}

// True when another program has the file open without sharing its deletion, so that it can be
// neither renamed nor replaced (a running game, a virus scanner).
bool IsHeldOpen(const std::wstring& path) {
  HANDLE handle =
      CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

// Read-only files (common after a copy from a CD) cannot be replaced or deleted until the
// attribute is cleared.
bool ClearReadOnly(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) {
    return false;
  }
  return SetFileAttributesW(path.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY)) != 0;
}

// Positioned reads move the file pointer only when it is not already where the read starts,
// then read plainly: most reads follow the one before. (Wine serves a ReadFile given an offset
// through its server, several times the cost of a plain read; a pointer move costs nothing.)
class Win32ReadFile final : public ReadFile {
 public:
  Win32ReadFile(HANDLE handle, uint64_t size, FailureSite site)
      : handle_(handle), size_(size), site_(std::move(site)) {}
  ~Win32ReadFile() override {
    if (mapped_ != nullptr) UnmapViewOfFile(mapped_);
    CloseHandle(handle_);
  }
  uint64_t Size() const override { return size_; }
  // Mapped once, on the first call, and unmapped with the file; nobody writes the file while
  // it is open (it is shared for reading only). A failure (no address space for it) is no
  // failure of the file: ReadAt serves.
  Result<ByteView> Map() override {
    if (size_ == 0) return ByteView();
    if (uint64_t(size_t(size_)) != size_) return Status::kUnsupported;  // beyond the address space
    if (mapped_ == nullptr) {
      HANDLE mapping = CreateFileMappingW(handle_, nullptr, PAGE_READONLY, 0, 0, nullptr);
      if (mapping == nullptr) return Status::kUnsupported;
      mapped_ = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
      CloseHandle(mapping);  // the view holds the mapping
      if (mapped_ == nullptr) return Status::kUnsupported;
    }
    return ByteView(static_cast<const uint8_t*>(mapped_), size_t(size_));
  }
  Status ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    if (offset > size_ || out.size() > size_ - offset) {
      return site_.Failed(Status::kIoError, "read", ERROR_SUCCESS,
                          "a read past the end of the file");
    }
    if (offset != position_) {
      LARGE_INTEGER at;
      at.QuadPart = LONGLONG(offset);
      if (!SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN)) {
        position_ = kUnknown;
        return site_.Failed(Status::kIoError, "read", GetLastError());
      }
      position_ = offset;
    }
    size_t done = 0;
    while (done < out.size()) {
      const DWORD want = DWORD(std::min<size_t>(out.size() - done, 1u << 30));
      DWORD got = 0;
      if (!::ReadFile(handle_, out.data() + done, want, &got, nullptr)) {
        position_ = kUnknown;
        return site_.Failed(Status::kIoError, "read", GetLastError());
      }
      if (got == 0) {
        position_ = kUnknown;
        return site_.Failed(Status::kIoError, "read", ERROR_SUCCESS,
                            "the file is shorter than when opened");
      }
      done += got;
      position_ += got;
    }
    return Status::kOk;
  }

 private:
  static constexpr uint64_t kUnknown = ~uint64_t(0);
  HANDLE handle_;
  uint64_t size_;
  uint64_t position_ = 0;  // where the file pointer is
  FailureSite site_;
  void* mapped_ = nullptr;
};

// Flushes a file behind its writes (flush_behind.h) through a handle of its own: on a handle
// opened for synchronous I/O Windows runs one call at a time, so a flush on the writer's handle
// would hold up its writes. (Wine's flush is an fsync, which flushes the disk's cache too.)
class Flusher final : public FlushBehindThread {
 public:
  // Starts the thread on a second handle to `path`; null where either cannot be had.
  static std::unique_ptr<FlushBehindThread> Start(const std::wstring& path) {
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    std::unique_ptr<Flusher> flusher(new Flusher(handle));
    // The thread needs next to no stack, and in a Wine process every reserved MiB counts.
    flusher->thread_ = CreateThread(nullptr, kStack, &Flusher::Main, flusher.get(),
                                    STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (flusher->thread_ == nullptr) return nullptr;
    return flusher;
  }
  ~Flusher() override {
    Stop();
    CloseHandle(handle_);
  }

 private:
  static constexpr SIZE_T kStack = 64 << 10;

  explicit Flusher(HANDLE handle) : handle_(handle) {}

  static DWORD WINAPI Main(void* self) {
    static_cast<Flusher*>(self)->Run();
    return 0;
  }
  uint32_t Round(uint64_t, uint64_t) override {
    return FlushFileBuffers(handle_) ? ERROR_SUCCESS : GetLastError();
  }
  void Join() override {
    if (thread_ == nullptr) return;
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
  }

  HANDLE handle_;
  HANDLE thread_ = nullptr;
};

// A file written through WriteFile, flushed with FlushFileBuffers and flushed behind by a
// Flusher where a second handle and a thread can be had.
class Win32WriteFile final : public FlushBehindFile {
 public:
  Win32WriteFile(HANDLE handle, std::wstring path, FailureSite site)
      : handle_(handle), path_(std::move(path)), site_(std::move(site)) {}
  ~Win32WriteFile() override {
    Abandon();
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }

 private:
  bool IsOpen() const override { return handle_ != INVALID_HANDLE_VALUE; }
  Status FailedClosed(std::string_view operation) override {
    return site_.Failed(Status::kIoError, operation, ERROR_SUCCESS, "the file is closed");
  }
  Status WriteAll(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      const DWORD want = DWORD(std::min<size_t>(data.size() - done, 1u << 30));
      DWORD put = 0;
      if (!::WriteFile(handle_, data.data() + done, want, &put, nullptr)) {
        return site_.FailedLast("write");
      }
      if (put == 0) {  // a short write: the volume is full
        return site_.Failed(Status::kNoSpace, "write", ERROR_SUCCESS, "the volume is full");
      }
      done += put;
    }
    return Status::kOk;
  }
  Status Sync() override {
    return FlushFileBuffers(handle_) ? Status::kOk : site_.FailedLast("flush");
  }
  std::optional<uint32_t> CloseNow() override {
    const BOOL closed = CloseHandle(handle_);
    const DWORD error = GetLastError();
    handle_ = INVALID_HANDLE_VALUE;
    if (closed) return std::nullopt;
    return error;
  }
  Status CloseFailed(uint32_t error) override {
    return site_.Failed(Status::kIoError, "close", DWORD(error));
  }
  std::unique_ptr<FlushBehindThread> StartThread() override { return Flusher::Start(path_); }
  Status ThreadFailed(uint32_t error) override {
    return site_.Failed(StatusOfSystemError(DWORD(error)), "flush", DWORD(error));
  }

  HANDLE handle_;
  std::wstring path_;
  FailureSite site_;
};

// The lock file is opened with no sharing and deleted on close, so Windows itself removes
// it when the process ends, also when it is killed.
class Win32Lock final : public DirectoryLock {
 public:
  explicit Win32Lock(HANDLE handle) : handle_(handle) {}
  ~Win32Lock() override { CloseHandle(handle_); }

 private:
  HANDLE handle_;
};

Result<std::unique_ptr<ReadFile>> OpenAt(const std::wstring& path, FailureSite site) {
  // Mostly read front to back (hashes, payloads, a delta's old content): a read-ahead hint.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return site.FailedLast("open");
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle, &size)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    return site.Failed(Status::kIoError, "open", error);
  }
  return std::unique_ptr<ReadFile>(
      new Win32ReadFile(handle, uint64_t(size.QuadPart), std::move(site)));
}

Result<std::unique_ptr<WriteFile>> CreateAt(const std::wstring& longPath, FailureSite site) {
  // Write sharing lets the file's flushing thread open it too; nobody may read it while it is
  // written.
  HANDLE handle = CreateFileW(longPath.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED &&
      ClearReadOnly(longPath)) {
    handle = CreateFileW(longPath.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) return site.FailedLast("create");
  return std::unique_ptr<WriteFile>(new Win32WriteFile(handle, longPath, std::move(site)));
}

}  // namespace

Win32FileSystem::Win32FileSystem(std::wstring root) : root_(std::move(root)) {}

Result<std::wstring> Win32FileSystem::Native(std::string_view path) const {
  if (path.empty()) return root_;
  Result<std::wstring> wide = ToWide(path, CP_UTF8);
  if (!wide.ok()) return wide.status();
  std::replace(wide->begin(), wide->end(), L'/', L'\\');
  return root_ + L"\\" + *wide;
}

Result<EntryInfo> Win32FileSystem::Stat(std::string_view path) {
  const FailureSite site{failures_, std::string(path)};
  Result<std::wstring> native = Native(path);
  if (!native.ok()) return site.Failed(native.status(), "look at", ERROR_SUCCESS, "not UTF-8");
  // A drive root ("\\?\C:") needs its backslash to be looked at.
  const std::wstring query = native->size() == 6 ? *native + L"\\" : *native;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(query.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return EntryInfo{};
    return site.Failed(StatusOfSystemError(error), "look at", error);
  }
  // Links and junctions below the root are never followed; the root is the directory the
  // caller named, a junction to it included.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !path.empty()) {
    return EntryInfo{EntryKind::kOther, 0};
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EntryInfo{EntryKind::kDirectory, 0};
  return EntryInfo{EntryKind::kFile,
                   (uint64_t(data.nFileSizeHigh) << 32) | uint64_t(data.nFileSizeLow)};
}

Result<std::unique_ptr<ReadFile>> Win32FileSystem::OpenRead(std::string_view path) {
  FailureSite site{failures_, std::string(path)};
  Result<std::wstring> native = Native(path);
  if (!native.ok()) return site.Failed(native.status(), "open", ERROR_SUCCESS, "not UTF-8");
  return OpenAt(*native, std::move(site));
}

Result<std::unique_ptr<WriteFile>> Win32FileSystem::Create(std::string_view path) {
  FailureSite site{failures_, std::string(path)};
  Result<std::wstring> native = Native(path);
  if (!native.ok()) return site.Failed(native.status(), "create", ERROR_SUCCESS, "not UTF-8");
  return CreateAt(*native, std::move(site));
}

Result<std::unique_ptr<WriteFile>> CreateWin32(const std::wstring& longPath,
                                               std::shared_ptr<IoFailureLog> failures) {
  return CreateAt(longPath, {std::move(failures), PathForMessages(longPath)});
}

Status Win32FileSystem::Rename(std::string_view from, std::string_view to) {
  const FailureSite site{failures_, std::string(from), std::string(to)};
  Result<std::wstring> source = Native(from), target = Native(to);
  if (!source.ok() || !target.ok()) {
    return site.Failed(Status::kBadPath, "rename", ERROR_SUCCESS, "not UTF-8");
  }
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (MoveFileExW(source->c_str(), target->c_str(), kFlags)) return Status::kOk;
  DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED && ClearReadOnly(*target)) {
    if (MoveFileExW(source->c_str(), target->c_str(), kFlags)) return Status::kOk;
    error = GetLastError();
  }
  // A target that another program holds open is refused as access denied, the same as one
  // that may not be written at all; it is told apart so that the failure names the cause.
  if (error == ERROR_ACCESS_DENIED && IsHeldOpen(*target)) {
    return site.Failed(Status::kLocked, "rename", error,
                       "another program has " + std::string(to) + " open");
  }
  return site.Failed(StatusOfSystemError(error), "rename", error);
}

Status Win32FileSystem::RemoveFile(std::string_view path) {
  const FailureSite site{failures_, std::string(path)};
  Result<std::wstring> native = Native(path);
  if (!native.ok()) return site.Failed(native.status(), "remove", ERROR_SUCCESS, "not UTF-8");
  if (DeleteFileW(native->c_str())) return Status::kOk;
  const DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED && ClearReadOnly(*native)) {
    if (DeleteFileW(native->c_str())) return Status::kOk;
    return site.FailedLast("remove");
  }
  return site.Failed(StatusOfSystemError(error), "remove", error);
}

Status Win32FileSystem::MakeDirectory(std::string_view path) {
  const FailureSite site{failures_, std::string(path)};
  Result<std::wstring> native = Native(path);
  if (!native.ok()) {
    return site.Failed(native.status(), "make directory", ERROR_SUCCESS, "not UTF-8");
  }
  return CreateDirectoryW(native->c_str(), nullptr) ? Status::kOk
                                                    : site.FailedLast("make directory");
}

Status Win32FileSystem::RemoveEmptyDirectory(std::string_view path) {
  const FailureSite site{failures_, std::string(path)};
  Result<std::wstring> native = Native(path);
  if (!native.ok()) {
    return site.Failed(native.status(), "remove directory", ERROR_SUCCESS, "not UTF-8");
  }
  return RemoveDirectoryW(native->c_str()) ? Status::kOk : site.FailedLast("remove directory");
}

Result<std::vector<std::string>> Win32FileSystem::ListDirectory(std::string_view path) {
  const FailureSite site{failures_, std::string(path)};
  Result<std::wstring> native = Native(path);
  if (!native.ok()) return site.Failed(native.status(), "list", ERROR_SUCCESS, "not UTF-8");
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW((*native + L"\\*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return site.FailedLast("list");
  std::vector<std::string> names;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    Result<std::string> utf8 = ToUtf8(name);
    if (utf8.ok()) names.push_back(std::move(*utf8));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

Result<uint64_t> Win32FileSystem::FreeSpace() {
  ULARGE_INTEGER available;
  const std::wstring root = root_ + L"\\";
  if (!GetDiskFreeSpaceExW(root.c_str(), &available, nullptr, nullptr)) {
    return FailureSite{failures_, PathForMessages(root_)}.FailedLast("measure the free space of");
  }
  return uint64_t(available.QuadPart);
}

Result<uint64_t> Win32FileSystem::AllocationUnit() {
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
  const std::wstring root = root_ + L"\\";
  if (!GetDiskFreeSpaceW(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                         &clusters)) {
    return FailureSite{failures_, PathForMessages(root_)}.FailedLast("look at the volume of");
  }
  return std::max<uint64_t>(1, uint64_t(sectorsPerCluster) * bytesPerSector);
}

Result<std::unique_ptr<DirectoryLock>> Win32FileSystem::LockExclusive() {
  const FailureSite site{failures_, std::string(kLockName)};
  Result<std::wstring> native = Native(kLockName);
  if (!native.ok()) return native.status();
  HANDLE handle =
      CreateFileW(native->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
      return site.Failed(Status::kLocked, "lock", error,
                         "another run holds the lock of this directory");
    }
    return site.Failed(StatusOfSystemError(error), "lock", error);
  }
  return std::unique_ptr<DirectoryLock>(new Win32Lock(handle));
}

Result<std::unique_ptr<ReadFile>> OpenWin32Read(const std::wstring& longPath,
                                                std::shared_ptr<IoFailureLog> failures) {
  return OpenAt(longPath, {std::move(failures), PathForMessages(longPath)});
}

}  // namespace tilv2
