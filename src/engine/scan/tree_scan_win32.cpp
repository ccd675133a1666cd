// Tree scanning for the builder on Windows: directories listed with FindFirstFileW over long
// paths for the walk of tree_walk.h, and a reader that reads a small file into memory or maps a
// large one only while the builder holds it.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "engine/scan/tree_scan.h"
#include "engine/scan/tree_walk.h"
#include "engine/win32/text_conversion.h"

namespace tilv2 {
namespace {

// "CreateFileW: The system cannot find the file specified. (error 2)"
std::string SystemError(const char* call, DWORD error) {
  // A code the system has no text for still gives a readable line: "CreateFileW: (error 2)", with
  // no doubled space.
  const std::string text = SystemErrorText(error);
  return std::string(call) + ": " + (text.empty() ? "" : text + " ") + "(error " +
         std::to_string(error) + ")";
}

// The "\\?\" form of `relative` below the long root.
Result<std::wstring> Below(const std::wstring& root, const std::string& relative) {
  // The walk asks for the root with an empty path; joining it would leave a trailing backslash on
  // the name.
  if (relative.empty()) return root;
  Result<std::wstring> wide = ToWide(relative, CP_UTF8);
  if (!wide.ok()) return wide.status();
  // Windows takes a "\\?\" path as it stands and does not turn "/" into a separator, so it must be
  // done here: "a/b" below "\\?\C:\t" becomes "\\?\C:\t\a\b".
  std::replace(wide->begin(), wide->end(), L'/', L'\\');
  return root + L"\\" + *wide;
}

// Owns one kernel handle and closes it on each way out of the scope. Copying is deleted because
// two owners would close the same handle twice.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    // Both failure values are passed over: CreateFileW reports failure as INVALID_HANDLE_VALUE,
    // CreateFileMappingW as null.
    if (handle_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

class Win32TreeReader final : public TreeReader {
 public:
  Win32TreeReader(std::wstring longRoot, std::string shownRoot)
      : root_(std::move(longRoot)), shownRoot_(std::move(shownRoot)) {}

  std::string Where(const std::string& path) const override { return shownRoot_ + "/" + path; }

  // Returns the bytes together with the shared pointer that keeps them alive, a heap buffer or a
  // mapped view, so the caller may use them after the handles opened here are closed. On failure
  // `reason` is set as well as the status.
  Result<ContentView> Load(const std::string& path, uint64_t size,
                           std::string& reason) const override {
    Result<std::wstring> name = Below(root_, path);
    if (!name.ok()) {
      reason = "the name is not valid UTF-8";
      return name.status();
    }
    // Sharing only reads means the open fails while another process has the file open for writing,
    // and no one can start to write to it while this handle lives. The reparse flag opens a link
    // itself, so a file replaced by a link since the walk is not followed.
    Handle file(CreateFileW(name->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
      // The error code is taken before any string is built, since later calls may overwrite the
      // thread's last error.
      const DWORD error = GetLastError();
      reason = SystemError("CreateFileW", error);
      return StatusOfSystemError(error);
    }
    LARGE_INTEGER actual;
    if (!GetFileSizeEx(file.get(), &actual)) {
      const DWORD error = GetLastError();
      reason = SystemError("GetFileSizeEx", error);
      return StatusOfSystemError(error);
    }
    // `size` comes from the listing made during the walk. A file that has grown or shrunk since is
    // refused here, and the code below relies on the two being equal.
    if (uint64_t(actual.QuadPart) != size) {
      reason = "it changed while the patch was built (" + std::to_string(size) + " bytes, now " +
               std::to_string(actual.QuadPart) + " bytes)";
      return Status::kIoError;
    }
    // Windows refuses to map a file of zero length, so an empty one must return before that.
    if (size == 0) return ContentView{};
    // The cast keeps the whole size only while kReadIntoMemoryBytes fits in 32 bits.
    if (size <= kReadIntoMemoryBytes) return ReadWhole(file.get(), DWORD(size), reason);
    Handle mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping.get()) {
      const DWORD error = GetLastError();
      reason = SystemError("CreateFileMappingW", error);
      return StatusOfSystemError(error);
    }
    void* data = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
    if (!data) {  // the view keeps the mapping alive once made
      const DWORD error = GetLastError();
      reason = SystemError("MapViewOfFile", error);
      return Status::kOutOfMemory;
    }
    // The deleter unmaps the view when the last holder lets go. The file and mapping handles close
    // as this method returns, which leaves the view valid.
    std::shared_ptr<const void> view(data, [](const void* at) { UnmapViewOfFile(at); });
    return ContentView{ByteView(static_cast<const uint8_t*>(data), size_t(size)), std::move(view)};
  }

 private:
  static Result<ContentView> ReadWhole(HANDLE file, DWORD size, std::string& reason) {
    // The bytes start uninitialised; this holds because the loop below returns a view only after
    // it has filled all of them.
    std::shared_ptr<uint8_t[]> buffer = std::make_shared_for_overwrite<uint8_t[]>(size);
    for (DWORD done = 0; done < size;) {
      DWORD got = 0;
      if (!::ReadFile(file, buffer.get() + done, size - done, &got, nullptr)) {
        const DWORD error = GetLastError();
        reason = SystemError("ReadFile", error);
        return StatusOfSystemError(error);
      }
      // A successful read of zero bytes means the end of the file; without this check the loop
      // would never end on a file that is too short.
      if (got == 0) {
        reason = "it changed while the patch was built (shorter than " + std::to_string(size) +
                 " bytes)";
        return Status::kIoError;
      }
      done += got;
    }
    // The view is taken before `buffer` is moved from, after which get() would give null. The move
    // hands over ownership and leaves the bytes where they are.
    const ByteView bytes(buffer.get(), size);
    return ContentView{bytes, std::move(buffer)};
  }

  std::wstring root_;
  std::string shownRoot_;  // as the user named it, for messages
};

Status ListDirectoryAt(const std::wstring& directory, std::vector<ListedEntry>& entries,
                       std::string& reason) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    reason = SystemError("FindFirstFileW", error);
    return StatusOfSystemError(error);
  }
  Status status = Status::kOk;
  // FindFirstFileW has already filled `found` with the first entry, so the body runs before the
  // first FindNextFileW. A `continue` still goes through the loop's condition and so moves on.
  do {
    // This only points into `found`, which the next FindNextFileW overwrites; the entry therefore
    // stores its own UTF-8 copy.
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    Result<std::string> utf8 = ToUtf8(name);
    if (!utf8.ok()) {
      reason = "a name in it is not valid UTF-16";
      status = utf8.status();
      break;
    }
    // A reparse point (a symbolic link, a junction) is refused whether it names a file or a
    // directory; a skipped one is left out as the directory it would be.
    entries.push_back({.name = std::move(*utf8),
                       .directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                       .link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
                       .size = uint64_t(found.nFileSizeHigh) << 32 | found.nFileSizeLow});
  } while (FindNextFileW(search, &found));
  // The last error counts only when FindNextFileW ended the loop. After the `break` the status is
  // already set and must not be replaced.
  if (status == Status::kOk && GetLastError() != ERROR_NO_MORE_FILES) {
    const DWORD error = GetLastError();
    reason = SystemError("FindNextFileW", error);
    status = StatusOfSystemError(error);
  }
  FindClose(search);
  return status;
}

}  // namespace

Result<ScannedTree> ScanTree(const std::string& root, std::string& problem, const ScanSkip& skip) {
  Result<std::wstring> wide = ToWide(root, CP_UTF8);
  Result<std::wstring> longRoot = wide.ok() ? ToLongPath(*wide) : wide.status();
  if (!longRoot.ok()) {
    problem = root;
    return longRoot.status();
  }
  // `longRoot` is captured by reference, which is enough because WalkTree calls this only while it
  // runs. The reader is handed on to the files of the tree and so holds its own copies of both
  // roots.
  const auto list = [&longRoot](const std::string& relative, std::vector<ListedEntry>& entries,
                                std::string& reason) {
    Result<std::wstring> directory = Below(*longRoot, relative);
    if (!directory.ok()) {
      reason = "the name is not valid UTF-8";
      return directory.status();
    }
    return ListDirectoryAt(*directory, entries, reason);
  };
  return WalkTree(root, list, std::make_shared<const Win32TreeReader>(*longRoot, root), problem,
                  skip);
}

}  // namespace tilv2
