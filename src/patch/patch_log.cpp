// The patch's lines of the run log.
#include "patch/patch_log.h"

#include <cstdio>

#include "core/run_log.h"
#include "core/updater_state.h"
#include "interface/patch_library_abi.h"
#include "patch/patch_callback.h"
#include "patch/patch_loader.h"

namespace {

// Turns the patch library's notifications into run log lines and keeps the totals of one library
// call in a single global record. StartPatchLog clears the record, LogPatchNotification updates it
// while the library runs, and EndPatchLog reads it for the summary, so they must be called in that
// order. The failure flag and the stop flag, once set, hold until the next StartPatchLog.
struct PatchLogState {
  int files = 0;
  int percent = 0;
  bool stopAsked = false;
  bool failed = false;
  char16_t lastFile[kStatusTextUnits] = {};
};

PatchLogState gPatchLog;

// As the status line shows it: one byte per character (ISO-8859-1), at most 1023 of them.
void KeepFileName(const char* text) {
  int units = 0;
  for (; units < kStatusTextUnits - 1 && text[units] != '\0'; ++units) {
    // Going through unsigned char keeps bytes above 0x7F in the Latin-1 range: 0xE9 becomes
    // U+00E9, where a signed char would widen to 0xFFE9.
    gPatchLog.lastFile[units] = static_cast<unsigned char>(text[units]);
  }
  gPatchLog.lastFile[units] = u'\0';
}

// What the player is shown for the library's warnings and errors.
const char* ErrorShown() {
  return gState.silent ? "MsgUpdateError not shown (silent)" : "MsgUpdateError shown";
}

void LogFile(const char* text) {
  // Kept before the limit is checked, so the summary can name the last file even when it got no
  // line of its own.
  KeepFileName(text);
  ++gPatchLog.files;
  // Equality makes this notice appear once, at file 1001; file 1000 is still named.
  if (gPatchLog.files == kPatchLogFileLines + 1) {
    RunLog("patch: further files are counted, not named");
  }
  if (gPatchLog.files > kPatchLogFileLines) return;
  char label[64];
  std::snprintf(label, sizeof label, "patch: file %d at %d%%: ", gPatchLog.files,
                gPatchLog.percent);
  RunLogUtf16(label, gPatchLog.lastFile);
}

}  // namespace

void StartPatchLog() { gPatchLog = PatchLogState{}; }

void LogPatchNotification(std::uint32_t id, const void* parameter) {
  const auto* text = static_cast<const char*>(parameter);
  switch (id) {
    case kPatchNotifyProgress:
      if (parameter != nullptr) {
        // Multiplying before dividing keeps the fraction: 16384 gives 50 and 32768 gives 100. The
        // mask leaves 16 bits, so the product fits in 32 bits.
        gPatchLog.percent = static_cast<int>(
            (*static_cast<const std::uint32_t*>(parameter) & 0xFFFFu) * 100u / 32768u);
      }
      return;
    case kPatchNotifyStatusText:
      if (parameter != nullptr) LogFile(text);
      return;
    case kPatchNotifyWarning:
    case kPatchNotifyError:
      RunLog("patch: warning %u from the library, %s", static_cast<unsigned>(id), ErrorShown());
      if (text != nullptr) RunLogUtf8("patch: warning: ", text);
      return;
    case kPatchNotifyFatal:
      // Set even when the library sends no text, since PatchFailureReported reads only this flag.
      gPatchLog.failed = true;
      RunLog("patch: the library failed at %d%%, %s", gPatchLog.percent, ErrorShown());
      if (text != nullptr) RunLogUtf8("patch: failure: ", text);
      return;
    case kPatchNotifyStop15:
    case kPatchNotifyStop17:
    case kPatchNotifyStop18:
    case kPatchNotifyStop20:
      RunLog("patch: stop notification %u from the library", static_cast<unsigned>(id));
      return;
    case kPatchQueryEncoding:
      RunLog("patch: the library has started");
      return;
    case kPatchQueryProceed:
      RunLog("patch: the patch data and the installation are verified; changes begin");
      return;
    default:
      return;
  }
}

void LogPatchStopReply() {
  if (gPatchLog.stopAsked) return;
  gPatchLog.stopAsked = true;
  RunLog("patch: the library is asked to stop");
}

bool PatchFailureReported() { return gPatchLog.failed; }

void EndPatchLog(int result) {
  RunLog("patch: %d file(s) worked on, progress %d%%", gPatchLog.files, gPatchLog.percent);
  // With no file reported, lastFile is still empty, so the line is left out.
  if (gPatchLog.files > 0) RunLogUtf16("patch: last file: ", gPatchLog.lastFile);
  if (result == kPatchLoadFailed) {
    RunLog("patch: result %d (the library was not unpacked or loaded, or did not run)", result);
  } else {
    RunLog("patch: result %d%s", result, result == 0 ? " (applied)" : " (failed)");
  }
}
