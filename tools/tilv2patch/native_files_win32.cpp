// The Windows side of native_files.h: UTF-8 paths made long UTF-16 paths for the Win32 layer.
#include <windows.h>

#include "engine/win32/text_conversion.h"
#include "native_files.h"

namespace tilv2 {
namespace {

// Turns the release tool's UTF-8 paths into long UTF-16 paths and hands them to the Win32 layer.
// Conversion takes two steps, the text first and then the long form, and a failure in either comes
// back as its status before a file is opened or moved. A constructor has no status to return, so
// the file system takes an empty root instead.
Result<std::wstring> LongPathOf(const std::string& utf8) {
  Result<std::wstring> wide = ToWide(utf8, CP_UTF8);
  if (!wide.ok()) return wide.status();
  return ToLongPath(*wide);
}

// The system's text for a Win32 error code, or its number where the system has none.
std::string SystemText(DWORD error) {
  std::string text = SystemErrorText(error);
  return text.empty() ? "error " + std::to_string(error) : text;
}

}  // namespace

// The long form of a UTF-8 path, or "" when it has none.
std::wstring LongPathOrEmpty(const std::string& utf8) {
  Result<std::wstring> longPath = LongPathOf(utf8);
  return longPath.ok() ? std::move(*longPath) : std::wstring();
}

NativeFileSystem::NativeFileSystem(const std::string& root)
    : Win32FileSystem(LongPathOrEmpty(root)) {}

Result<std::unique_ptr<ReadFile>> OpenNativeRead(const std::string& path,
                                                 std::shared_ptr<IoFailureLog> failures) {
  Result<std::wstring> longPath = LongPathOf(path);
  if (!longPath.ok()) return longPath.status();
  return OpenWin32Read(*longPath, std::move(failures));
}

Result<std::unique_ptr<WriteFile>> CreateNative(const std::string& path,
                                                std::shared_ptr<IoFailureLog> failures) {
  Result<std::wstring> longPath = LongPathOf(path);
  if (!longPath.ok()) return longPath.status();
  return CreateWin32(*longPath, std::move(failures));
}

std::optional<std::string> ResolveDirectory(const std::string& path) {
  NativeFileSystem directory(path);
  Result<EntryInfo> root = directory.Stat("");
  if (!root.ok() || root->kind != EntryKind::kDirectory) return std::nullopt;
  return path;
}

// The directory is opened for adding files, which checks its ACL (and a read-only medium)
// and creates nothing.
std::optional<IoFailure> ProbeWritable(const std::string& root, const std::string& relative) {
  Result<std::wstring> path = LongPathOf(relative.empty() ? root : root + "/" + relative);
  if (!path.ok()) return std::nullopt;
  HANDLE directory = CreateFileW(path->c_str(), FILE_ADD_FILE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (directory != INVALID_HANDLE_VALUE) {
    CloseHandle(directory);
    return std::nullopt;
  }
  const DWORD error = GetLastError();
  if (error != ERROR_ACCESS_DENIED && error != ERROR_WRITE_PROTECT) return std::nullopt;
  return IoFailure{Status::kIoError, "access",         relative.empty() ? "." : relative, {},
                   int(error),       SystemText(error)};
}

Status ReplaceNative(const std::string& from, const std::string& to) {
  Result<std::wstring> source = LongPathOf(from);
  Result<std::wstring> target = LongPathOf(to);
  // Both names are converted before the move, so a path that has no long form gives kBadPath and
  // leaves both files as they were.
  if (!source.ok() || !target.ok()) return Status::kBadPath;
  return MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING)
             ? Status::kOk
             : Status::kIoError;
}

}  // namespace tilv2
