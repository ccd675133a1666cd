// The run sequence: mutex, switches, messages, main window, checks, disc restore, patch, teardown.
#include "app/run_updater.h"

#include <cstdio>
#include <cstring>

#include "app/autoplay_filter.h"
#include "app/probes.h"
#include "app/pump_or_unwind.h"
#include "core/cancel_point.h"
#include "core/edition_table.h"
#include "core/run_log.h"
#include "core/text_match.h"
#include "core/updater_state.h"
#include "core/version_text.h"
#include "disc/archive_extract.h"
#include "disc/disc_locator.h"
#include "disc/file_copy.h"
#include "interface/game_files.h"
#include "patch/patch_callback.h"
#include "patch/patch_loader.h"
#include "patch/patch_log.h"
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
  RunLog("mutex %s: %s", kMutexName,
         mutex != nullptr ? "taken" : "not taken (another process holds it), going on without it");
}

void ReleaseHeldMutex() {
  if (gMutex != nullptr) ReleaseMutex(gMutex);
}

// The name of a message the run shows, for the log.
const char* MessageName(MessageId id) {
  switch (id) {
    case MsgUpToDate:
      return "MsgUpToDate";
    case MsgLowDiskSpace:
      return "MsgLowDiskSpace";
    case MsgNotInstalled:
      return "MsgNotInstalled";
    case MsgSuccess:
      return "MsgSuccess";
    case MsgNeedAdmin:
      return "MsgNeedAdmin";
    case MsgGameRunning:
      return "MsgGameRunning";
    case MsgCompanionRunning:
      return "MsgCompanionRunning";
    case MsgCopyFailed:
      return "MsgCopyFailed";
    default:
      return "another message";
  }
}

// The last line of the log: how the run ends.
void LogEnd(const char* how, int exitCode) {
  RunLog("end: %s, exit code %d", how, exitCode);
  CloseRunLog();
}

// Shows a message and ends the run with the given exit code.
int EndWithMessage(MessageId id, int exitCode) {
  RunLog("message shown: %s%s", MessageName(id), gState.silent ? " (silent: no box)" : "");
  LogEnd(exitCode == 0 ? "done" : "failed", exitCode);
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
    RunLog("main window: the class cannot be registered (system error %lu)", GetLastError());
    LogEnd("failed", -1);
    ReleaseHeldMutex();
    return -1;
  }
  if (!CreateMainWindow(instance, showCommand)) {
    RunLog("main window: cannot be created (system error %lu)", GetLastError());
    LogEnd("failed", -1);
    ReleaseHeldMutex();
    return -1;
  }
  gState.autoPlayMessage = RegisterWindowMessageA("QueryCancelAutoPlay");
  // Before the first pump: an elevated updater would not receive the message from the shell.
  static const char* const kFilterOutcomes[] = {"let through the message filter",
                                                "no message filter on this system",
                                                "the message filter refused it", "not registered"};
  const MessageFilterOutcome filter = LetThroughMessageFilter(gState.autoPlayMessage);
  RunLog("AutoPlay refusal message 0x%X: %s", gState.autoPlayMessage, kFilterOutcomes[filter]);
  return kGoOn;
}

// The installation checks in their fixed order. kGoOn with installDir filled when the update
// can begin; otherwise the exit code, after the failed check's message.
int CheckInstallation(char (&installDir)[kPathBytes]) {
  static const char kGameKeyName[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\VORNAK GAMES\\The Tilv 2";
  if (IsProcessRunning("Tilv2.exe")) {
    RunLog("check game not running: failed, Tilv2.exe is running (or no process list)");
    return EndWithMessage(MsgGameRunning, -1);
  }
  RunLog("check game not running: passed");
  if (IsProcessRunning("Kemplo.exe")) {
    RunLog("check companion tool not running: failed, Kemplo.exe is running");
    return EndWithMessage(MsgCompanionRunning, -1);
  }
  RunLog("check companion tool not running: passed");
  if (!ReadInstallDir(installDir)) {
    RunLog("check game installed: failed, no readable value Install Dir in %s", kGameKeyName);
    return EndWithMessage(MsgNotInstalled, -1);
  }
  RunLog("check game installed: passed, install directory %s", installDir);
  if (!gState.adminCheckEnabled) {
    RunLog("check rights: not made (-noadmincheck)");
  } else if (!HasAdminAccess()) {
    RunLog("check rights: failed, %s cannot be opened for writing", kGameKeyName);
    return EndWithMessage(MsgNeedAdmin, -1);
  } else {
    RunLog("check rights: passed");
  }
  char regionCode[256];
  if (!ReadRegionCode(regionCode, sizeof regionCode)) {
    RunLog("check region code: failed, no readable value Region in %s", kGameKeyName);
    return EndWithMessage(MsgNotInstalled, -1);
  }
  if (!FindEdition(regionCode)) {
    RunLog("check edition: failed, region code %s is no known edition's", regionCode);
    return EndWithMessage(MsgNotInstalled, -1);
  }
  RunLog("check edition: passed, region code %s, %s edition", regionCode,
         gState.edition == EditionDvd ? "DVD" : "CD");
  char versionText[kVersionTextBytes];
  if (!ReadProductVersion(installDir, versionText, sizeof versionText)) {
    RunLog(
        "check version: failed, no ProductVersion readable from %s\\" TILV2_GAME_EXECUTABLE_WIN32,
        installDir);
    return EndWithMessage(MsgNotInstalled, -1);
  }
  const int build = ParseVersionNumbers(versionText).part[3];
  RunLog("check version: passed, %s\\" TILV2_GAME_EXECUTABLE_WIN32
         " has ProductVersion %s, build %d",
         installDir, versionText, build);
  gState.discRestoreNeeded = build <= kDiscRestoreMaxBuild;
  if (build >= kUpToDateMinBuild) {
    RunLog("check not yet up to date: build %d is up to date (%d or later)", build,
           kUpToDateMinBuild);
    return EndWithMessage(MsgUpToDate, 0);
  }
  RunLog("check not yet up to date: passed, %s",
         gState.discRestoreNeeded ? "the disc restore is needed first" : "no disc restore needed");
  const unsigned freeMegabytes = FreeMegabytes(installDir);
  if (freeMegabytes < kRequiredFreeMegabytes) {
    RunLog("check free space: failed, %u MiB free on the volume of %s, %u needed", freeMegabytes,
           installDir, kRequiredFreeMegabytes);
    return EndWithMessage(MsgLowDiskSpace, -1);
  }
  RunLog("check free space: passed, %u MiB free", freeMegabytes);
  return kGoOn;
}

// Asks for the disc until it is found (true) or the player gives up (false).
bool LocateDisc(const char* label, char* root) {
  while (!FindDiscDrive(label, root)) {
    RunLog("disc restore: no CD-ROM drive holds a disc labelled %s, asking for it", label);
    const INT_PTR answer = DialogBoxParamA(gState.instance, MAKEINTRESOURCEA(kInsertDiscTemplate),
                                           gState.statusDialog, InsertDiscDialogProc, 0);
    // 0 is the player giving up; a prompt that cannot be shown at all (-1) ends the run the
    // same way rather than being retried without end.
    if (answer != 1) {
      RunLog("disc restore: %s", answer == 0 ? "the player gave up" : "the prompt cannot be shown");
      return false;
    }
  }
  RunLog("disc restore: the disc labelled %s is in %s", label, root);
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
    LogEnd("no disc", -1);
    ReleaseHeldMutex();
    return -1;
  }
  char source[kPathBytes];
  char destination[kPathBytes];
  bool restored = false;
  source[0] = destination[0] = '\0';
  if (gState.edition == EditionDvd) {
    restored = FormatPath(source, "%s%s", root, kDataFile) &&
               FormatPath(destination, "%s\\%s%s", installDir, kDataDirectory, kDataFileName) &&
               CopyThroughTemporary(source, destination);
  } else {
    restored = FormatPath(source, "%s%s", root, kArchiveName) &&
               FormatPath(destination, "%s\\%s", installDir, kDataDirectory) &&
               ExtractArchiveMember(source, kDataFile, destination, kDataFileName);
  }
  if (!restored) {
    const DWORD error = GetLastError();
    RunLog("disc restore: failed, from %s to %s (last system error %lu)", source, destination,
           static_cast<unsigned long>(error));
    return EndWithMessage(MsgCopyFailed, -1);
  }
  RunLog("disc restore: %s restored from %s", destination, source);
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
  RunLog("patch: calling the library for %s", installDir);
  StartPatchLog();
  gState.patchInProgress = 1;
  gState.patchResult = ApplyPatch(gPatchArguments, PatchCallback, 1);
  gState.patchInProgress = 0;
  EndPatchLog(gState.patchResult);
  if (gState.closeRequested || gState.abortRequested) {
    if (gState.closeRequested) {
      LogEnd("the main window was closed during the patch", -1);
    } else if (PatchFailureReported()) {
      LogEnd("the patch failed", -1);
    } else {
      LogEnd("stopped (cancelled by the player, or asked by the library)", -1);
    }
    DestroyWindow(gState.mainWindow);
    UnwindToCancelPoint(1);
  }
}

// Reports the library's outcome, closes the windows, drains the queue and releases the mutex.
int ReportAndClose() {
  int exitCode = -1;
  if (gState.patchResult == 0) {
    RunLog("message shown: MsgSuccess%s", gState.silent ? " (silent: no box)" : "");
    LogEnd("updated", 0);
    SetStatusText(MessageText(MsgSuccess));
    SetProgress(100);
    ShowMessage(MessageText(MsgSuccess));
    exitCode = 0;
  } else {
    LogEnd("the patch failed", -1);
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
  RunLog("status dialog: %s", gState.statusDialog != nullptr ? "shown" : "cannot be created");
  if (gState.discRestoreNeeded) {
    const int restored = RestoreFromDisc(installDir);
    if (restored != kGoOn) return restored;
  }

  PumpOrUnwind();
  RunPatch(installDir);
  PumpOrUnwind();
  return ReportAndClose();
}

// The log's first lines: what ran, when and where.
void LogRunStart() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  RunLog("run of %04u-%02u-%02u %02u:%02u:%02u local time", now.wYear, now.wMonth, now.wDay,
         now.wHour, now.wMinute, now.wSecond);
  char path[kPathBytes];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length >= sizeof path) path[0] = '\0';
  RunLog("updater: %s", path);
  OSVERSIONINFOA version = {};
  version.dwOSVersionInfoSize = sizeof version;
  // The version the system reports to this program (its manifest names the systems it knows).
  if (GetVersionExA(&version)) {
    RunLog("system: Windows %lu.%lu build %lu %s", version.dwMajorVersion, version.dwMinorVersion,
           version.dwBuildNumber, version.szCSDVersion);
  }
}

}  // namespace

int RunUpdater(HINSTANCE instance, HINSTANCE previousInstance, const char* arguments,
               int showCommand) {
  OpenRunLog();
  LogRunStart();
  TakeMutex();
  FillEditionTable();
  if (ContainsNoCase("-noadmincheck", arguments)) gState.adminCheckEnabled = false;
  if (ContainsNoCase("-silent", arguments)) gState.silent = 1;
  RunLog("switches: -noadmincheck %s, -silent %s", gState.adminCheckEnabled ? "no" : "yes",
         gState.silent ? "yes" : "no");
  FillCatalogue();
  SelectLanguage();
  CreateMessageFont();
  RunLog("language: 0x%04X (catalogue column %u), ANSI code page %u, OEM code page %u",
         GetUserDefaultLangID(), gCatalogue.languageIndex, GetACP(), GetOEMCP());
  try {
    return RunFromCancelPoint(instance, previousInstance, showCommand);
  } catch (const CancelPointUnwind& unwind) {
    if (RunLogIsOpen()) {
      RunLog("cancel point reached (%d): the run was closed or cancelled", unwind.value);
      LogEnd("cancelled", -1);
    }
    ReleaseHeldMutex();
    return -1;
  }
}
