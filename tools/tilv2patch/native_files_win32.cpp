// The Windows side of native_files.h: UTF-8 paths made long UTF-16 paths for the Win32 layer.
#include <windows.h>

#include "native_files.h"
#include "win32/text_conversion.h"

namespace tilv2 {
namespace {

Result<std::wstring> LongPathOf(const std::string& utf8) {
  Result<std::wstring> wide = ToWide(utf8, CP_UTF8);
  if (!wide.ok()) return wide.status();
  return ToLongPath(*wide);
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

Status ReplaceNative(const std::string& from, const std::string& to) {
  Result<std::wstring> source = LongPathOf(from);
  Result<std::wstring> target = LongPathOf(to);
  if (!source.ok() || !target.ok()) return Status::kBadPath;
  return MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING)
             ? Status::kOk
             : Status::kIoError;
}

}  // namespace tilv2
