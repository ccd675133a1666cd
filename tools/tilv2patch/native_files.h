// The release tool's files and directories, named by UTF-8 paths as its command line gives
// them: the engine's POSIX file layer natively, its Win32 layer in the Windows build.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#ifdef _WIN32
#include "engine/win32/win32_file_system.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "engine/posix/posix_file_system.h"
#endif

namespace tilv2 {

// A std::filesystem path from UTF-8 text, and back: the same on every platform, where a plain
// std::string would be read in the ANSI code page on Windows.
inline std::filesystem::path NativePath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The directory the user names, resolved once (links and all, on POSIX); nothing when it is
// not a directory.
std::optional<std::string> ResolveDirectory(const std::string& path);

// Renames `from` to `to`, replacing a file already named `to` (the finished output over an
// earlier one); kIoError when that fails. Neither file may be open on Windows.
Status ReplaceNative(const std::string& from, const std::string& to);

// Whether this process may add files to the directory `relative` below `root` ("" for root
// itself), asked of the system without changing anything: the failure (operation "access", the
// relative path or ".", the system's reason) when it may not; nothing when it may, when nothing
// is there, or when the system cannot tell.
std::optional<IoFailure> ProbeWritable(const std::string& root, const std::string& relative);

#ifdef _WIN32
// A directory tree named by a UTF-8 path, through the Win32 layer's long paths. When the path
// cannot be converted the root is empty: callers make sure first that it names a directory
// (ResolveDirectory, or the scan of the tree).
class NativeFileSystem final : public Win32FileSystem {
 public:
  explicit NativeFileSystem(const std::string& root);
};

// Files named by a UTF-8 path (the patch file, an output file). Their failures are recorded
// in `failures` when it is given.
Result<std::unique_ptr<ReadFile>> OpenNativeRead(const std::string& path,
                                                 std::shared_ptr<IoFailureLog> failures = {});
Result<std::unique_ptr<WriteFile>> CreateNative(const std::string& path,
                                                std::shared_ptr<IoFailureLog> failures = {});
#else
using NativeFileSystem = PosixFileSystem;

inline std::optional<std::string> ResolveDirectory(const std::string& path) {
  char resolved[PATH_MAX];
  struct stat info;
  if (!::realpath(path.c_str(), resolved) || ::stat(resolved, &info) != 0 ||
      !S_ISDIR(info.st_mode)) {
    return std::nullopt;
  }
  return std::string(resolved);
}

inline std::optional<IoFailure> ProbeWritable(const std::string& root,
                                              const std::string& relative) {
  const std::string path = relative.empty() ? root : root + "/" + relative;
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return std::nullopt;
  const int error = errno;
  // Only the answers that say no; any other (a missing path, a link loop) tells nothing here.
  if (error != EACCES && error != EPERM && error != EROFS) return std::nullopt;
  return IoFailure{Status::kIoError,    "access", relative.empty() ? "." : relative, {}, error,
                   std::strerror(error)};
}

inline Status ReplaceNative(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? Status::kOk : Status::kIoError;
}
#endif

}  // namespace tilv2
