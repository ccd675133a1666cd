// Unpacks the patch library from the updater's resources into a temporary file, loads it by its
// full path, calls its entry point and removes it again.
#include "patch/patch_loader.h"

#include <cstdint>
#include <cstring>

#include "core/run_log.h"
#include "interface/library_resource.h"
#include "interface/little_endian.h"
#include "interface/path_limits.h"

namespace {

constexpr DWORD kPathBufferBytes = kPathBytes;
constexpr char kSwitchAndQuote[] = "/z \"";
constexpr char kQuoteAndBlank[] = "\" ";
constexpr std::size_t kLengthWordBytes = 4;

// Assembles /z "<module path>" <arguments> into the line; false when it would not fit, in which
// case the line is not to be used.
bool BuildCommandLine(HMODULE module, const char* arguments, char (&line)[kPatchCommandLineBytes]) {
  char path[kPathBufferBytes];
  DWORD pathLength = GetModuleFileNameA(module, path, kPathBufferBytes);
  // 0 is a failure (the path is then empty); a cut name may come back unterminated.
  if (pathLength >= kPathBufferBytes) pathLength = kPathBufferBytes - 1;
  path[pathLength] = '\0';

  const std::size_t fixedLength =
      sizeof kSwitchAndQuote - 1 + pathLength + sizeof kQuoteAndBlank - 1;
  const std::size_t room = sizeof line - 1 - fixedLength;  // fixedLength <= 265 < 519
  const std::size_t argumentsLength = strnlen(arguments, room + 1);
  if (argumentsLength > room) return false;

  char* end = line;
  const auto append = [&end](const char* text, std::size_t length) {
    std::memcpy(end, text, length);
    end += length;
  };
  append(kSwitchAndQuote, sizeof kSwitchAndQuote - 1);
  append(path, pathLength);
  append(kQuoteAndBlank, sizeof kQuoteAndBlank - 1);
  append(arguments, argumentsLength);
  *end = '\0';
  return true;
}

// A drive path (X:\...) or a UNC path (\\server\...): never searched for along any path list.
bool IsFullPath(const char* path) {
  const bool drive = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && path[2] == '\\';
  const bool unc = path[0] == '\\' && path[1] == '\\';
  return drive || unc;
}

// Makes the empty pdl….tmp file in the user's temporary directory and puts its full path in
// name. False when there is no temporary directory or no file could be made there, and also
// when the name is not a full path (the file made is then deleted again). There is deliberately
// no fallback to the current directory: a library written and loaded from there could be one
// that someone else put in its place, and the system's search rules for a relative name could
// load another file of that name. Without a temporary path the library is not loaded at all.
bool MakeTemporaryName(char (&name)[kPathBufferBytes]) {
  // The directory, then the name that GetTempFileNameA created there, in one buffer.
  name[0] = '\0';
  const DWORD directoryLength = GetTempPathA(kPathBufferBytes, name);
  if (directoryLength == 0 || directoryLength >= kPathBufferBytes) return false;
  if (GetTempFileNameA(name, "pdl", 0, name) == 0) return false;
  if (!IsFullPath(name)) {
    DeleteFileA(name);
    return false;
  }
  return true;
}

// The library resource of the module: its length word checked against the resource's size.
struct LibraryResource {
  HGLOBAL handle = nullptr;             // to free once the written file has been checked
  const unsigned char* data = nullptr;  // null when the module has no usable resource
  std::uint32_t length = 0;
  bool lengthFits = false;  // the length word claims no more than the resource holds
};

LibraryResource FindLibraryResource(HMODULE module) {
  LibraryResource library;
  HRSRC info = FindResourceA(module, MAKEINTRESOURCEA(kPatchLibraryName),
                             MAKEINTRESOURCEA(kPatchLibraryType));
  library.handle = info != nullptr ? LoadResource(module, info) : nullptr;
  const auto* data = library.handle != nullptr
                         ? static_cast<const unsigned char*>(LockResource(library.handle))
                         : nullptr;
  if (data == nullptr) return library;
  const DWORD resourceSize = SizeofResource(module, info);
  library.lengthFits =
      resourceSize >= kLengthWordBytes && LoadLe32(data) <= resourceSize - kLengthWordBytes;
  library.length = library.lengthFits ? LoadLe32(data) : 0;
  library.data = data + kLengthWordBytes;
  return library;
}

// Writes the whole library into the temporary file. A length word that claims more than the
// resource holds is not believed: nothing is written, and the write counts as failed.
bool WriteLibrary(const char* tempName, const LibraryResource& library) {
  HANDLE file = CreateFileA(tempName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool complete = library.lengthFits &&
                        WriteFile(file, library.data, library.length, &written, nullptr) &&
                        written == library.length;
  CloseHandle(file);
  return complete;
}

// Loads the written file when it still holds exactly the library; null otherwise.
//
// From the check until the library is loaded the file is open with read sharing only: no one
// can open it for writing, delete it or rename it. (The write handle cannot be the one kept
// open: the system loader shares a file only for reading and deleting, so LoadLibraryA fails
// while a handle with write access is open.) Reading the file back proves that what is loaded
// is what was written; a file replaced between closing and reopening fails the check.
HMODULE LoadWrittenLibrary(const char* tempName, const LibraryResource& library) {
  HANDLE lock = CreateFileA(tempName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  const bool intact =
      lock != INVALID_HANDLE_VALUE && FileHoldsExactly(lock, library.data, library.length);
  HMODULE loaded = intact ? LoadLibraryA(tempName) : nullptr;
  if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
  return loaded;
}

// Deletes the temporary file and reports the failure to load.
int FailAndDelete(const char* tempName) {
  DeleteFileA(tempName);
  return kPatchLoadFailed;
}

}  // namespace

bool FileHoldsExactly(HANDLE file, const unsigned char* expected, std::uint32_t length) {
  unsigned char chunk[4096];
  std::uint32_t compared = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) return false;
    if (got == 0) return compared == length;
    if (got > length - compared) return false;
    if (std::memcmp(chunk, expected + compared, got) != 0) return false;
    compared += got;
  }
}

int ApplyPatch(const char* arguments, PatchCallbackFunction callback, int flag) {
  return ApplyPatchFrom(GetModuleHandleA(nullptr), arguments, callback, flag);
}

int ApplyPatchFrom(HMODULE module, const char* arguments, PatchCallbackFunction callback,
                   int flag) {
  char commandLine[kPatchCommandLineBytes];
  if (!BuildCommandLine(module, arguments, commandLine)) {
    RunLog("patch: the library's command line would pass %d bytes", kPatchCommandLineBytes);
    return kPatchLoadFailed;
  }
  char tempName[kPathBufferBytes];
  if (!MakeTemporaryName(tempName)) {
    RunLog("patch: no temporary file for the library in the temporary folder (system error %lu)",
           GetLastError());
    return kPatchLoadFailed;
  }

  const LibraryResource library = FindLibraryResource(module);
  if (library.data == nullptr) {
    RunLog("patch: the updater carries no patch library");
    return kPatchLoadFailed;  // the empty temporary file stays
  }
  const bool written = WriteLibrary(tempName, library);
  if (!written)
    RunLog("patch: the library cannot be written to %s (system error %lu)", tempName,
           GetLastError());
  HMODULE loaded = written ? LoadWrittenLibrary(tempName, library) : nullptr;
  if (written && loaded == nullptr) {
    RunLog("patch: the library written to %s cannot be loaded (system error %lu)", tempName,
           GetLastError());
  }
  FreeResource(library.handle);
  if (loaded == nullptr) return FailAndDelete(tempName);

  const FARPROC export1 = GetProcAddress(loaded, MAKEINTRESOURCEA(kPatchApplyOrdinal));
  if (export1 == nullptr) {
    RunLog("patch: the library has no entry point");
    FreeLibrary(loaded);
    return FailAndDelete(tempName);
  }
  // FARPROC is the generic export type; the export's real type is fixed by the interface.
  const auto entry = reinterpret_cast<PatchApply32Function>(reinterpret_cast<void (*)()>(export1));
  const int result = entry(commandLine, callback, flag);

  // A loaded library's file cannot be deleted: unload first.
  FreeLibrary(loaded);
  DeleteFileA(tempName);
  return result;
}
