// Finding other processes' top-level windows and reading their controls.
#include "windriver/window_query.h"

#include <tlhelp32.h>

#include <map>

namespace windriver {

namespace {

// Compares without regard to case under the invariant locale, so the result does not depend on the
// user's language settings. The -1 lengths mean that both strings end at their null character. A
// failed comparison returns 0, which counts as not equal.
bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  return CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, a.c_str(), -1, b.c_str(), -1) ==
         CSTR_EQUAL;
}

// Maps process ids to executable file names from one snapshot, so that FindWindows can look up the
// owner of each window without opening its process. If the snapshot fails the map is empty, each
// window's image stays empty, and a filter with a non-empty image name other than "*" matches
// nothing.
std::map<DWORD, std::wstring> ProcessImages() {
  std::map<DWORD, std::wstring> images;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return images;
  PROCESSENTRY32W entry;
  // Process32FirstW checks this size and fails if it is not set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    images[entry.th32ProcessID] = entry.szExeFile;
  }
  CloseHandle(snapshot);
  return images;
}

std::wstring ClassOf(HWND window) {
  // The zeroed buffer makes a failed call, for example on a window that has just been destroyed,
  // give an empty name.
  wchar_t name[256] = {};
  GetClassNameW(window, name, 256);
  return name;
}

RECT WindowRect(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return rect;
}

// Reduces a label to the text a user sees: "&Yes" becomes "Yes" and "A && B" becomes "A & B",
// because the character after a marker is copied unexamined. An '&' at the very end marks nothing
// and is kept.
std::wstring WithoutMnemonics(const std::wstring& text) {
  std::wstring out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'&' && i + 1 < text.size()) {
      out += text[++i];
    } else {
      out += text[i];
    }
  }
  return out;
}

BOOL CALLBACK CollectTopLevel(HWND window, LPARAM context) {
  reinterpret_cast<std::vector<HWND>*>(context)->push_back(window);
  // A FALSE here would end the enumeration early.
  return TRUE;
}

// EnumChildWindows also descends into children of children, so the list is flat and may hold
// controls whose parent is not the top-level window. Recording each control's own parent lets a
// caller address a notification to the right window.
BOOL CALLBACK CollectChild(HWND window, LPARAM context) {
  auto* controls = reinterpret_cast<std::vector<ControlInfo>*>(context);
  ControlInfo control;
  control.handle = window;
  control.parent = GetParent(window);
  control.id = GetDlgCtrlID(window);
  control.className = ClassOf(window);
  control.text = StoredText(window);
  control.style = static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE));
  control.visible = IsWindowVisible(window) != FALSE;
  control.enabled = IsWindowEnabled(window) != FALSE;
  control.rect = WindowRect(window);
  controls->push_back(std::move(control));
  return TRUE;
}

// Tests the criteria one after another and stops at the first that fails; an optional criterion
// that is not set is skipped. Class, caption and text are compared case-sensitively, unlike the
// image name. The has-control and text tests need window.controls to be filled already, and they
// count hidden and disabled controls too.
bool Matches(const WindowFilter& filter, const WindowInfo& window) {
  if (filter.image != L"*" && !EqualNoCase(filter.image, window.image)) return false;
  if (filter.handle && *filter.handle != window.handle) return false;
  if (filter.visibleOnly && !window.visible) return false;
  if (filter.className && *filter.className != window.className) return false;
  if (filter.caption && *filter.caption != window.caption) return false;
  if (filter.controlId) {
    bool found = false;
    for (const auto& control : window.controls) found = found || control.id == *filter.controlId;
    if (!found) return false;
  }
  if (filter.text) {
    bool found = window.caption.find(*filter.text) != std::wstring::npos;
    for (const auto& control : window.controls) {
      found = found || control.text.find(*filter.text) != std::wstring::npos;
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

const std::vector<std::wstring>& FilterOptionNames() {
  static const std::vector<std::wstring> names = {L"image",       L"class", L"caption", L"text",
                                                  L"has-control", L"hwnd",  L"visible"};
  return names;
}

// Returns nothing on success and an error text otherwise. Without --image the filter keeps the
// default from its declaration. Fields are written as they are read, so after an error the filter
// may be partly filled and should not be used.
std::optional<std::wstring> ReadFilter(const bench::Options& options, WindowFilter* filter) {
  if (auto image = options.Value(L"image")) filter->image = *image;
  filter->className = options.Value(L"class");
  filter->caption = options.Value(L"caption");
  filter->text = options.Value(L"text");
  filter->visibleOnly = options.Has(L"visible");
  if (auto id = options.Value(L"has-control")) {
    const auto number = bench::ParseInteger(*id);
    if (!number) return L"--has-control needs a number";
    filter->controlId = static_cast<int>(*number);
  }
  if (auto handle = options.Value(L"hwnd")) {
    const auto number = bench::ParseInteger(*handle);
    if (!number) return L"--hwnd needs a number";
    filter->handle = reinterpret_cast<HWND>(static_cast<INT_PTR>(*number));
  }
  return std::nullopt;
}

std::wstring StoredText(HWND window) {
  // Holds up to 4095 characters and the terminating null; longer text is cut. A length of 0,
  // whether from an empty text or a failed call, gives an empty string.
  wchar_t text[4096] = {};
  const int length = InternalGetWindowText(window, text, 4096);
  return std::wstring(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// Works in two passes: first the handles are collected, then each window is read. Handles are
// visited in the order EnumWindows gave them, which keeps the results in Z order. A window can
// vanish between the passes, so the values read here are a snapshot and not a guarantee.
std::vector<WindowInfo> FindWindows(const WindowFilter& filter) {
  std::vector<HWND> handles;
  EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&handles));
  const auto images = ProcessImages();
  // Read once before the loop, so that all windows are compared with the same foreground window
  // even if the focus moves meanwhile.
  const HWND foreground = GetForegroundWindow();
  std::vector<WindowInfo> found;
  for (const HWND handle : handles) {
    WindowInfo window;
    window.handle = handle;
    GetWindowThreadProcessId(handle, &window.processId);
    if (const auto image = images.find(window.processId); image != images.end()) {
      window.image = image->second;
    }
    // Cheap rejections first: most of the desktop's windows belong to Wine's own processes.
    if (filter.image != L"*" && !EqualNoCase(filter.image, window.image)) continue;
    window.className = ClassOf(handle);
    window.caption = StoredText(handle);
    window.owner = GetWindow(handle, GW_OWNER);
    window.style = static_cast<DWORD>(GetWindowLongW(handle, GWL_STYLE));
    window.exStyle = static_cast<DWORD>(GetWindowLongW(handle, GWL_EXSTYLE));
    // Read before the controls: a dialog is shown only once set up (a message box first holds
    // every kind of button and destroys the ones it does not use), so the controls of a window
    // seen visible are its final ones.
    window.visible = IsWindowVisible(handle) != FALSE;
    window.enabled = IsWindowEnabled(handle) != FALSE;
    window.foreground = handle == foreground;
    window.rect = WindowRect(handle);
    // Gathered before the remaining criteria are tested, because Matches looks for control ids and
    // texts in this list.
    EnumChildWindows(handle, CollectChild, reinterpret_cast<LPARAM>(&window.controls));
    if (Matches(filter, window)) found.push_back(std::move(window));
  }
  return found;
}

// Takes the first control in enumeration order that fits either the id or the label. The label may
// be given with or without its marker: both "&Yes" and "Yes" find a button stored as "&Yes". The
// returned pointer points into window.controls, so it is valid only while that WindowInfo exists
// and its list is unchanged.
const ControlInfo* FindControl(const WindowInfo& window, std::optional<int> id,
                               const std::optional<std::wstring>& label) {
  for (const auto& control : window.controls) {
    if (id && control.id == *id) return &control;
    if (label && (control.text == *label || WithoutMnemonics(control.text) == *label)) {
      return &control;
    }
  }
  return nullptr;
}

// Finishes each control as its own JSON text first, then places the joined array unquoted in the
// window's object.
bench::JsonObject Describe(const WindowInfo& window) {
  std::vector<std::string> controls;
  for (const auto& control : window.controls) {
    bench::JsonObject item;
    item.Hex("hwnd", reinterpret_cast<UINT_PTR>(control.handle))
        .Hex("parent", reinterpret_cast<UINT_PTR>(control.parent))
        .Number("id", control.id)
        .Text("class", control.className)
        .Text("text", control.text)
        .Hex("style", control.style)
        .Bool("visible", control.visible)
        .Bool("enabled", control.enabled)
        .Rect("rect", control.rect);
    controls.push_back(item.Finish());
  }
  bench::JsonObject line;
  line.Hex("hwnd", reinterpret_cast<UINT_PTR>(window.handle))
      .Number("pid", window.processId)
      .Text("image", window.image)
      .Text("class", window.className)
      .Text("caption", window.caption)
      .Hex("owner", reinterpret_cast<UINT_PTR>(window.owner))
      .Hex("style", window.style)
      .Hex("exstyle", window.exStyle)
      .Bool("visible", window.visible)
      .Bool("enabled", window.enabled)
      .Bool("foreground", window.foreground)
      .Rect("rect", window.rect)
      .Raw("controls", bench::JsonArray(controls));
  return line;
}

}  // namespace windriver
