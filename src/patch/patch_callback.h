// The callback through which the patch library reports progress, texts and errors.
#pragma once

#include <cstdint>

#include "interface/patch_library_abi.h"

// The most messages pumped before, and again after, each notification.
inline constexpr int kCallbackPumpLimit = 10;

// The widened status text of notification 7 holds at most this many units, terminator
// included; a longer text is cut after its first 1023 bytes.
inline constexpr int kStatusTextUnits = 1024;

// What the callback asks of the windows: the status line, the bar and the message box of
// MsgUpdateError. The run sets them to the status dialog's SetStatusText and SetProgress and
// to its own error message before it calls the library, so the patch code knows no window of
// its own. Until they are set, every action does nothing.
struct PatchCallbackActions {
  void (*setStatusText)(const char16_t* text);  // a null text empties the status line
  void (*setProgress)(int percent);
  void (*showUpdateError)();
};
void SetPatchCallbackActions(const PatchCallbackActions& actions);

// Answers one notification of the library (see patch_library_abi.h): pumps up to kCallbackPumpLimit
// messages, acts on the id, pumps again, and returns the reply: null once abortRequested is
// set (which asks the library to stop), otherwise the empty text, "ANSI" (id 12) or "Y" (id 19).
// A null parameter for id 5 or 7 is ignored. Replies are static texts. Each notification is
// noted in the run log first (patch_log.h); the log changes nothing of the answer.
const char* PATCH_API_CALL PatchCallback(std::uint32_t id, void* parameter);
