// Windows-side tests of the status dialog: its texts and fonts, the redraw requests SetProgress
// sends, Cancel and the close box, the AutoPlay answer, and the bar's pixels.
#include "ui/status_dialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/updater_state.h"
#include "resource_ids.h"
#include "text/message_font.h"
#include "ui/main_window.h"

namespace {

constexpr COLORREF kBlack = RGB(0, 0, 0);
constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr COLORREF kWhite = RGB(255, 255, 255);

// A message sent on this thread, with the stored progress at the moment it arrived.
struct SentMessage {
  HWND window;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  // Taken in the hook, before the window procedure runs, so a redraw request shows the raw value
  // that SetProgress stored and not the clamped one.
  int progressAtArrival;
  // Lets the cancel test prove that the abort flag was already set when WM_DESTROY arrived.
  int abortAtArrival;
};

// Collects the messages sent to any window of this thread, so tests clear it right before the step
// they observe.
std::vector<SentMessage> gSent;

// A WH_CALLWNDPROC hook sees messages on their way from SendMessage to the window procedure.
// Messages that DispatchMessage delivers from the queue do not pass through it, so a posted
// message shows up only through what its handling sends.
LRESULT CALLBACK RecordSent(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HC_ACTION) {
    // The structure is valid only during this call, so its fields are copied into the record.
    const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
    gSent.push_back({sent->hwnd, sent->message, sent->wParam, sent->lParam, gState.progressPercent,
                     gState.abortRequested});
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

// Uses the same conversion and the same 2048-byte size as the dialog's own labelling, so the
// expected and the shown text are converted and cut alike.
std::string Narrow(MessageId id) {
  char text[2048];
  NarrowTextCut(MessageText(id), text, sizeof text);
  return text;
}

std::string WindowText(HWND window) {
  // Twice the size of the dialog's text buffers, so a cut seen in a test comes from the dialog and
  // not from this helper.
  char text[4096];
  GetWindowTextA(window, text, sizeof text);
  return text;
}

std::string ItemText(int item) { return WindowText(GetDlgItem(gState.statusDialog, item)); }

HFONT ItemFont(int item) {
  return reinterpret_cast<HFONT>(
      SendMessageA(GetDlgItem(gState.statusDialog, item), WM_GETFONT, 0, 0));
}

// Handles what is queued and returns without waiting once the queue is empty. PeekMessage also
// produces WM_PAINT for windows with an invalid area, so pending painting is caught up too.
void Drain() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

// Runs each test against a real main window, with the hook recording the messages sent on this
// thread. The catalogue, the font and the window class are made once for the suite; the state, the
// main window and the hook are made anew for each test.
class StatusDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FillCatalogue();
    SelectLanguageFor(0x0409);
    CreateMessageFont();
    RegisterMainClass(GetModuleHandleA(nullptr));
  }
  void SetUp() override {
    ResetUpdaterState();
    // Set after the reset so that the reset cannot undo it. StatusDialogProc compares each message
    // with this number first, and a 0 would match WM_NULL.
    gState.autoPlayMessage = RegisterWindowMessageA("QueryCancelAutoPlay");
    ASSERT_EQ(CreateMainWindow(GetModuleHandleA(nullptr), SW_SHOWNORMAL), 1);
    // Lets the main window finish its queued start-up work before the hook goes in, so that tests
    // begin with a quiet window and an empty record.
    Drain();
    gSent.clear();
    hook_ = SetWindowsHookExA(WH_CALLWNDPROC, RecordSent, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook_, nullptr);
  }
  void TearDown() override {
    // Removed first, so the clean-up below is no longer recorded.
    UnhookWindowsHookEx(hook_);
    // Also ends a status dialog that a test left open: Windows destroys owned windows with their
    // owner, and the dialog's WM_DESTROY handling then deletes the red brush and clears the
    // visibility flag.
    if (IsWindow(gState.mainWindow)) DestroyWindow(gState.mainWindow);
    Drain();
    // The text test switches languages, so English is selected again for the tests that follow.
    SelectLanguageFor(0x0409);
    ResetUpdaterState();
  }
  // Redraw requests that reached the given window since the last clear.
  static std::vector<SentMessage> RedrawsTo(HWND window) {
    std::vector<SentMessage> found;
    for (const SentMessage& sent : gSent) {
      if (sent.message == kProgressRedrawMessage && sent.window == window) found.push_back(sent);
    }
    return found;
  }
  // Counts requests to every window, so that one sent to a window other than the dialog is noticed
  // as well.
  static int RedrawsAnywhere() {
    int count = 0;
    for (const SentMessage& sent : gSent) count += sent.message == kProgressRedrawMessage;
    return count;
  }
  HHOOK hook_ = nullptr;
};

TEST_F(StatusDialogTest, ShowsTheCatalogueTextsInTheCatalogueFont) {
  struct Case {
    const char* what;
    unsigned short languageId;
  } cases[] = {{"English", 0x0409}, {"German", 0x0407}, {"French", 0x040C}};
  std::string englishTitle;
  for (const Case& c : cases) {
    SelectLanguageFor(c.languageId);
    gState.progressPercent = 77;  // initialisation starts the bar from 0
    ShowStatusDialog();
    HWND dialog = gState.statusDialog;
    ASSERT_NE(dialog, nullptr) << c.what;
    EXPECT_EQ(gState.statusVisible, 1) << c.what;
    EXPECT_TRUE(IsWindowVisible(dialog)) << c.what;
    EXPECT_EQ(GetWindow(dialog, GW_OWNER), gState.mainWindow) << c.what;
    EXPECT_EQ(gState.progressPercent, 0) << c.what;

    EXPECT_EQ(WindowText(dialog), Narrow(MsgApplying)) << c.what;
    EXPECT_EQ(ItemText(kStatusHeadingItem), Narrow(MsgTitle)) << c.what;
    EXPECT_EQ(ItemText(kStatusCancelItem), Narrow(MsgCancel)) << c.what;
    EXPECT_EQ(ItemText(kStatusSecondHeadingItem), "") << c.what;
    EXPECT_EQ(ItemText(kStatusLineItem), "") << c.what;
    EXPECT_EQ(ItemText(kStatusProgressItem), "") << c.what;
    EXPECT_EQ(ItemFont(kStatusHeadingItem), MessageFont()) << c.what;
    EXPECT_EQ(ItemFont(kStatusCancelItem), MessageFont()) << c.what;

    RECT owner, shown;
    GetWindowRect(gState.mainWindow, &owner);
    GetWindowRect(dialog, &shown);
    // Halving an odd sum drops half a pixel, for example 257 / 2 = 128, so the two centres may
    // differ by 1.
    EXPECT_NEAR((shown.left + shown.right) / 2, (owner.left + owner.right) / 2, 1) << c.what;
    EXPECT_NEAR((shown.top + shown.bottom) / 2, (owner.top + owner.bottom) / 2, 1) << c.what;

    // The expected texts come from the same selected language as the shown ones and would agree
    // even if the selection had no effect. Comparing with the English caption proves that the
    // language really changed.
    if (c.languageId == 0x0409) {
      englishTitle = WindowText(dialog);
    } else {
      EXPECT_NE(WindowText(dialog), englishTitle) << c.what;
    }
    // Destroyed directly and not through CloseStatusDialog, so the checks below show that the
    // WM_DESTROY handling alone clears the state. The cleared flag is also what lets the next
    // round open a new dialog.
    DestroyWindow(dialog);
    EXPECT_EQ(gState.statusVisible, 0) << c.what;
    EXPECT_EQ(gState.statusDialog, nullptr) << c.what;
  }
}

TEST_F(StatusDialogTest, ItemsGetTheFontWithoutRedrawBeforeTheirText) {
  ShowStatusDialog();
  HWND line = GetDlgItem(gState.statusDialog, kStatusLineItem);
  gSent.clear();
  SetItemTextAndFont(gState.statusDialog, kStatusLineItem, "objects.package");
  std::vector<SentMessage> toLine;
  // Keeps only the two message kinds of interest, in the order in which they reached the item.
  for (const SentMessage& sent : gSent) {
    if (sent.window == line && (sent.message == WM_SETFONT || sent.message == WM_SETTEXT)) {
      toLine.push_back(sent);
    }
  }
  ASSERT_EQ(toLine.size(), 2u);
  EXPECT_EQ(toLine[0].message, static_cast<UINT>(WM_SETFONT));
  EXPECT_EQ(reinterpret_cast<HFONT>(toLine[0].wParam), MessageFont());
  // For WM_SETFONT an lParam of FALSE means no immediate redraw, so the old text is not drawn
  // again in the new font just before it is replaced.
  EXPECT_EQ(toLine[0].lParam, FALSE);
  EXPECT_EQ(toLine[1].message, static_cast<UINT>(WM_SETTEXT));
  EXPECT_EQ(WindowText(line), "objects.package");
}

TEST_F(StatusDialogTest, ASecondShowChangesNothing) {
  ShowStatusDialog();
  HWND dialog = gState.statusDialog;
  SetProgress(40);
  // Changed without going through the dialog's code: if the second show labelled its items again,
  // the catalogue text would return here.
  SetWindowTextA(GetDlgItem(dialog, kStatusHeadingItem), "kept");
  gSent.clear();
  ShowStatusDialog();
  // Copied before the checks, because reading an item's text sends messages that the hook would
  // add to gSent.
  const std::vector<SentMessage> sentByShow = gSent;
  EXPECT_EQ(gState.statusDialog, dialog);
  EXPECT_EQ(gState.progressPercent, 40);
  EXPECT_EQ(ItemText(kStatusHeadingItem), "kept");
  for (const SentMessage& sent : sentByShow) {
    ADD_FAILURE() << "message " << sent.message << " sent to " << sent.window;
  }
}

TEST_F(StatusDialogTest, SetProgressRedrawsOncePerChangeAndClampsOnRedraw) {
  ShowStatusDialog();
  HWND dialog = gState.statusDialog;
  struct Step {
    int percent;
    int redrawsSoFar;
    int storedAfter;
  } steps[] = {
      {40, 1, 40},    // a change redraws
      {40, 1, 40},    // the same value again does not
      {150, 2, 100},  // stored raw, clamped and stored back by the redraw
      {150, 3, 100},  // 150 differs from the stored 100, so it redraws again
      {100, 3, 100},  // equal to the clamped value: nothing
      {-5, 4, 0},     // draws as 0 and stores 0
      {0, 4, 0},      // equal to the stored 0
      {-5, 5, 0},     // -5 differs from the stored 0
      {100, 6, 100},  // the whole bar
  };
  gSent.clear();
  for (const Step& step : steps) {
    SetProgress(step.percent);
    // The record is not cleared between steps, so the expected count is cumulative. The count is
    // right as soon as SetProgress returns, because the request is sent and not posted.
    ASSERT_EQ(static_cast<int>(RedrawsTo(dialog).size()), step.redrawsSoFar)
        << "after " << step.percent;
    EXPECT_EQ(gState.progressPercent, step.storedAfter) << "after " << step.percent;
  }
  // Each redraw found the raw value that SetProgress had stored, and carried no parameters.
  std::vector<int> seen;
  for (const SentMessage& sent : RedrawsTo(dialog)) {
    seen.push_back(sent.progressAtArrival);
    EXPECT_EQ(sent.wParam, 0u);
    EXPECT_EQ(sent.lParam, 0);
  }
  // Nine steps give six entries: the second 40, the 100 after 150 and the 0 after -5 equal the
  // stored value and send nothing. Both 150s and both -5s appear unclamped, since the clamping
  // happens later, in the redraw.
  EXPECT_EQ(seen, (std::vector<int>{40, 150, 150, -5, -5, 100}));
  EXPECT_EQ(RedrawsAnywhere(), 6);
}

TEST_F(StatusDialogTest, NothingIsSentOrStoredWhileTheDialogIsNotShown) {
  SetProgress(40);
  SetStatusText(u"objects.package");
  EXPECT_EQ(gState.progressPercent, 0);
  EXPECT_EQ(RedrawsAnywhere(), 0);

  // Only the visibility flag guards: a window left in statusDialog gets nothing either.
  HWND stray = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                               GetModuleHandleA(nullptr), nullptr);
  gState.statusDialog = stray;
  // Creating the stray window sent messages of its own, which must not count against the empty
  // record expected below.
  gSent.clear();
  SetProgress(60);
  SetStatusText(u"x");
  EXPECT_EQ(gState.progressPercent, 0);
  EXPECT_TRUE(gSent.empty());
  gState.statusDialog = nullptr;
  DestroyWindow(stray);
}

TEST_F(StatusDialogTest, CancelAndTheCloseBoxAbortTheRunAndCloseTheDialog) {
  struct Case {
    const char* what;
    // All three ways end in OnCommand with identifier 2 and notification 0: the button sends that
    // command itself, while SC_CLOSE leads to WM_CLOSE, which the standard dialog handling turns
    // into it.
    void (*press)(HWND dialog);
  } cases[] = {
      {"Cancel button",
       [](HWND dialog) { SendMessageA(GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0); }},
      {"close box", [](HWND dialog) { SendMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); }},
      {"WM_CLOSE", [](HWND dialog) { PostMessageA(dialog, WM_CLOSE, 0, 0); }},
  };
  for (const Case& c : cases) {
    // Showing the dialog does not clear the flag, so the 1 left by the previous round would make
    // the check below pass without a cancel.
    gState.abortRequested = 0;
    ShowStatusDialog();
    HWND dialog = gState.statusDialog;
    SetProgress(30);
    gSent.clear();
    c.press(dialog);
    // The standard handling of WM_CLOSE posts the cancel command, and the last case posts WM_CLOSE
    // itself, so the dialog is gone only after the queue has been worked off.
    Drain();
    EXPECT_EQ(gState.abortRequested, 1) << c.what;
    EXPECT_FALSE(IsWindow(dialog)) << c.what;
    EXPECT_EQ(gState.statusVisible, 0) << c.what;
    EXPECT_EQ(gState.statusDialog, nullptr) << c.what;
    bool destroyed = false;
    for (const SentMessage& sent : gSent) {
      if (sent.window == dialog && sent.message == WM_DESTROY) {
        destroyed = true;
        // OnCommand sets the flag before it calls CloseStatusDialog, so code that runs during the
        // destruction already sees the abort.
        EXPECT_EQ(sent.abortAtArrival, 1) << c.what << ": abort is set before the destroy";
      }
    }
    EXPECT_TRUE(destroyed) << c.what;

    gSent.clear();
    // Returns at the visibility check, so the stored 30 stays; closing the dialog does not reset
    // it.
    SetProgress(70);
    SetStatusText(u"after cancel");
    EXPECT_EQ(gState.progressPercent, 30) << c.what;
    EXPECT_EQ(RedrawsAnywhere(), 0) << c.what;
  }
}

TEST_F(StatusDialogTest, OtherCommandsDoNotCancel) {
  ShowStatusDialog();
  HWND dialog = gState.statusDialog;
  // OnCommand compares the whole wParam with IDCANCEL. BN_SETFOCUS is 6 and sits in the high word,
  // so the first value is 0x00060002 and not 2.
  const WPARAM commands[] = {MAKEWPARAM(IDCANCEL, BN_SETFOCUS), MAKEWPARAM(IDOK, BN_CLICKED),
                             MAKEWPARAM(kStatusLineItem, 0)};
  for (WPARAM command : commands) {
    SendMessageA(dialog, WM_COMMAND, command, 0);
    EXPECT_EQ(gState.abortRequested, 0) << command;
    EXPECT_TRUE(IsWindow(dialog)) << command;
    EXPECT_EQ(gState.statusVisible, 1) << command;
  }
}

TEST_F(StatusDialogTest, AnswersQueryCancelAutoPlayWithOne) {
  ShowStatusDialog();
  // The 1 is the DWLP_MSGRESULT value that the handler sets; returning TRUE from the dialog
  // procedure makes the dialog's window hand it back to the sender.
  EXPECT_EQ(SendMessageA(gState.statusDialog, gState.autoPlayMessage, 0, 0), 1);
  // The main window answers the same while the dialog is up.
  EXPECT_EQ(SendMessageA(gState.mainWindow, gState.autoPlayMessage, 0, 0), 1);
}

TEST_F(StatusDialogTest, MessageZeroIsTheAutoPlayMessageUntilItIsRegistered) {
  ShowStatusDialog();
  const UINT registered = gState.autoPlayMessage;
  gState.autoPlayMessage = 0;
  // WM_NULL is 0 and so equals the unregistered number; the comparison ahead of the switch catches
  // it.
  EXPECT_EQ(SendMessageA(gState.statusDialog, WM_NULL, 0, 0), 1);
  gState.autoPlayMessage = registered;
  EXPECT_EQ(SendMessageA(gState.statusDialog, WM_NULL, 0, 0), 0);
}

TEST_F(StatusDialogTest, StatusLineTakesTextsNullAndOverlongTexts) {
  ShowStatusDialog();
  SetStatusText(u"objects.package");
  EXPECT_EQ(ItemText(kStatusLineItem), "objects.package");
  EXPECT_EQ(ItemFont(kStatusLineItem), MessageFont());

  SetStatusText(MessageText(MsgSuccess));
  EXPECT_EQ(ItemText(kStatusLineItem), Narrow(MsgSuccess));

  SetStatusText(nullptr);
  EXPECT_EQ(ItemText(kStatusLineItem), "");

  // An ANSI form longer than the 2048-byte buffer is cut to a prefix that fits it.
  for (std::size_t length : {2047u, 2048u, 5000u, 100000u}) {
    // 2047 one-byte characters and the terminating null exactly fill the 2048-byte buffer, so 2048
    // is the first length that has to be cut.
    const std::u16string overlong(length, u'A');
    SetStatusText(overlong.c_str());
    const std::string shown = ItemText(kStatusLineItem);
    // The exact cutting point is left open; the bound only rules out a text that was dropped or
    // cut far too short.
    EXPECT_GT(shown.size(), 1000u) << length;
    EXPECT_LE(shown.size(), 2047u) << length;
    EXPECT_EQ(shown, std::string(shown.size(), 'A')) << length;
    if (length == 2047) {
      EXPECT_EQ(shown.size(), 2047u) << "a text that fits is kept whole";
    }
  }
}

TEST_F(StatusDialogTest, ControlColoursAreTransparentWithANullBrush) {
  ShowStatusDialog();
  HDC dc = CreateCompatibleDC(nullptr);
  struct Case {
    UINT message;
    int bkMode;
  } cases[] = {
      {WM_CTLCOLORSTATIC, TRANSPARENT}, {WM_CTLCOLORBTN, TRANSPARENT}, {WM_CTLCOLORDLG, OPAQUE}};
  for (const Case& c : cases) {
    // Each case starts opaque, so a transparent mode afterwards can only come from the handler.
    // WM_CTLCOLORDLG returns 0 without touching the device context and stays opaque.
    SetBkMode(dc, OPAQUE);
    // Called directly to see the procedure's own 0; through SendMessage the standard handling
    // would answer with a brush of its own.
    EXPECT_EQ(StatusDialogProc(gState.statusDialog, c.message, reinterpret_cast<WPARAM>(dc), 0), 0)
        << c.message;
    EXPECT_EQ(GetBkMode(dc), c.bkMode) << c.message;
  }
  DeleteDC(dc);
}

// The expected colour of a bar pixel: the frame, red for x < redEnd inside it, white after.
COLORREF ExpectedBarPixel(int x, int y, int width, int height, int redEnd) {
  // The frame is tested first, so it wins in the border columns and rows whatever redEnd is.
  // redEnd itself is exclusive: 101 expects red for x from 1 to 100.
  if (x == 0 || y == 0 || x == width - 1 || y == height - 1) return kBlack;
  return x < redEnd ? kRed : kWhite;
}

// The first pixel that differs from the expectation, described; empty when all match.
template <typename ReadPixel>
std::string BarMismatch(ReadPixel read, int width, int height, int redEnd) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const COLORREF expected = ExpectedBarPixel(x, y, width, height, redEnd);
      const COLORREF actual = read(x, y) & 0xFFFFFF;
      if (actual != expected) {
        char text[128];
        // A COLORREF holds blue in its high byte and red in its low one, so pure red is printed as
        // 0000ff.
        wsprintfA(text, "pixel (%d, %d) is %06lx, expected %06lx", x, y, actual, expected);
        return text;
      }
    }
  }
  return "";
}

// A 32-bit memory bitmap to draw the bar into.
class BarCanvas {
 public:
  BarCanvas(int width, int height) : width_(width), height_(height) {
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // The negative height makes the bitmap top-down, so row 0 is the top one and pixel (x, y) lies
    // at y * width + x. At 32 bits a pixel the rows need no padding.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    dc_ = CreateCompatibleDC(nullptr);
    bitmap_ =
        CreateDIBSection(dc_, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits_), nullptr, 0);
    // The former bitmap is kept because the new one must be selected out again before it can be
    // deleted; the destructor does this in that order.
    previous_ = SelectObject(dc_, bitmap_);
    for (int i = 0; i < width * height; ++i) bits_[i] = 0x808080;  // grey: never painted
  }
  ~BarCanvas() {
    SelectObject(dc_, previous_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
  HDC dc() const { return dc_; }
  COLORREF Pixel(int x, int y) const {
    const DWORD bgr = bits_[y * width_ + x];
    // Swaps red and blue: the bitmap stores red as 0xFF0000, while a COLORREF for it is 0x0000FF.
    return RGB((bgr >> 16) & 0xFF, (bgr >> 8) & 0xFF, bgr & 0xFF);
  }
  bool Untouched() const {
    for (int i = 0; i < width_ * height_; ++i) {
      if ((bits_[i] & 0xFFFFFF) != 0x808080) return false;
    }
    return true;
  }
  std::string Mismatch(int redEnd) const {
    return BarMismatch([this](int x, int y) { return Pixel(x, y); }, width_, height_, redEnd);
  }

 private:
  int width_;
  int height_;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  DWORD* bits_ = nullptr;
};

class ProgressBarDrawingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.blackPen = static_cast<HPEN>(GetStockObject(BLACK_PEN));
    tools_.nullPen = static_cast<HPEN>(GetStockObject(NULL_PEN));
    tools_.whiteBrush = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    tools_.redBrush = CreateSolidBrush(RGB(255, 0, 0));
  }
  // Only the red brush was created here; the other three tools are stock objects, which need no
  // deletion.
  void TearDown() override { DeleteObject(tools_.redBrush); }
  ProgressBarTools tools_ = {};
};

// With the null pen GDI fills one pixel short of a rectangle's right edge, so the red part
// (left + 1, top + 1, fill, bottom) covers 1 <= x < fill - 1, and the white part of a redraw
// (fill, ...) starts at fill; the pixel at fill - 1 keeps the white of the last full paint.
TEST_F(ProgressBarDrawingTest, FullAndIncrementalDrawingsPaintFrameRedAndWhite) {
  constexpr int kWidth = 257, kHeight = 15;
  const RECT area{0, 0, kWidth, kHeight};
  BarCanvas canvas(kWidth, kHeight);
  // The canvas starts with a full drawing because incremental ones paint no frame and leave the
  // pixel at fill - 1 alone.
  DrawProgressBar(canvas.dc(), tools_, area, 0, BarMode::Full);
  EXPECT_EQ(canvas.Mismatch(0), "") << "full at 0: frame only";
  struct Step {
    int percent;
    BarMode mode;
    int redEnd;
  } steps[] = {
      {40, BarMode::Incremental, 102 - 1}, {100, BarMode::Incremental, kWidth - 1},
      {0, BarMode::Incremental, 0},        {40, BarMode::Full, 102 - 1},
      {100, BarMode::Full, kWidth - 1},    {0, BarMode::Full, 0},
      {1, BarMode::Incremental, 2 - 1},    {99, BarMode::Incremental, 254 - 1},
  };
  // The canvas is not cleared between steps, so their order matters. Each partial incremental step
  // follows a drawing that left its pixel at fill - 1 white: at 99 percent the fill is 254, and x
  // = 253 is still white from the step at 1 percent. Straight after 100 percent it would be red.
  for (const Step& step : steps) {
    DrawProgressBar(canvas.dc(), tools_, area, step.percent, step.mode);
    EXPECT_EQ(canvas.Mismatch(step.redEnd), "")
        << step.percent << (step.mode == BarMode::Full ? " full" : " incremental");
  }
}

TEST_F(ProgressBarDrawingTest, LeavesTheDeviceContextAsItFoundIt) {
  BarCanvas canvas(20, 10);
  HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 0, 255));
  HBRUSH brush = CreateSolidBrush(RGB(0, 255, 0));
  // A pen and a brush that are not among the drawing tools, so a tool left selected cannot pass
  // for the restored one.
  SelectObject(canvas.dc(), pen);
  SelectObject(canvas.dc(), brush);
  for (BarMode mode : {BarMode::Full, BarMode::Incremental}) {
    for (int percent : {0, 50, 100}) {
      DrawProgressBar(canvas.dc(), tools_, {0, 0, 20, 10}, percent, mode);
      EXPECT_EQ(GetCurrentObject(canvas.dc(), OBJ_PEN), pen);
      EXPECT_EQ(GetCurrentObject(canvas.dc(), OBJ_BRUSH), brush);
    }
  }
  // Selecting the stock objects releases the test's pen and brush, which must not be deleted while
  // a device context holds them.
  SelectObject(canvas.dc(), GetStockObject(BLACK_PEN));
  SelectObject(canvas.dc(), GetStockObject(WHITE_BRUSH));
  DeleteObject(pen);
  DeleteObject(brush);
}

TEST_F(ProgressBarDrawingTest, ARedrawBeforeTheFirstPaintDrawsNothing) {
  BarCanvas canvas(20, 10);
  for (int percent : {0, 40, 100}) {
    // The parts all come out as (1, 1, 0, 0), a single pixel across, and the pixel that the null
    // pen leaves out takes even that away.
    DrawProgressBar(canvas.dc(), tools_, {0, 0, 0, 0}, percent, BarMode::Incremental);
  }
  EXPECT_TRUE(canvas.Untouched());
}

// The bar as the live dialog draws it, read back from the progress area's own device context.
TEST_F(StatusDialogTest, TheShownDialogDrawsTheBarOnTheProgressArea) {
  ShowStatusDialog();
  HWND dialog = gState.statusDialog;
  HWND area = GetDlgItem(dialog, kStatusProgressItem);
  // The bar needs this first paint: it measures the progress area for later redraws and draws the
  // frame that they leave alone.
  UpdateWindow(dialog);
  Drain();
  RECT client;
  GetClientRect(area, &client);
  // A client rectangle starts at (0, 0), so its right and bottom are the width and height.
  const int width = client.right, height = client.bottom;
  // A tiny area would prove little: at a width of 3, 40 percent gives a fill of 1 and no red at
  // all.
  ASSERT_GT(width, 100);
  ASSERT_GT(height, 5);
  auto mismatch = [&](int redEnd) {
    HDC dc = GetDC(area);
    std::string found =
        BarMismatch([dc](int x, int y) { return GetPixel(dc, x, y); }, width, height, redEnd);
    ReleaseDC(area, dc);
    return found;
  };
  EXPECT_EQ(mismatch(0), "") << "at 0 after the first paint";
  const int fill40 = width * 40 / 100;
  SetProgress(40);
  // Read without emptying the queue first, which shows that the redraw happened inside
  // SetProgress.
  EXPECT_EQ(mismatch(fill40 - 1), "") << "40 drawn at once";
  // This only marks the dialog and its items as invalid; UpdateWindow and Drain then bring about
  // the painting, which redraws the frame and the red part from the stored 40.
  RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
  UpdateWindow(dialog);
  Drain();
  EXPECT_EQ(mismatch(fill40 - 1), "") << "40 after a full repaint";
  SetProgress(150);
  EXPECT_EQ(mismatch(width - 1), "") << "150 draws as 100";
  SetProgress(-5);
  EXPECT_EQ(mismatch(0), "") << "-5 draws as 0";
}

}  // namespace
