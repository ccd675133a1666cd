// Letting the registered AutoPlay refusal message through the filter of an elevated process.
#include "app/autoplay_filter.h"

#include "app/system_library.h"

namespace {

using ChangeWindowMessageFilterFunction = BOOL(WINAPI*)(UINT message, DWORD flag);

// MSGFLT_ADD; the system headers define it only for builds that require Windows Vista.
constexpr DWORD kMessageFilterAdd = 1;

}  // namespace

MessageFilterOutcome LetThroughMessageFilter(UINT message) {
  if (message == 0) return FilterNoMessage;
  const FARPROC found = FindSystemFunction("user32.dll", "ChangeWindowMessageFilter");
  // FARPROC is the generic export type; the function's real type is the system's.
  const auto change =
      reinterpret_cast<ChangeWindowMessageFilterFunction>(reinterpret_cast<void (*)()>(found));
  if (change == nullptr) return FilterFunctionMissing;
  return change(message, kMessageFilterAdd) ? FilterOpened : FilterRefused;
}
