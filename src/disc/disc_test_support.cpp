// Shared pieces of the disc restore's Windows tests.
#include "disc/disc_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "interface/path_limits.h"

namespace {

// One list for the whole process: it keeps growing across tests until ClearProgress empties it,
// and RecordedProgress hands out a reference to it, not a snapshot.
std::vector<int> gProgress;

// Removes a directory tree; read-only files included.
void RemoveTree(const std::string& directory) {
  WIN32_FIND_DATAA entry;
  // The wildcard is appended directly, so directory must already end with a backslash; the
  // recursive call below adds one for that reason.
  HANDLE search = FindFirstFileA((directory + "*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = entry.cFileName;
      // Following these two entries would recurse into the same directory or climb to its parent.
      if (name == "." || name == "..") continue;
      const std::string path = directory + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(path + "\\");
      } else {
        // DeleteFileA refuses a read-only file, so the attribute is cleared first.
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(path.c_str());
      }
    } while (FindNextFileA(search, &entry));
    // The search handle is closed before RemoveDirectoryA, since an open one can keep the
    // directory from going away.
    FindClose(search);
  }
  RemoveDirectoryA(directory.c_str());
}

}  // namespace

void RecordProgress(int percent) { gProgress.push_back(percent); }

const std::vector<int>& RecordedProgress() { return gProgress; }
void ClearProgress() { gProgress.clear(); }

// The process id separates concurrent runs and the static serial separates instances within one
// run. A name that is already taken just moves on to the next serial; any other error aborts,
// because retrying it could loop forever. path_ keeps its trailing backslash, so file names can be
// appended directly.
ScratchDirectory::ScratchDirectory() {
  char base[kPathBytes];
  GetTempPathA(sizeof base, base);
  static unsigned serial = 0;
  for (;;) {
    char name[64];
    std::snprintf(name, sizeof name, "tilv2disc-%lu-%u\\", GetCurrentProcessId(), ++serial);
    path_ = std::string(base) + name;
    if (CreateDirectoryA(path_.c_str(), nullptr)) break;
    if (GetLastError() != ERROR_ALREADY_EXISTS) std::abort();
  }
}

ScratchDirectory::~ScratchDirectory() { RemoveTree(path_); }

bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A file that cannot be opened gives nullopt, while an empty one gives an empty string.
std::optional<std::string> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool MakeSparseFile(const std::string& path, std::uint64_t size,
                    const std::vector<std::uint64_t>& offsets, const std::string& marker) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool made = true;
  for (const std::uint64_t offset : offsets) {
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(offset);
    DWORD written = 0;
    // After the first failure, made short-circuits the remaining seeks and writes, yet control
    // still reaches CloseHandle.
    made = made && SetFilePointerEx(file, position, nullptr, FILE_BEGIN) &&
           WriteFile(file, marker.data(), static_cast<DWORD>(marker.size()), &written, nullptr) &&
           written == marker.size();
  }
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  // SetEndOfFile acts at the current file pointer, hence the seek. It can also shorten: with size
  // 100, a 4-byte marker at offset 98 keeps 2 bytes.
  made = made && SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  CloseHandle(file);
  return made;
}

::testing::AssertionResult HoldsBytes(const std::string& path, const std::string& expected) {
  const std::optional<std::string> actual = ReadBytes(path);
  if (!actual) return ::testing::AssertionFailure() << path << " cannot be read";
  if (*actual == expected) return ::testing::AssertionSuccess();
  std::size_t first = 0;
  // If one content is a prefix of the other, the loop stops at the shorter length: "abc" against
  // "abcd" reports 3.
  while (first < actual->size() && first < expected.size() && (*actual)[first] == expected[first]) {
    ++first;
  }
  return ::testing::AssertionFailure()
         << path << " holds " << actual->size() << " bytes, " << expected.size()
         << " expected; first difference at " << first;
}

bool SameContent(const std::string& left, const std::string& right) {
  std::ifstream a(left, std::ios::binary);
  std::ifstream b(right, std::ios::binary);
  if (!a || !b) return false;
  // Comparing 1 MiB at a time keeps large files out of memory.
  const std::size_t chunk = 1 << 20;
  std::unique_ptr<char[]> bufferA(new char[chunk]);
  std::unique_ptr<char[]> bufferB(new char[chunk]);
  for (;;) {
    a.read(bufferA.get(), chunk);
    b.read(bufferB.get(), chunk);
    if (a.gcount() != b.gcount()) return false;
    if (std::char_traits<char>::compare(bufferA.get(), bufferB.get(),
                                        static_cast<std::size_t>(a.gcount())) != 0) {
      return false;
    }
    // A short read sets eof and ends the loop; a file of exactly 1 MiB needs a second read, which
    // returns 0 bytes. Requiring eof on both streams keeps a read error from passing as equality.
    if (a.gcount() == 0 || !a || !b) return a.eof() && b.eof();
  }
}

// Without the environment variable, fixtures are looked up in the current directory.
std::string FixturePath(const std::string& name) {
  const char* directory = std::getenv("TILV2_DISC_FIXTURES");
  return std::string(directory != nullptr ? directory : ".") + "\\" + name;
}
