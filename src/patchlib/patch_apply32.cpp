// The library's entry point: PatchApply32, export ordinal 1 (interface/patch_library_abi.h).
// It reads the command line, finds the patch data through the trailer of the updater file
// and applies it to the install directory with the engine over the Win32 file layer.
#include <windows.h>

#include <new>

#include "callback_observer.h"
#include "command_line.h"
#include "engine/apply/patch_apply.h"
#include "engine/format/trailer.h"
#include "engine/win32/text_conversion.h"
#include "engine/win32/win32_file_system.h"
#include "interface/patch_library_abi.h"

namespace tilv2 {
namespace {

Status Run(const char* commandLine, CallbackObserver& observer) {
  if (!observer.OnStart()) return Status::kStopped;
  Result<PatchCommandLine> parsed = ParseCommandLine(commandLine);
  if (!parsed.ok()) {
    observer.OnFatal(parsed.status(), "malformed command line");
    return parsed.status();
  }
  Result<std::wstring> updater = ToWide(parsed->updaterFile, CP_ACP);
  Result<std::wstring> directory = ToWide(parsed->installDirectory, CP_OEMCP);
  if (updater.ok()) updater = ToLongPath(*updater);
  if (directory.ok()) directory = ToLongPath(*directory);
  if (!updater.ok() || !directory.ok()) {
    observer.OnFatal(Status::kBadCommandLine, "unusable path");
    return Status::kBadCommandLine;
  }
  Result<std::unique_ptr<ReadFile>> file = OpenWin32Read(*updater);
  if (!file.ok()) {
    observer.OnFatal(file.status(), "cannot open the updater file");
    return file.status();
  }
  Result<TrailerInfo> trailer = FindPatchData(**file);
  if (!trailer.ok()) {
    observer.OnFatal(trailer.status(), "no valid patch data");
    return trailer.status();
  }
  ReadFileSlice data(**file, trailer->dataOffset, trailer->dataLength);
  Win32FileSystem install(*directory);
  Result<EntryInfo> root = install.Stat("");
  if (!root.ok() || root->kind != EntryKind::kDirectory) {
    observer.OnFatal(Status::kNotFound, "the install directory does not exist");
    return Status::kNotFound;
  }
  ApplyOptions options;
  options.commitLast = {PATCH_COMMITTED_LAST_PATH};
  ApplyReport report;
  return ApplyPatchData(data, install, observer, report, options);
}

}  // namespace
}  // namespace tilv2

extern "C" int __stdcall PatchApply32(const char* commandLine, PatchCallbackFunction callback,
                                      int /*flag: every value alike*/) {
  if (!callback) return int(tilv2::Status::kBadArgument);
  tilv2::CallbackObserver observer(callback);
  // No exception may leave the library: an allocation failure is a status like any other.
  try {
    return int(tilv2::Run(commandLine, observer));
  } catch (const std::bad_alloc&) {
    observer.OnFatal(tilv2::Status::kOutOfMemory, "out of memory");
    return int(tilv2::Status::kOutOfMemory);
  } catch (...) {
    observer.OnFatal(tilv2::Status::kInternal, "internal error");
    return int(tilv2::Status::kInternal);
  }
}
