// Win32 implementation of the file layer.
#include "win32_file_system.h"

#include <windows.h>

#include <algorithm>

#include "../relative_path.h"
#include "../write_buffer.h"
#include "text_conversion.h"

namespace tilv2 {
namespace {

Status FromError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return Status::kNotFound;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
    case ERROR_DIR_NOT_EMPTY:
      return Status::kAlreadyExists;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return Status::kNoSpace;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return Status::kLocked;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return Status::kOutOfMemory;
    default:
      return Status::kIoError;
  }
}

Status FromLastError() { return FromError(GetLastError()); }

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
  Win32ReadFile(HANDLE handle, uint64_t size) : handle_(handle), size_(size) {}
  ~Win32ReadFile() override { CloseHandle(handle_); }
  uint64_t Size() const override { return size_; }
  Status ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    if (offset > size_ || out.size() > size_ - offset) return Status::kIoError;
    if (offset != position_) {
      LARGE_INTEGER at;
      at.QuadPart = LONGLONG(offset);
      if (!SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN)) {
        position_ = kUnknown;
        return Status::kIoError;
      }
      position_ = offset;
    }
    size_t done = 0;
    while (done < out.size()) {
      const DWORD want = DWORD(std::min<size_t>(out.size() - done, 1u << 30));
      DWORD got = 0;
      if (!::ReadFile(handle_, out.data() + done, want, &got, nullptr) || got == 0) {
        position_ = kUnknown;
        return Status::kIoError;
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
};

// Writes go through a WriteBuffer: one WriteFile call per block. Flush and Close write out
// what is held first; destruction without Close writes it out too, as far as it can.
class Win32WriteFile final : public WriteFile {
 public:
  explicit Win32WriteFile(HANDLE handle) : handle_(handle) {}
  ~Win32WriteFile() override {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    buffer_.Drain();
    CloseHandle(handle_);
  }
  Status Write(std::span<const uint8_t> data) override {
    if (handle_ == INVALID_HANDLE_VALUE) return Status::kIoError;
    return buffer_.Append(data);
  }
  Status Flush() override {
    if (handle_ == INVALID_HANDLE_VALUE) return Status::kIoError;
    if (Status s = buffer_.Drain(); s != Status::kOk) return s;
    return FlushFileBuffers(handle_) ? Status::kOk : FromLastError();
  }
  Status Close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return Status::kIoError;
    const Status drained = buffer_.Drain();
    const BOOL closed = CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    if (drained != Status::kOk) return drained;
    return closed ? Status::kOk : Status::kIoError;
  }

 private:
  // Writes all of `data` through to the file.
  Status WriteOut(std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
      const DWORD want = DWORD(std::min<size_t>(data.size() - done, 1u << 30));
      DWORD put = 0;
      if (!::WriteFile(handle_, data.data() + done, want, &put, nullptr)) return FromLastError();
      if (put == 0) return Status::kNoSpace;  // a short write: the volume is full
      done += put;
    }
    return Status::kOk;
  }

  HANDLE handle_;
  WriteBuffer buffer_{[this](std::span<const uint8_t> data) { return WriteOut(data); }};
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

Result<std::unique_ptr<ReadFile>> OpenAt(const std::wstring& path) {
  // Mostly read front to back (hashes, payloads, a delta's old content): a read-ahead hint.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return FromLastError();
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle, &size)) {
    CloseHandle(handle);
    return Status::kIoError;
  }
  return std::unique_ptr<ReadFile>(new Win32ReadFile(handle, uint64_t(size.QuadPart)));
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
  Result<std::wstring> native = Native(path);
  if (!native.ok()) return native.status();
  // A drive root ("\\?\C:") needs its backslash to be looked at.
  const std::wstring query = native->size() == 6 ? *native + L"\\" : *native;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(query.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return EntryInfo{};
    return FromLastError();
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
  Result<std::wstring> native = Native(path);
  if (!native.ok()) return native.status();
  return OpenAt(*native);
}

Result<std::unique_ptr<WriteFile>> Win32FileSystem::Create(std::string_view path) {
  Result<std::wstring> native = Native(path);
  if (!native.ok()) return native.status();
  return CreateWin32(*native);
}

Result<std::unique_ptr<WriteFile>> CreateWin32(const std::wstring& longPath) {
  HANDLE handle = CreateFileW(longPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED &&
      ClearReadOnly(longPath)) {
    handle = CreateFileW(longPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) return FromLastError();
  return std::unique_ptr<WriteFile>(new Win32WriteFile(handle));
}

Status Win32FileSystem::Rename(std::string_view from, std::string_view to) {
  Result<std::wstring> source = Native(from), target = Native(to);
  if (!source.ok() || !target.ok()) return Status::kBadPath;
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (MoveFileExW(source->c_str(), target->c_str(), kFlags)) return Status::kOk;
  DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED && ClearReadOnly(*target)) {
    if (MoveFileExW(source->c_str(), target->c_str(), kFlags)) return Status::kOk;
    error = GetLastError();
  }
  // A target that another program holds open is refused as access denied, the same as one
  // that may not be written at all; it is told apart so that the failure names the cause.
  if (error == ERROR_ACCESS_DENIED && IsHeldOpen(*target)) return Status::kLocked;
  return FromError(error);
}

Status Win32FileSystem::RemoveFile(std::string_view path) {
  Result<std::wstring> native = Native(path);
  if (!native.ok()) return native.status();
  if (DeleteFileW(native->c_str())) return Status::kOk;
  if (GetLastError() == ERROR_ACCESS_DENIED && ClearReadOnly(*native) &&
      DeleteFileW(native->c_str())) {
    return Status::kOk;
  }
  return FromLastError();
}

Status Win32FileSystem::MakeDirectory(std::string_view path) {
  Result<std::wstring> native = Native(path);
  if (!native.ok()) return native.status();
  return CreateDirectoryW(native->c_str(), nullptr) ? Status::kOk : FromLastError();
}

Status Win32FileSystem::RemoveEmptyDirectory(std::string_view path) {
  Result<std::wstring> native = Native(path);
  if (!native.ok()) return native.status();
  return RemoveDirectoryW(native->c_str()) ? Status::kOk : FromLastError();
}

Result<uint64_t> Win32FileSystem::FreeSpace() {
  ULARGE_INTEGER available;
  const std::wstring root = root_ + L"\\";
  if (!GetDiskFreeSpaceExW(root.c_str(), &available, nullptr, nullptr)) return FromLastError();
  return uint64_t(available.QuadPart);
}

Result<uint64_t> Win32FileSystem::AllocationUnit() {
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
  const std::wstring root = root_ + L"\\";
  if (!GetDiskFreeSpaceW(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                         &clusters)) {
    return FromLastError();
  }
  return std::max<uint64_t>(1, uint64_t(sectorsPerCluster) * bytesPerSector);
}

Result<std::unique_ptr<DirectoryLock>> Win32FileSystem::LockExclusive() {
  Result<std::wstring> native = Native(kLockName);
  if (!native.ok()) return native.status();
  HANDLE handle =
      CreateFileW(native->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_SHARING_VIOLATION ? Status::kLocked : FromLastError();
  }
  return std::unique_ptr<DirectoryLock>(new Win32Lock(handle));
}

Result<std::unique_ptr<ReadFile>> OpenWin32Read(const std::wstring& longPath) {
  return OpenAt(longPath);
}

}  // namespace tilv2
