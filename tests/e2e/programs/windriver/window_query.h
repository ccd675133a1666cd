// Finding other processes' top-level windows and reading their controls, without sending them
// any message (texts come from the window manager's own copy), so a busy or modal target never
// stalls the driver.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "common/bench_io.h"

namespace windriver {

struct ControlInfo {
  HWND handle = nullptr;
  HWND parent = nullptr;
  int id = 0;
  std::wstring className;
  std::wstring text;
  DWORD style = 0;
  bool visible = false;
  bool enabled = false;
  RECT rect{};  // screen coordinates
};

struct WindowInfo {
  HWND handle = nullptr;
  DWORD processId = 0;
  std::wstring image;  // executable file name of the owning process
  std::wstring className;
  std::wstring caption;
  HWND owner = nullptr;
  DWORD style = 0;
  DWORD exStyle = 0;
  bool visible = false;
  bool enabled = false;
  bool foreground = false;
  RECT rect{};
  std::vector<ControlInfo> controls;
};

// Which windows a command acts on. Every given criterion must hold.
struct WindowFilter {
  std::wstring image = L"updater.exe";  // "*" for any process
  std::optional<std::wstring> className;
  std::optional<std::wstring> caption;  // exact
  std::optional<std::wstring> text;     // substring of the caption or of a control's text
  std::optional<int> controlId;         // a control with this id exists
  std::optional<HWND> handle;
  bool visibleOnly = false;
};

// Reads the filter options (--image, --class, --caption, --text, --has-control, --hwnd,
// --visible); an error text for a malformed value.
std::optional<std::wstring> ReadFilter(const bench::Options& options, WindowFilter* filter);
// The option names ReadFilter understands, for the usage text and unknown-option checks.
const std::vector<std::wstring>& FilterOptionNames();

// Every top-level window that matches, in Z order (topmost first).
std::vector<WindowInfo> FindWindows(const WindowFilter& filter);

// The window's text as the window manager holds it (no WM_GETTEXT is sent).
std::wstring StoredText(HWND window);

// The control of a window with this id, or whose text (with '&' markers removed) equals label.
const ControlInfo* FindControl(const WindowInfo& window, std::optional<int> id,
                               const std::optional<std::wstring>& label);

// One JSON line describing the window and its controls.
bench::JsonObject Describe(const WindowInfo& window);

}  // namespace windriver
