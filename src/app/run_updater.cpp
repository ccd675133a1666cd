// The run sequence: mutex, switches, messages, main window, checks, disc restore, patch, teardown.
#include "app/run_updater.h"

#include <cstdio>
#include <cstring>

#include "app/cancel_point.h"
#include "app/edition_table.h"
#include "app/probes.h"
#include "app/text_match.h"
#include "app/updater_state.h"
#include "app/version_text.h"
#include "disc/archive_extract.h"
#include "disc/disc_locator.h"
#include "disc/file_copy.h"
#include "patch/patch_callback.h"
#include "patch/patch_loader.h"
#include "resource_ids.h"
#include "text/message_font.h"
#include "ui/insert_disc_dialog.h"
#include "ui/main_window.h"
#include "ui/status_dialog.h"

namespace {

constexpr char kMutexName[] = "Global\\The Tilv 2";
constexpr char kDataFile[] = "TLData\\Res\\Objects\\objects.package";
constexpr char kDataDirectory[] = "TLData\\Res\\Objects\\";
constexpr char kDataFileName[] = "objects.package";
constexpr char kArchiveName[] = "compressed.zip";

// The patch command line the run hands to the library.
char gPatchArguments[264];

// The mutex handle while the run holds it; null otherwise.
HANDLE gMutex = nullptr;

void TakeMutex() {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, kMutexName);
  const DWORD wait = WaitForSingleObject(mutex, 0);
  if (wait == WAIT_FAILED || wait == WAIT_TIMEOUT) {
    if (mutex != nullptr) ReleaseMutex(mutex);
    mutex = nullptr;  // held elsewhere: the run goes on without it
  }
  gMutex = mutex;
}

void ReleaseHeldMutex() {
  if (gMutex != nullptr) ReleaseMutex(gMutex);
}

// Shows a message and ends the run with the given exit code.
int EndWithMessage(MessageId id, int exitCode) {
  ShowMessage(MessageText(id));
  ReleaseHeldMutex();
  return exitCode;
}

// Formats into a fixed path buffer; false when the result would not fit.
template <typename... Args>
bool FormatPath(char (&out)[kPathBytes], const char* format, Args... args) {
  const int length = std::snprintf(out, sizeof out, format, args...);
  return length >= 0 && static_cast<std::size_t>(length) < sizeof out;
}

// Asks for the disc until it is found (true) or the player gives up (false).
bool LocateDisc(const char* label, char* root) {
  while (!FindDiscDrive(label, root)) {
    const INT_PTR answer = DialogBoxParamA(gState.instance, MAKEINTRESOURCEA(kInsertDiscTemplate),
                                           gState.statusDialog, InsertDiscDialogProc, 0);
    // 0 is the player giving up; a prompt that cannot be shown at all (-1) ends the run the
    // same way rather than being retried without end.
    if (answer != 1) return false;
  }
  return true;
}

// Brings objects.package back from the disc. The exit code when the run must end, or 1.
int RestoreFromDisc(const char* installDir) {
  static const char16_t kStatus[] = u"objects.package";
  SetStatusText(kStatus);
  const char* label = gState.edition == EditionDvd ? "Tilv2" : "Tilv2_4";
  char root[16];
  if (!LocateDisc(label, root)) {
    ReleaseHeldMutex();
    return -1;
  }
  char source[kPathBytes];
  char destination[kPathBytes];
  bool restored = false;
  if (gState.edition == EditionDvd) {
    restored = FormatPath(source, "%s%s", root, kDataFile) &&
               FormatPath(destination, "%s\\%s%s", installDir, kDataDirectory, kDataFileName) &&
               CopyThroughTemporary(source, destination);
  } else {
    restored = FormatPath(source, "%s%s", root, kArchiveName) &&
               FormatPath(destination, "%s\\%s", installDir, kDataDirectory) &&
               ExtractArchiveMember(source, kDataFile, destination, kDataFileName);
  }
  if (!restored) return EndWithMessage(MsgCopyFailed, -1);
  return 1;
}

// Builds the argument text of the patch library: "<install dir in OEM>" and one blank.
void BuildPatchArguments(const char* installDir) {
  char oem[kPathBytes];
  const std::size_t length = strnlen(installDir, sizeof oem - 1);
  CharToOemBuffA(installDir, oem, static_cast<DWORD>(length));
  oem[length] = '\0';
  std::snprintf(gPatchArguments, sizeof gPatchArguments, "\"%s\" ", oem);
}

// The part of the run after the cancel point; may unwind through CancelPointUnwind.
int RunFromCancelPoint(HINSTANCE instance, HINSTANCE previousInstance, int showCommand) {
  if (RegisterMainClass(instance) == 0 && previousInstance == nullptr) {
    ReleaseHeldMutex();
    return -1;
  }
  if (!CreateMainWindow(instance, showCommand)) {
    ReleaseHeldMutex();
    return -1;
  }
  gState.autoPlayMessage = RegisterWindowMessageA("QueryCancelAutoPlay");
  PumpOrUnwind();

  if (IsProcessRunning("Tilv2.exe")) return EndWithMessage(MsgGameRunning, -1);
  if (IsProcessRunning("Kemplo.exe")) return EndWithMessage(MsgCompanionRunning, -1);
  char installDir[kPathBytes];
  if (!ReadInstallDir(installDir)) return EndWithMessage(MsgNotInstalled, -1);
  if (gState.adminCheckEnabled && !HasAdminAccess()) return EndWithMessage(MsgNeedAdmin, -1);
  char regionCode[256];
  if (!ReadRegionCode(regionCode, sizeof regionCode)) return EndWithMessage(MsgNotInstalled, -1);
  if (!FindEdition(regionCode)) return EndWithMessage(MsgNotInstalled, -1);
  char versionText[kVersionTextBytes];
  if (!ReadProductVersion(installDir, versionText, sizeof versionText)) {
    return EndWithMessage(MsgNotInstalled, -1);
  }
  const int build = ParseVersionNumbers(versionText).part[3];
  gState.discRestoreNeeded = build <= kDiscRestoreMaxBuild;
  if (build >= kUpToDateMinBuild) return EndWithMessage(MsgUpToDate, 0);
  if (FreeMegabytes(installDir) < kRequiredFreeMegabytes) {
    return EndWithMessage(MsgLowDiskSpace, -1);
  }

  ShowStatusDialog();
  if (gState.discRestoreNeeded) {
    const int restore = RestoreFromDisc(installDir);
    if (restore != 1) return restore;
  }

  PumpOrUnwind();
  BuildPatchArguments(installDir);
  gState.patchInProgress = 1;
  gState.patchResult = ApplyPatch(gPatchArguments, PatchCallback, 1);
  gState.patchInProgress = 0;
  if (gState.closeRequested || gState.abortRequested) {
    DestroyWindow(gState.mainWindow);
    UnwindToCancelPoint(1);
  }
  PumpOrUnwind();
  int exitCode = -1;
  if (gState.patchResult == 0) {
    SetStatusText(MessageText(MsgSuccess));
    SetProgress(100);
    ShowMessage(MessageText(MsgSuccess));
    exitCode = 0;
  }

  DestroyWindow(gState.mainWindow);
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  ReleaseHeldMutex();
  return exitCode;
}

}  // namespace

void UnwindToCancelPoint(int value) { throw CancelPointUnwind{value}; }

int RunUpdater(HINSTANCE instance, HINSTANCE previousInstance, const char* arguments,
               int showCommand) {
  TakeMutex();
  FillEditionTable();
  if (ContainsNoCase("-noadmincheck", arguments)) gState.adminCheckEnabled = false;
  if (ContainsNoCase("-silent", arguments)) gState.silent = 1;
  FillCatalogue();
  SelectLanguage();
  CreateMessageFont();
  try {
    return RunFromCancelPoint(instance, previousInstance, showCommand);
  } catch (const CancelPointUnwind&) {
    ReleaseHeldMutex();
    return -1;
  }
}
