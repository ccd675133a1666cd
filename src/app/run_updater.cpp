// The run sequence: mutex, switches, messages, main window, checks, disc restore, patch, teardown.
#include "app/run_updater.h"

#include <cstdio>
#include <cstring>

#include "app/probes.h"
#include "app/pump_or_unwind.h"
#include "core/cancel_point.h"
#include "core/edition_table.h"
#include "core/text_match.h"
#include "core/updater_state.h"
#include "core/version_text.h"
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

// Passed on by a step when the run goes on to the next one rather than ending.
constexpr int kGoOn = 1;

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

// The message box the patch callback shows for the library's warnings and errors.
void ShowUpdateError() { ShowMessage(MessageText(MsgUpdateError)); }

// Formats into a fixed path buffer; false when the result would not fit.
template <typename... Args>
bool FormatPath(char (&out)[kPathBytes], const char* format, Args... args) {
  const int length = std::snprintf(out, sizeof out, format, args...);
  return length >= 0 && static_cast<std::size_t>(length) < sizeof out;
}

// Registers the class, opens the main window and registers the AutoPlay message. kGoOn, or -1
// when the window cannot be had.
int OpenMainWindow(HINSTANCE instance, HINSTANCE previousInstance, int showCommand) {
  if (RegisterMainClass(instance) == 0 && previousInstance == nullptr) {
    ReleaseHeldMutex();
    return -1;
  }
  if (!CreateMainWindow(instance, showCommand)) {
    ReleaseHeldMutex();
    return -1;
  }
  gState.autoPlayMessage = RegisterWindowMessageA("QueryCancelAutoPlay");
  return kGoOn;
}

// The installation checks in their fixed order. kGoOn with installDir filled when the update
// can begin; otherwise the exit code, after the failed check's message.
int CheckInstallation(char (&installDir)[kPathBytes]) {
  if (IsProcessRunning("Tilv2.exe")) return EndWithMessage(MsgGameRunning, -1);
  if (IsProcessRunning("Kemplo.exe")) return EndWithMessage(MsgCompanionRunning, -1);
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
  return kGoOn;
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

// Brings objects.package back from the disc, the bar following the copy or the extraction.
// kGoOn, or the exit code when the run must end.
int RestoreFromDisc(const char* installDir) {
  static const char16_t kStatus[] = u"objects.package";
  SetStatusText(kStatus);
  SetDiscProgress(SetProgress);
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
  return kGoOn;
}

// Builds the argument text of the patch library: "<install dir in OEM>" and one blank.
void BuildPatchArguments(const char* installDir) {
  char oem[kPathBytes];
  const std::size_t length = strnlen(installDir, sizeof oem - 1);
  CharToOemBuffA(installDir, oem, static_cast<DWORD>(length));
  oem[length] = '\0';
  std::snprintf(gPatchArguments, sizeof gPatchArguments, "\"%s\" ", oem);
}

// Calls the patch library with the callback wired to the status dialog; unwinds to the cancel
// point when the player closed or cancelled meanwhile.
void RunPatch(const char* installDir) {
  BuildPatchArguments(installDir);
  SetPatchCallbackActions({SetStatusText, SetProgress, ShowUpdateError});
  gState.patchInProgress = 1;
  gState.patchResult = ApplyPatch(gPatchArguments, PatchCallback, 1);
  gState.patchInProgress = 0;
  if (gState.closeRequested || gState.abortRequested) {
    DestroyWindow(gState.mainWindow);
    UnwindToCancelPoint(1);
  }
}

// Reports the library's outcome, closes the windows, drains the queue and releases the mutex.
int ReportAndClose() {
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

// The part of the run after the cancel point; may unwind through CancelPointUnwind.
int RunFromCancelPoint(HINSTANCE instance, HINSTANCE previousInstance, int showCommand) {
  const int opened = OpenMainWindow(instance, previousInstance, showCommand);
  if (opened != kGoOn) return opened;
  PumpOrUnwind();

  char installDir[kPathBytes];
  const int checked = CheckInstallation(installDir);
  if (checked != kGoOn) return checked;

  ShowStatusDialog();
  if (gState.discRestoreNeeded) {
    const int restored = RestoreFromDisc(installDir);
    if (restored != kGoOn) return restored;
  }

  PumpOrUnwind();
  RunPatch(installDir);
  PumpOrUnwind();
  return ReportAndClose();
}

}  // namespace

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
