// The window driver: reads and drives another program's windows from under the same
// wineserver, the way a player would see and answer them, and prints what it saw as JSON lines.
// It also reports the machine as a Win32 program sees it (language, code pages, drives,
// processes, mutexes, version resources) so tests can check the bench itself.
#include <windows.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <string>
#include <vector>

#include "common/bench_io.h"
#include "windriver/window_query.h"

namespace {

using bench::JsonObject;
using bench::Options;
using windriver::WindowFilter;
using windriver::WindowInfo;

// The process exit codes, which main passes on from the command it ran.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // nothing matched, a timeout, or a call that failed
constexpr int kExitUsage = 2;

// Returns the exit code so that a command can report an error and leave in a single return
// statement.
int Usage(const std::wstring& message) {
  bench::PrintError(message);
  return kExitUsage;
}

int Failed(const std::wstring& message) {
  bench::PrintError(message);
  return kExitFailed;
}

// Milliseconds since a start, with unsigned arithmetic so the tick counter may wrap.
class Stopwatch {
 public:
  // The subtraction stays right across a wrap: with a start of 0xFFFFFFF0 and a current count of
  // 0x10 it gives 0x20, that is 32 ms. A limit of 0 has passed at once.
  bool Passed(DWORD milliseconds) const { return GetTickCount() - start_ >= milliseconds; }

 private:
  // Set when the object is constructed, so declaring a Stopwatch starts it.
  DWORD start_ = GetTickCount();
};

// Polls every 20 ms until the filter matches (or, with gone, until it matches nothing).
std::vector<WindowInfo> WaitFor(const WindowFilter& filter, DWORD timeoutMs, bool gone) {
  const Stopwatch watch;
  for (;;) {
    // The search comes before the time check, so a timeout of 0 still looks once.
    auto windows = windriver::FindWindows(filter);
    // With gone false this ends on a non-empty list, with gone true on an empty one. On a timeout
    // the last list is returned as it is, so the caller has to test it again to tell success from
    // a timeout.
    if (windows.empty() == gone || watch.Passed(timeoutMs)) return windows;
    Sleep(20);
  }
}

// The target of an action: the topmost matching window, waited for up to --timeout ms.
struct Target {
  // Set only on success. Otherwise error holds the message and status says whether the arguments
  // were wrong or nothing matched, which callers turn into Usage or Failed.
  std::optional<WindowInfo> window;
  std::wstring error;
  int status = kExitOk;
};

// Checks the filter and the timeout before waiting, so bad arguments are reported at once instead
// of after the wait. The commands that act on a window share it, and each passes its own default
// timeout.
Target FindTarget(const Options& options, long long defaultTimeoutMs) {
  Target target;
  WindowFilter filter;
  if (auto error = windriver::ReadFilter(options, &filter)) {
    target.error = *error;
    target.status = kExitUsage;
    return target;
  }
  const auto timeout = options.Integer(L"timeout", defaultTimeoutMs);
  if (!timeout || *timeout < 0) {
    target.error = L"--timeout needs a number of milliseconds";
    target.status = kExitUsage;
    return target;
  }
  auto windows = WaitFor(filter, static_cast<DWORD>(*timeout), false);
  if (windows.empty()) {
    target.error = L"no window matches";
    target.status = kExitFailed;
    return target;
  }
  // FindWindows keeps Z order, so the front element is the topmost match.
  target.window = std::move(windows.front());
  return target;
}

// ---- commands -------------------------------------------------------------------------

int List(const Options& options) {
  // Looks once without waiting. No match prints nothing and still counts as success.
  WindowFilter filter;
  if (auto error = windriver::ReadFilter(options, &filter)) return Usage(*error);
  for (const auto& window : windriver::FindWindows(filter)) {
    bench::PrintLine(windriver::Describe(window));
  }
  return kExitOk;
}

// Serves both wait and wait-gone; gone selects which outcome is awaited.
int WaitCommand(const Options& options, bool gone) {
  WindowFilter filter;
  if (auto error = windriver::ReadFilter(options, &filter)) return Usage(*error);
  const auto timeout = options.Integer(L"timeout", 10000);
  if (!timeout || *timeout < 0) return Usage(L"--timeout needs a number of milliseconds");
  const auto windows = WaitFor(filter, static_cast<DWORD>(*timeout), gone);
  // Printed before the outcome is judged, so a wait-gone that times out also shows the windows
  // that are still there.
  for (const auto& window : windows) bench::PrintLine(windriver::Describe(window));
  // The reverse of the condition that ends WaitFor early: if it holds, the wait ran out of time.
  if (windows.empty() != gone) {
    return Failed(gone ? L"a matching window is still there" : L"no window matches");
  }
  return kExitOk;
}

// These two give WaitCommand the single-argument signature that the command table's function
// pointer requires.
int Wait(const Options& options) { return WaitCommand(options, false); }
int WaitGone(const Options& options) { return WaitCommand(options, true); }

// Checks its own options first, then repeats the search for window and control until the control
// turns up, and posts the press exactly once.
int Press(const Options& options) {
  std::optional<int> id;
  if (auto text = options.Value(L"id")) {
    const auto number = bench::ParseInteger(*text);
    if (!number) return Usage(L"--id needs a number");
    id = static_cast<int>(*number);
  }
  const auto label = options.Value(L"label");
  // Equal means that both or neither were given. FindControl accepts a match on either one, so
  // giving both would leave the choice of control ambiguous.
  if (id.has_value() == label.has_value()) return Usage(L"press needs one of --id and --label");
  const std::wstring via = options.Value(L"via").value_or(L"click");
  if (via != L"click" && via != L"command") return Usage(L"--via is click or command");

  // The control may appear a little after its window, so wait for both together.
  const Stopwatch watch;
  for (;;) {
    // Searched afresh in each round, because the control list is a snapshot and a control created
    // later would never show up in an old one. This call can itself wait up to --timeout for the
    // window.
    Target target = FindTarget(options, 5000);
    if (!target.window)
      return target.status == kExitUsage ? Usage(target.error) : Failed(target.error);
    // Points into target.window, so target has to outlive every use of control, including the
    // output below.
    const auto* control = windriver::FindControl(*target.window, id, label);
    // BM_CLICK makes the button act as if clicked. The command form skips the button and gives its
    // parent the message a click would produce: id in the low word, BN_CLICKED in the high word,
    // and the control's handle in lParam. As BN_CLICKED is 0, id 6 gives a wParam of 6.
    if (control != nullptr) {
      // Posted, not sent: the press may open a modal loop that would keep a sent message from
      // returning.
      const BOOL posted = via == L"click"
                              ? PostMessageW(control->handle, BM_CLICK, 0, 0)
                              : PostMessageW(control->parent, WM_COMMAND,
                                             MAKEWPARAM(static_cast<WORD>(control->id), BN_CLICKED),
                                             reinterpret_cast<LPARAM>(control->handle));
      if (!posted) return Failed(L"PostMessage failed");
      JsonObject line;
      line.Hex("hwnd", reinterpret_cast<UINT_PTR>(target.window->handle))
          .Hex("control", reinterpret_cast<UINT_PTR>(control->handle))
          .Number("id", control->id)
          .Text("text", control->text)
          .Text("via", via);
      // Reports that the press was queued; the target may not have handled it yet.
      bench::PrintLine(line);
      return kExitOk;
    }
    // Measured from the first round and applied when a window was found without the control. If no
    // window matches, the loop has already ended through FindTarget's error.
    if (watch.Passed(5000)) return Failed(L"the window has no such control");
    Sleep(20);
  }
}

// Posts WM_CLOSE and returns without waiting for its effect. The target may still ask the user or
// ignore the message, so a script that needs the window gone has to follow up with wait-gone.
int Close(const Options& options) {
  Target target = FindTarget(options, 5000);
  if (!target.window) {
    return target.status == kExitUsage ? Usage(target.error) : Failed(target.error);
  }
  if (!PostMessageW(target.window->handle, WM_CLOSE, 0, 0)) return Failed(L"PostMessage failed");
  JsonObject line;
  line.Hex("hwnd", reinterpret_cast<UINT_PTR>(target.window->handle))
      .Text("class", target.window->className);
  bench::PrintLine(line);
  return kExitOk;
}

// Finds the window or control a message or a pixel read is aimed at.
std::optional<HWND> AimedWindow(const Options& options, const WindowInfo& window,
                                std::wstring* error) {
  // Without --control the top-level window itself is the aim. With it, an empty result means that
  // error has been filled in.
  const auto controlText = options.Value(L"control");
  if (!controlText) return window.handle;
  const auto id = bench::ParseInteger(*controlText);
  if (!id) {
    *error = L"--control needs a number";
    return std::nullopt;
  }
  // Passes no label, so only the id counts; if several controls share it, the first in enumeration
  // order is taken.
  const auto* control = windriver::FindControl(window, static_cast<int>(*id), std::nullopt);
  if (control == nullptr) {
    *error = L"the window has no control " + *controlText;
    return std::nullopt;
  }
  return control->handle;
}

int SendMessageCommand(const Options& options) {
  UINT message = 0;
  // A registered name takes precedence when --message is given as well.
  if (auto name = options.Value(L"registered")) {
    // Windows hands the same number to each program that registers the same name, so the driver
    // need not know the value the target received.
    message = RegisterWindowMessageW(name->c_str());
  } else if (auto number = options.Value(L"message")) {
    const auto value = bench::ParseInteger(*number);
    if (!value) return Usage(L"--message needs a number");
    message = static_cast<UINT>(*value);
  } else {
    return Usage(L"send-message needs --registered NAME or --message NUMBER");
  }
  // Both are sent as plain numbers and default to 0.
  const auto wparam = options.Integer(L"wparam", 0);
  const auto lparam = options.Integer(L"lparam", 0);
  if (!wparam || !lparam) return Usage(L"--wparam and --lparam need numbers");

  Target target = FindTarget(options, 5000);
  if (!target.window) {
    return target.status == kExitUsage ? Usage(target.error) : Failed(target.error);
  }
  std::wstring error;
  const auto aimed = AimedWindow(options, *target.window, &error);
  if (!aimed) return Usage(error);
  DWORD_PTR result = 0;
  // Sent instead of posted, because the command reports the window's answer. The function's own
  // return value tells only whether an answer came; the answer itself arrives in result, where 0
  // is a valid value.
  if (!SendMessageTimeoutW(*aimed, message, static_cast<WPARAM>(*wparam),
                           static_cast<LPARAM>(*lparam), SMTO_NORMAL, 5000, &result)) {
    return Failed(L"the window did not answer within 5 s");
  }
  JsonObject line;
  line.Hex("hwnd", reinterpret_cast<UINT_PTR>(*aimed))
      .Hex("message", message)
      .Number("result", static_cast<LONG_PTR>(result));
  // A dialog procedure hands its answer back through DWLP_MSGRESULT; the dialog manager
  // returns it as the message's result, and it also stays readable in the window's bytes.
  if (target.window->className == L"#32770" && *aimed == target.window->handle) {
    // Limited to the dialog window itself, since DWLP_MSGRESULT is an offset into the extra bytes
    // a dialog has. For a control or a window of another class it would not refer to a message
    // result.
    line.Number("msgresult", GetWindowLongPtrW(*aimed, DWLP_MSGRESULT));
  }
  bench::PrintLine(line);
  return kExitOk;
}

// "rrggbb*count,..." for one row of 32-bit BGRX pixels.
std::string RunsOfRow(const DWORD* row, int width) {
  // Run-length encodes the row from left to right: two red pixels and a green one give
  // "ff0000*2,00ff00*1".
  std::string runs;
  // The step is at the end of the body: x moves on by the whole run, which is at least one pixel
  // long, so the loop always advances.
  for (int x = 0; x < width;) {
    // Drops the fourth byte, which carries no colour in this format, so that pixels of equal
    // colour are not split into separate runs by it.
    const DWORD colour = row[x] & 0xFFFFFF;
    int count = 1;
    while (x + count < width && (row[x + count] & 0xFFFFFF) == colour) ++count;
    // Large enough: a comma, six hex digits, '*', at most ten digits of count and the null make 19
    // characters.
    char text[32];
    std::snprintf(text, sizeof text, "%s%06lx*%d", runs.empty() ? "" : ",",
                  static_cast<unsigned long>(colour), count);
    runs += text;
    x += count;
  }
  return runs;
}

// Copies the client area from the screen into a memory bitmap whose pixels can be read directly,
// then encodes the requested rows. Whatever covers the window on the screen is therefore part of
// the result.
int Pixels(const Options& options) {
  Target target = FindTarget(options, 5000);
  if (!target.window) {
    return target.status == kExitUsage ? Usage(target.error) : Failed(target.error);
  }
  std::wstring error;
  const auto aimed = AimedWindow(options, *target.window, &error);
  if (!aimed) return Usage(error);

  RECT client{};
  GetClientRect(*aimed, &client);
  // Treats the rectangle as two points and moves both to screen coordinates. A client area of 200
  // by 20 at screen position 100,50 changes from 0,0,200,20 to 100,50,300,70, so width and height
  // come out as before.
  MapWindowPoints(*aimed, nullptr, reinterpret_cast<POINT*>(&client), 2);
  const int width = client.right - client.left;
  const int height = client.bottom - client.top;
  if (width <= 0 || height <= 0) return Failed(L"the client area is empty");

  // What the screen shows: the X root window, as a player would see it.
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down rows
  info.bmiHeader.biPlanes = 1;
  // At 32 bits each pixel is one DWORD and rows need no padding, which the row arithmetic below
  // relies on.
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  const HDC screen = GetDC(nullptr);
  const HDC memory = CreateCompatibleDC(screen);
  void* bits = nullptr;
  // Sets bits to the pixel memory, which belongs to the bitmap and may be read only until the
  // bitmap is deleted.
  const HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  const HGDIOBJ previous = SelectObject(memory, bitmap);
  const BOOL copied = BitBlt(memory, 0, 0, width, height, screen, client.left, client.top, SRCCOPY);
  // GDI may batch drawing calls, so the copy has to be completed before the program reads the
  // bitmap's memory itself.
  GdiFlush();

  std::vector<int> rows;
  if (options.Has(L"all-rows")) {
    for (int y = 0; y < height; ++y) rows.push_back(y);
  } else {
    // The default is the middle row: a height of 21 gives row 10.
    const auto y = options.Integer(L"y", height / 2);
    if (!y || *y < 0 || *y >= height) return Usage(L"--y must lie inside the client area");
    rows.push_back(static_cast<int>(*y));
  }
  std::vector<std::string> rowLines;
  for (const int y : rows) {
    // Rows are stored top-down, so row y starts y * width pixels in: with a width of 200, row 3
    // starts at pixel 600. The cast makes the product a size_t before it can overflow an int.
    const DWORD* row = static_cast<const DWORD*>(bits) + static_cast<std::size_t>(y) * width;
    JsonObject item;
    item.Number("y", y).Text("runs", std::string_view(RunsOfRow(row, width)));
    rowLines.push_back(item.Finish());
  }
  // The bitmap has to be deselected before it is deleted, as GDI does not delete a bitmap that is
  // still selected into a device context.
  SelectObject(memory, previous);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  // Tested only after the cleanup, so that a failed copy releases the same objects as a good one.
  if (!copied) return Failed(L"BitBlt from the screen failed");

  JsonObject line;
  line.Hex("hwnd", reinterpret_cast<UINT_PTR>(*aimed))
      .Rect("rect", client)
      .Number("width", width)
      .Number("height", height)
      .Raw("rows", bench::JsonArray(rowLines));
  bench::PrintLine(line);
  return kExitOk;
}

// Splits "HKLM\sub\key" into its root and its path.
bool SplitKeyPath(const std::wstring& path, HKEY* root, std::wstring* subKey) {
  // "HKLM\SOFTWARE\X" gives the root HKLM and the path "SOFTWARE\X". Without a backslash the whole
  // text is the root name and the path is empty. Root names are compared case-sensitively, and on
  // a false return root is left untouched.
  const auto slash = path.find(L'\\');
  const std::wstring head = path.substr(0, slash);
  *subKey = slash == std::wstring::npos ? L"" : path.substr(slash + 1);
  if (head == L"HKLM" || head == L"HKEY_LOCAL_MACHINE") {
    *root = HKEY_LOCAL_MACHINE;
  } else if (head == L"HKCU" || head == L"HKEY_CURRENT_USER") {
    *root = HKEY_CURRENT_USER;
  } else {
    return false;
  }
  return true;
}

// Replaces a key's DACL. The wine server keeps security only in memory, so this must run in
// the same wineserver run as the program that is to meet it.
int SetKeyDacl(const Options& options) {
  if (options.Positional().size() != 2) return Usage(L"set-key-dacl KEY SDDL");
  HKEY root = nullptr;
  std::wstring subKey;
  if (!SplitKeyPath(options.Positional()[0], &root, &subKey)) {
    return Usage(L"the key must start with HKLM\\ or HKCU\\");
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Allocates the descriptor, which this function then owns and has to release with LocalFree.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          options.Positional()[1].c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return Failed(L"the SDDL text is not valid");
  }
  HKEY key = nullptr;
  // WRITE_DAC is the right needed to replace the DACL. If the open fails, its status is kept and
  // the setting step is skipped.
  LONG status = RegOpenKeyExW(root, subKey.c_str(), 0, WRITE_DAC | READ_CONTROL, &key);
  if (status == ERROR_SUCCESS) {
    // Only the DACL is taken from the descriptor; an owner or group named in the SDDL text has no
    // effect.
    status = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor);
    RegCloseKey(key);
  }
  // Comes before the status check, so that the descriptor is released on success and on failure.
  LocalFree(descriptor);
  if (status != ERROR_SUCCESS) return Failed(L"the key's DACL could not be set");

  // Report what the new DACL allows, as a program opening the key would meet it.
  HKEY probe = nullptr;
  // Both probes are reported as raw error codes. A DACL that grants reading only refuses this open
  // with 5 (ERROR_ACCESS_DENIED), while the read-only open below returns 0.
  const LONG readWrite =
      RegOpenKeyExW(root, subKey.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &probe);
  if (readWrite == ERROR_SUCCESS) RegCloseKey(probe);
  const LONG readOnly = RegOpenKeyExW(root, subKey.c_str(), 0, KEY_QUERY_VALUE, &probe);
  if (readOnly == ERROR_SUCCESS) RegCloseKey(probe);
  JsonObject line;
  line.Text("key", options.Positional()[0])
      .Text("sddl", options.Positional()[1])
      .Number("open_query_set", readWrite)
      .Number("open_query", readOnly);
  bench::PrintLine(line);
  return kExitOk;
}

// (Re)defines a drive letter through Wine's mount manager, as winecfg does. The mount manager
// reads a drive's volume label only when the drive is defined, so this is how a disc is
// "inserted" or "ejected" while a program runs: change the directory's files and label, then
// define the drive again.
int DefineDrive(const Options& options) {
  // Validates the arguments, sends the definition to the mount manager, and finally reads the
  // drive back through ordinary Win32 calls so the caller can see what a program would see.
  if (options.Positional().size() != 3) return Usage(L"define-drive LETTER cdrom|fixed UNIX-DIR");
  const std::wstring& letterText = options.Positional()[0];
  const std::wstring& typeText = options.Positional()[1];
  // Only the first character is used, here and below, so "D:" works like "D".
  if (letterText.empty() || !iswalpha(letterText[0]))
    return Usage(L"LETTER must be a drive letter");
  ULONG type = 0;
  if (typeText == L"cdrom") {
    type = DRIVE_CDROM;
  } else if (typeText == L"fixed") {
    type = DRIVE_FIXED;
  } else {
    return Usage(L"the drive type is cdrom or fixed");
  }
  const std::string mountPoint = bench::ToUtf8(options.Positional()[2]);  // Unix paths are UTF-8

  // The Wine extension IOCTL_MOUNTMGR_DEFINE_UNIX_DRIVE. Its input record gained a 64-bit field
  // before the letter in later Wine versions; both layouts are tried. A layout the mount
  // manager does not use reads the letter from another offset, finds no valid letter there and
  // is refused without any effect, so at most one attempt takes effect.
  constexpr DWORD kDefineUnixDrive = (0x6D << 16) | (3 << 14) | (32 << 2);  // 'm', fn 32
  const HANDLE manager =
      CreateFileW(L"\\\\.\\MountPointManager", GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (manager == INVALID_HANDLE_VALUE) return Failed(L"cannot open the mount manager");
  bool defined = false;
  // Offset 24 is the layout with the extra 64-bit field, 16 the one without it. The record is
  // built anew for each attempt.
  for (const std::size_t letterOffset : {std::size_t{24}, std::size_t{16}}) {
    // Room for the fixed part, the path and its null. At letter offset 24 a path of 7 bytes needs
    // 24 + 8 + 7 + 1 = 40 bytes. The zero fill supplies the terminating null and leaves the
    // offsets that are not set at 0.
    std::vector<unsigned char> record(letterOffset + 8 + mountPoint.size() + 1, 0);
    // Both helpers store the low byte first, so 0x1234 becomes 34 12. Writing bytes lets one piece
    // of code build both layouts without a struct for each.
    const auto put16 = [&](std::size_t at, unsigned value) {
      record[at] = static_cast<unsigned char>(value);
      record[at + 1] = static_cast<unsigned char>(value >> 8);
    };
    const auto put32 = [&](std::size_t at, unsigned long value) {
      for (int i = 0; i < 4; ++i) record[at + i] = static_cast<unsigned char>(value >> (8 * i));
    };
    const std::size_t stringOffset = letterOffset + 8;  // after letter and three offsets
    // Size and type come first in both layouts; what follows is placed relative to letterOffset.
    put32(0, static_cast<unsigned long>(record.size()));
    put32(4, type);
    put16(letterOffset, towlower(letterText[0]));
    // An offset from the start of the record, not a pointer: 32 in the longer layout and 24 in the
    // shorter.
    put16(letterOffset + 2, static_cast<unsigned>(stringOffset));  // mount point
    std::copy(mountPoint.begin(), mountPoint.end(), record.begin() + stringOffset);
    DWORD returned = 0;
    // Success ends the loop, so the second layout is sent only after the first was refused.
    if (DeviceIoControl(manager, kDefineUnixDrive, record.data(), static_cast<DWORD>(record.size()),
                        nullptr, 0, &returned, nullptr)) {
      defined = true;
      break;
    }
  }
  CloseHandle(manager);
  if (!defined) return Failed(L"the mount manager refused the drive");

  const std::wstring root = std::wstring(1, static_cast<wchar_t>(towupper(letterText[0]))) + L":\\";
  wchar_t label[MAX_PATH + 1] = {};
  // If the volume cannot be read, the zeroed buffer leaves the label empty and the line is still
  // printed.
  GetVolumeInformationW(root.c_str(), label, MAX_PATH + 1, nullptr, nullptr, nullptr, nullptr, 0);
  JsonObject line;
  line.Text("root", root)
      .Number("type", GetDriveTypeW(root.c_str()))
      .Text("label", std::wstring_view(label));
  bench::PrintLine(line);
  return kExitOk;
}

int SysInfo(const Options&) {
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, temp);
  // Whether a file can be created there. (Wine's GetTempFileName reports a name even when it
  // could not create the file, so the probe creates one itself.)
  const std::wstring probe = std::wstring(temp) + L"windriver-probe.tmp";
  // The path from GetTempPathW ends in a backslash, so the name can be appended directly.
  // CREATE_NEW fails if the file already exists, and the delete-on-close flag removes the probe as
  // soon as its handle is closed.
  const HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  // Read at once, before another API call can replace the error code. 0 means the file could be
  // created.
  const DWORD tempError = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  const HDC screen = GetDC(nullptr);
  // 96 stands for the normal scale of 100 %.
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  JsonObject line;
  line.Hex("langid", GetUserDefaultLangID())
      .Hex("system_langid", GetSystemDefaultLangID())
      .Hex("user_lcid", GetUserDefaultLCID())
      .Hex("ui_langid", GetUserDefaultUILanguage())
      .Number("acp", GetACP())
      .Number("oemcp", GetOEMCP())
      .Text("temp", std::wstring_view(temp))
      .Number("temp_file_error", tempError)
      .Number("screen_width", GetSystemMetrics(SM_CXSCREEN))
      .Number("screen_height", GetSystemMetrics(SM_CYSCREEN))
      .Number("dpi", dpi);
  bench::PrintLine(line);
  return kExitOk;
}

int Drives(const Options&) {
  const DWORD mask = GetLogicalDrives();
  for (int letter = 0; letter < 26; ++letter) {
    // Bit 0 stands for A, bit 1 for B and so on: a mask of 0xC has bits 2 and 3 set and lists C
    // and D.
    if ((mask & (1u << letter)) == 0) continue;
    const std::wstring root = std::wstring(1, static_cast<wchar_t>(L'A' + letter)) + L":\\";
    wchar_t label[MAX_PATH + 1] = {};
    // Can fail for a drive that exists, such as a CD drive without a disc. The drive is still
    // listed, with an empty label and the error code.
    const BOOL hasLabel = GetVolumeInformationW(root.c_str(), label, MAX_PATH + 1, nullptr, nullptr,
                                                nullptr, nullptr, 0);
    // Taken before the free-space call, which could overwrite the error code.
    const DWORD labelError = hasLabel ? 0 : GetLastError();
    // The two totals are what gets printed. The amount available to the current user, which a
    // quota can make smaller, is received but not reported.
    ULARGE_INTEGER available{}, total{}, totalFree{};
    // If this fails, both sizes are printed as -1, which keeps an unreadable drive apart from a
    // full one with 0 bytes free.
    const BOOL hasSpace = GetDiskFreeSpaceExW(root.c_str(), &available, &total, &totalFree);
    JsonObject line;
    line.Text("root", root)
        .Number("type", GetDriveTypeW(root.c_str()))
        .Text("label", std::wstring_view(label))
        .Number("label_error", labelError)
        .Number("free_bytes", hasSpace ? static_cast<long long>(totalFree.QuadPart) : -1)
        .Number("total_bytes", hasSpace ? static_cast<long long>(total.QuadPart) : -1);
    bench::PrintLine(line);
  }
  return kExitOk;
}

// Prints one line for each process, so several instances of the same program appear separately
// under their own ids.
int Processes(const Options&) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return Failed(L"no process snapshot");
  PROCESSENTRY32W entry;
  // Has to be set before the first call, which fails without it.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    JsonObject line;
    line.Number("pid", entry.th32ProcessID).Text("image", std::wstring_view(entry.szExeFile));
    bench::PrintLine(line);
  }
  CloseHandle(snapshot);
  return kExitOk;
}

// Whether a named mutex exists and whether another process holds it.
int MutexState(const Options& options) {
  if (options.Positional().size() != 1) return Usage(L"mutex NAME");
  const std::wstring& name = options.Positional()[0];
  // Opens an existing mutex only. Creating one here would make the name exist and change the very
  // state being asked about.
  const HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  const char* state = "absent";
  if (mutex != nullptr) {
    // A timeout of 0 asks without blocking. If the wait succeeds, this thread now owns the mutex.
    const DWORD wait = WaitForSingleObject(mutex, 0);
    if (wait == WAIT_TIMEOUT) {
      state = "held";
    } else {
      state = "free";
      // Gives back the ownership the wait just took. An abandoned mutex, whose owner ended without
      // releasing it, also passes to the waiter, so it counts as free and needs the same release.
      if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(mutex);
    }
    CloseHandle(mutex);
  }
  JsonObject line;
  line.Text("mutex", name).Text("state", std::string_view(state));
  bench::PrintLine(line);
  return kExitOk;
}

// The ProductVersion text of an executable, as its first translation gives it.
int Version(const Options& options) {
  if (options.Positional().size() != 1) return Usage(L"version PATH");
  const std::wstring& path = options.Positional()[0];
  JsonObject line;
  line.Text("path", path);
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  // A file without version data is an answer and not a failure: the line carries null and the
  // error code, and the exit code stays 0.
  if (size == 0) {
    line.Raw("product_version", "null").Number("error", GetLastError());
    bench::PrintLine(line);
    return kExitOk;
  }
  // VerQueryValueW returns pointers into this buffer, so it has to live until the version text has
  // been copied.
  std::vector<unsigned char> data(size);
  GetFileVersionInfoW(path.c_str(), handle, size, data.data());
  // Mirrors one entry of the resource's translation table: two 16-bit values, language first.
  struct Translation {
    WORD language;
    WORD codePage;
  };
  Translation* translation = nullptr;
  UINT length = 0;
  std::wstring value;
  // Keeps a version text that is present but empty apart from one that is missing, which is
  // printed as null.
  bool found = false;
  if (VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation",
                     reinterpret_cast<void**>(&translation), &length) &&
      length >= sizeof(Translation)) {
    wchar_t query[64];
    // The string table is named by language and code page in four hex digits each: 0x0409 and
    // 0x04b0 give "\StringFileInfo\040904b0\ProductVersion". That is 39 characters, so the buffer
    // of 64 is sufficient.
    std::swprintf(query, 64, L"\\StringFileInfo\\%04x%04x\\ProductVersion", translation->language,
                  translation->codePage);
    wchar_t* text = nullptr;
    if (VerQueryValueW(data.data(), query, reinterpret_cast<void**>(&text), &length)) {
      value = text;
      found = true;
    }
  }
  line.Number("resource_bytes", size);
  if (found) {
    line.Text("product_version", value);
  } else {
    line.Raw("product_version", "null");
  }
  bench::PrintLine(line);
  return kExitOk;
}

// ---- command table ----------------------------------------------------------------------

struct Command {
  // Compared exactly with the first argument.
  const wchar_t* name;
  int (*run)(const Options&);
  const char* usage;
  std::vector<std::wstring> options;  // beyond the window filter, where the command takes it
  // Options that stand alone without a value. The parser has to be told of them, or it could not
  // know whether the next argument belongs to them.
  std::vector<std::wstring> flags;
  // Makes main accept the window filter's options as well, so they need not be repeated in each
  // row.
  bool takesFilter;
};

// The single table behind both the help text and the dispatch in main. A new command needs a row
// here, and an option its code reads has to be listed in that row, or main rejects it as unknown.
const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {L"list",
       List,
       "list [FILTER]  the matching top-level windows with their controls",
       {},
       {},
       true},
      {L"wait",
       Wait,
       "wait [FILTER] [--timeout MS]  until a window matches (default 10000 ms)",
       {L"timeout"},
       {},
       true},
      {L"wait-gone",
       WaitGone,
       "wait-gone [FILTER] [--timeout MS]  until no window matches",
       {L"timeout"},
       {},
       true},
      {L"press",
       Press,
       "press (--id N | --label TEXT) [--via click|command] [FILTER] [--timeout MS]\n"
       "    click: posts BM_CLICK to the button; command: posts WM_COMMAND/BN_CLICKED to its "
       "parent",
       {L"id", L"label", L"via", L"timeout"},
       {},
       true},
      {L"close",
       Close,
       "close [FILTER] [--timeout MS]  posts WM_CLOSE to the window",
       {L"timeout"},
       {},
       true},
      {L"send-message",
       SendMessageCommand,
       "send-message (--registered NAME | --message N) [--wparam N] [--lparam N] [--control ID]\n"
       "    [FILTER]  sends the message and prints its result (and DWLP_MSGRESULT of a dialog)",
       {L"registered", L"message", L"wparam", L"lparam", L"control", L"timeout"},
       {},
       true},
      {L"pixels",
       Pixels,
       "pixels [--control ID] [--y ROW | --all-rows] [FILTER]  screen pixels of the client area\n"
       "    as runs \"rrggbb*count,...\" along a row (default: the middle row)",
       {L"control", L"y", L"timeout"},
       {L"all-rows"},
       true},
      {L"set-key-dacl",
       SetKeyDacl,
       "set-key-dacl KEY SDDL  e.g. \"HKLM\\SOFTWARE\\X\" \"D:P(A;;KR;;;WD)\"",
       {},
       {},
       false},
      {L"define-drive",
       DefineDrive,
       "define-drive LETTER cdrom|fixed UNIX-DIR  (re)defines a drive; its label is read anew",
       {},
       {},
       false},
      {L"sysinfo",
       SysInfo,
       "sysinfo  language id, code pages, temporary directory, screen",
       {},
       {},
       false},
      {L"drives",
       Drives,
       "drives  every drive letter: type, volume label, free bytes",
       {},
       {},
       false},
      {L"processes", Processes, "processes  the process list as a program sees it", {}, {}, false},
      {L"mutex", MutexState, "mutex NAME  absent, free or held", {}, {}, false},
      {L"version", Version, "version PATH  the ProductVersion of an executable", {}, {}, false},
  };
  return commands;
}

void PrintHelp() {
  std::string text =
      "windriver COMMAND [ARGS]: reads and drives windows of another program under this\n"
      "wineserver; prints one JSON object per line (UTF-8). Exit 0 done, 1 not found or failed,\n"
      "2 bad usage.\n\nFILTER: [--image NAME|*] (default updater.exe) [--class C] [--caption "
      "EXACT]\n        [--text PART] [--has-control ID] [--hwnd H] [--visible]\n\nCommands:\n";
  // Built from the table, so the list of commands follows its rows and their order.
  for (const auto& command : Commands()) text += std::string("  ") + command.usage + "\n";
  bench::WriteOut(text);
}

}  // namespace

// Finds the command's row, parses the remaining arguments with that row's flags, rejects options
// the row does not know, and only then runs the command. Its return value becomes the exit code.
int main() {
  const auto args = bench::CommandArguments();
  if (args.empty() || args[0] == L"--help" || args[0] == L"help") {
    PrintHelp();
    // The help is printed in both cases, but calling the program without arguments counts as bad
    // usage.
    return args.empty() ? kExitUsage : kExitOk;
  }
  for (const auto& command : Commands()) {
    if (args[0] != command.name) continue;
    Options options;
    const std::vector<std::wstring> rest(args.begin() + 1, args.end());
    std::vector<std::wstring> flags = command.flags;
    // The filter's one option without a value; the others take one and are only checked by name
    // below.
    if (command.takesFilter) flags.push_back(L"visible");
    if (auto error = Options::Parse(rest, flags, &options)) return Usage(*error);
    // A mistyped option is reported here instead of being ignored, which could otherwise make a
    // command act on a window the caller did not mean.
    for (const auto& name : options.Names()) {
      bool known = false;
      for (const auto& option : command.options) known = known || option == name;
      for (const auto& flag : command.flags) known = known || flag == name;
      if (command.takesFilter) {
        for (const auto& option : windriver::FilterOptionNames()) known = known || option == name;
      }
      if (!known) return Usage(L"unknown option --" + name);
    }
    return command.run(options);
  }
  return Usage(L"unknown command " + args[0] + L" (try --help)");
}
