// Tree scanning for the builder on Windows: FindFirstFileW over long paths, names sorted by
// their UTF-8 bytes as on POSIX, file mappings for file contents.
#include <windows.h>

#include <algorithm>

#include "../win32/text_conversion.h"
#include "tree_scan.h"

namespace tilv2 {
namespace {

// Must run before any other Windows call that could replace the thread's last error.
Status FromLastError() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
      return Status::kNotFound;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return Status::kOutOfMemory;
    default:
      return Status::kIoError;
  }
}

// The attributes come with the directory listing, so telling files, directories and links apart
// needs no further query per entry.
struct Entry {
  std::string name;  // UTF-8
  DWORD attributes = 0;
};

// Sorting happens after the conversion because UTF-16 order can differ: U+1F600 starts with the
// unit 0xD83D, below U+FF5E, but its UTF-8 form starts with 0xF0, above 0xEF.
Status ListDirectory(const std::wstring& directory, std::vector<Entry>& entries) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return FromLastError();
  Status status = Status::kOk;
  // FindFirstFileW has already delivered an entry, hence the test at the end. The `continue` for
  // "." and ".." jumps to that test, so the search still moves on.
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    Result<std::string> utf8 = ToUtf8(name);
    if (!utf8.ok()) {
      status = utf8.status();
      break;
    }
    entries.push_back({std::move(*utf8), found.dwFileAttributes});
  } while (FindNextFileW(search, &found));
  // FindNextFileW returns false both at the end and on an error; only the last error tells them
  // apart, and it must be read before FindClose. After a failed conversion the earlier status
  // stands.
  if (status == Status::kOk && GetLastError() != ERROR_NO_MORE_FILES) status = FromLastError();
  FindClose(search);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return status;
}

// `root` is already in wide, long form, while `relative` stays UTF-8 with '/', the form stored in
// the snapshot and shown to `skip`; each level converts it anew for the Windows calls.
Status ScanDirectory(const std::wstring& root, const std::string& relative, ScannedTree& tree,
                     std::string& problem, const ScanSkip& skip) {
  std::wstring directory = root;
  if (!relative.empty()) {
    Result<std::wstring> wide = ToWide(relative, CP_UTF8);
    if (!wide.ok()) return wide.status();
    std::replace(wide->begin(), wide->end(), L'/', L'\\');
    directory += L"\\" + *wide;
  }
  std::vector<Entry> entries;
  if (Status s = ListDirectory(directory, entries); s != Status::kOk) {
    problem = relative.empty() ? "the tree's root" : relative;
    return s;
  }
  for (const Entry& entry : entries) {
    const std::string path = relative.empty() ? entry.name : relative + "/" + entry.name;
    // Asked before the link check, so a link that is left out does not fail the scan.
    if (skip && skip(path, (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) continue;
    // Must come before the directory test: a junction or directory link carries both attributes,
    // and following it could leave the tree or loop.
    if (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      problem = path + " (a link, not a regular file or directory)";
      return Status::kUnsupported;
    }
    if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
      tree.snapshot.directories.push_back(path);
      if (Status s = ScanDirectory(root, path, tree, problem, skip); s != Status::kOk) return s;
      continue;
    }
    Result<std::wstring> wide = ToWide(path, CP_UTF8);
    if (!wide.ok()) return wide.status();
    std::replace(wide->begin(), wide->end(), L'/', L'\\');
    Result<std::unique_ptr<MappedFile>> mapped = MappedFile::OpenWide(root + L"\\" + *wide);
    if (!mapped.ok()) {
      problem = path;
      return mapped.status();
    }
    // The bytes stay valid only while the mapping is held in `mappings`.
    tree.snapshot.files.push_back({path, (*mapped)->Bytes()});
    tree.mappings.push_back(std::move(*mapped));
  }
  return Status::kOk;
}

}  // namespace

Result<std::unique_ptr<MappedFile>> MappedFile::Open(const std::string& path) {
  Result<std::wstring> wide = ToWide(path, CP_UTF8);
  if (!wide.ok()) return wide.status();
  Result<std::wstring> longPath = ToLongPath(*wide);
  if (!longPath.ok()) return longPath.status();
  return OpenWide(*longPath);
}

Result<std::unique_ptr<MappedFile>> MappedFile::OpenWide(const std::wstring& longPath) {
  // Sharing for reading only makes the open fail while another handle has the file open for
  // writing.
  HANDLE file = CreateFileW(longPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FromLastError();
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) {
    CloseHandle(file);
    return Status::kIoError;
  }
  // CreateFileMappingW fails for an empty file, so none is made and the null pointer tells the
  // destructor that there is no view to release.
  if (size.QuadPart == 0) {
    CloseHandle(file);
    return std::unique_ptr<MappedFile>(new MappedFile(nullptr, 0));
  }
  // A maximum size of 0, 0 means the file's current size; the mapping object keeps the file open
  // by itself, so the handle can be closed at once.
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  CloseHandle(file);
  if (!mapping) return Status::kOutOfMemory;
  void* data = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  CloseHandle(mapping);  // the view keeps the mapping alive
  if (!data) return Status::kOutOfMemory;
  return std::unique_ptr<MappedFile>(
      new MappedFile(static_cast<const uint8_t*>(data), size_t(size.QuadPart)));
}

MappedFile::~MappedFile() {
  if (data_) UnmapViewOfFile(data_);
}

Result<ScannedTree> ScanTree(const std::string& root, std::string& problem, const ScanSkip& skip) {
  Result<std::wstring> wide = ToWide(root, CP_UTF8);
  // A failed conversion is carried over as the status of `longRoot`, so the one check below covers
  // both steps.
  Result<std::wstring> longRoot = wide.ok() ? ToLongPath(*wide) : wide.status();
  if (!longRoot.ok()) {
    problem = root;
    return longRoot.status();
  }
  ScannedTree tree;
  // On a failure the partly filled `tree` is destroyed here, which unmaps the files opened so far.
  if (Status s = ScanDirectory(*longRoot, "", tree, problem, skip); s != Status::kOk) return s;
  return tree;
}

}  // namespace tilv2
