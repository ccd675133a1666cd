// The patch library's callback: keeps the windows alive, moves the bar, sets the status line,
// shows the library's errors, answers its two questions and asks it to stop after a cancel.
#include "patch/patch_callback.h"

#include <windows.h>

#include "core/updater_state.h"
#include "patch/patch_log.h"

namespace {

void NoStatusText(const char16_t*) {}
void NoProgress(int) {}
void NoUpdateError() {}

PatchCallbackActions gActions = {NoStatusText, NoProgress, NoUpdateError};

// The replies. The library reads them after the callback has returned, so they are static.
constexpr char kEmptyReply[] = "";
constexpr char kEncodingReply[] = "ANSI";
constexpr char kProceedReply[] = "Y";

// Dispatches up to kCallbackPumpLimit queued messages of the thread. A quit message is
// dispatched like any other and ends nothing: the library still holds the thread.
void PumpPending() {
  MSG message;
  for (int pumped = 0; pumped < kCallbackPumpLimit; ++pumped) {
    if (!PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) return;
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

// The low 16 bits are a fraction of 32768; the percentage is not clamped (65535 gives 199).
int ProgressPercent(std::uint32_t fraction) {
  return static_cast<int>((fraction & 0xFFFFu) * 100u / 32768u);
}

// Each byte becomes the UTF-16 unit of the same value; no code page is consulted.
void WidenStatusText(const char* text, char16_t (&wide)[kStatusTextUnits]) {
  int units = 0;
  for (; units < kStatusTextUnits - 1 && text[units] != '\0'; ++units) {
    wide[units] = static_cast<unsigned char>(text[units]);
  }
  wide[units] = u'\0';
}

void ShowUpdateError() { gActions.showUpdateError(); }
void SetStatusText(const char16_t* text) { gActions.setStatusText(text); }
void SetProgress(int percent) { gActions.setProgress(percent); }

void OnStatusText(const char* text) {
  char16_t wide[kStatusTextUnits];
  WidenStatusText(text, wide);
  SetStatusText(wide);
}

// Acts on one notification; the reply it would give when the run is not stopping.
const char* HandleNotification(std::uint32_t id, void* parameter) {
  switch (id) {
    case kPatchNotifyWarning:
    case kPatchNotifyError:
      ShowUpdateError();
      return kEmptyReply;
    case kPatchNotifyProgress:
      if (parameter != nullptr)
        SetProgress(ProgressPercent(*static_cast<std::uint32_t*>(parameter)));
      return kEmptyReply;
    case kPatchNotifyStatusText:
      if (parameter != nullptr) OnStatusText(static_cast<const char*>(parameter));
      return kEmptyReply;
    case kPatchNotifyFileStart:
      SetStatusText(nullptr);
      SetProgress(0);
      return kEmptyReply;
    case kPatchQueryEncoding:
      return kEncodingReply;
    case kPatchNotifyFatal:
      ShowUpdateError();
      gState.abortRequested = 1;
      return kEmptyReply;
    case kPatchNotifyStop15:
    case kPatchNotifyStop17:
    case kPatchNotifyStop18:
    case kPatchNotifyStop20:
      gState.abortRequested = 1;
      return kEmptyReply;
    case kPatchQueryProceed:
      return kProceedReply;
    case kPatchNotifyResetProgress:
      SetProgress(0);
      return kEmptyReply;
    default:
      return kEmptyReply;
  }
}

}  // namespace

void SetPatchCallbackActions(const PatchCallbackActions& actions) { gActions = actions; }

const char* PATCH_API_CALL PatchCallback(std::uint32_t id, void* parameter) {
  PumpPending();
  LogPatchNotification(id, parameter);
  const char* reply = HandleNotification(id, parameter);
  PumpPending();
  // Set here, by a window handler during either pump, or earlier: every reply is then null.
  if (!gState.abortRequested) return reply;
  LogPatchStopReply();
  return nullptr;
}
