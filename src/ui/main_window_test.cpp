// Windows-side tests of the main window, the bounded pumps and the message box routine.
#include "ui/main_window.h"

#include <gtest/gtest.h>

#include "core/updater_state.h"
#include "text/message_font.h"

namespace {

// In the range Windows leaves to applications, so no system message is counted by mistake.
constexpr UINT kCountedMessage = WM_APP + 7;
int gDispatched = 0;

LRESULT CALLBACK CountingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kCountedMessage) {
    ++gDispatched;
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// Gives each test a window whose procedure counts dispatched messages, and a queue emptied before
// and after, so the counts come from the test's own posts.
class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = CountingProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "PumpTestClass";
    // From the second test on the class already exists and this call fails, which is harmless: the
    // first registration stays valid for the process.
    RegisterClassA(&windowClass);
    // A message-only window is never shown and gets no broadcasts, which keeps stray messages out
    // of the counts.
    window_ = CreateWindowExA(0, "PumpTestClass", "", 0, 0, 0, 10, 10, HWND_MESSAGE, nullptr,
                              windowClass.hInstance, nullptr);
    ASSERT_NE(window_, nullptr);
    Drain();
    gDispatched = 0;
  }
  void TearDown() override {
    DestroyWindow(window_);
    Drain();
  }
  // Removes messages without dispatching them, so gDispatched doesn't change. It also takes out a
  // pending quit message.
  static void Drain() {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  void PostCounted(int count) {
    for (int i = 0; i < count; ++i) PostMessageA(window_, kCountedMessage, 0, 0);
  }
  // Counting empties the queue, so a second call in the same test would give 0.
  static int Queued() {
    int count = 0;
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) ++count;
    return count;
  }
  HWND window_ = nullptr;
};

TEST_F(PumpTest, DispatchesAtMostNineAndLeavesTheRest) {
  PostCounted(12);
  EXPECT_EQ(PumpMessages(), -1);
  EXPECT_EQ(gDispatched, 9);
  EXPECT_EQ(Queued(), 3);
}

TEST_F(PumpTest, QuitMessageIsReportedAndRemoved) {
  PostCounted(3);
  // Windows hands out the quit message only after the posted ones, so the three counted messages
  // are dispatched first and the fourth turn returns 5.
  PostQuitMessage(5);
  EXPECT_EQ(PumpMessages(), 5);
  EXPECT_EQ(gDispatched, 3);
  EXPECT_EQ(Queued(), 0);
}

TEST_F(PumpTest, EmptyQueueReturnsNormally) {
  // Starts as true to show that PumpBounded clears it even when the queue is empty.
  bool sawQuit = true;
  EXPECT_EQ(PumpBounded(&sawQuit), -1);
  EXPECT_FALSE(sawQuit);
}

TEST_F(PumpTest, QuitWithCodeMinusOneIsToldApartFromNone) {
  PostQuitMessage(-1);
  bool sawQuit = false;
  EXPECT_EQ(PumpBounded(&sawQuit), -1);
  EXPECT_TRUE(sawQuit);
  EXPECT_EQ(Queued(), 0);
}

TEST_F(PumpTest, SilentMessageBoxShowsNothingAndLeavesTheQueue) {
  ResetUpdaterState();
  gState.silent = 1;
  // A real message box would run its own loop and dispatch these two. A count of 0 with both still
  // queued shows that no box opened.
  PostCounted(2);
  EXPECT_EQ(ShowMessage(u"not shown"), 0);
  EXPECT_EQ(gDispatched, 0);
  EXPECT_EQ(Queued(), 2);
  ResetUpdaterState();
}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetUpdaterState();
    FillCatalogue();
    // Static, so the class is registered once for all tests of this fixture; registering the same
    // name again would return 0.
    static bool registered = RegisterMainClass(GetModuleHandleA(nullptr)) != 0;
    ASSERT_TRUE(registered);
    ASSERT_EQ(CreateMainWindow(GetModuleHandleA(nullptr), SW_SHOWNORMAL), 1);
  }
  void TearDown() override {
    // The test that closes the window outside a patch has already destroyed it.
    if (IsWindow(gState.mainWindow)) DestroyWindow(gState.mainWindow);
    MSG message;
    // Takes out the quit message posted by OnDestroy, which the next test's pump would otherwise
    // meet.
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
    ResetUpdaterState();
  }
};

TEST_F(MainWindowTest, HasTheTitleAndIsCentredOnTheDesktop) {
  char title[256];
  GetWindowTextA(gState.mainWindow, title, sizeof title);
  EXPECT_STREQ(title, "The Tilv 2 Updater");
  RECT window, desktop;
  GetWindowRect(gState.mainWindow, &window);
  GetWindowRect(GetDesktopWindow(), &desktop);
  // The desktop's rectangle starts at 0, so half its right edge is its centre. The pixel of slack
  // covers rounding.
  EXPECT_NEAR(window.left + (window.right - window.left) / 2, desktop.right / 2, 1);
  EXPECT_NEAR(window.top + (window.bottom - window.top) / 2, desktop.bottom / 2, 1);
}

TEST_F(MainWindowTest, AnswersAutoPlayWithOne) {
  gState.autoPlayMessage = RegisterWindowMessageA("QueryCancelAutoPlay");
  EXPECT_EQ(SendMessageA(gState.mainWindow, gState.autoPlayMessage, 0, 0), 1);
}

TEST_F(MainWindowTest, MessageZeroIsTheAutoPlayMessageUntilItIsRegistered) {
  // Depends on the reset in SetUp leaving the number at 0.
  ASSERT_EQ(gState.autoPlayMessage, 0u);
  EXPECT_EQ(SendMessageA(gState.mainWindow, WM_NULL, 0, 0), 1);
  gState.autoPlayMessage = RegisterWindowMessageA("QueryCancelAutoPlay");
  EXPECT_EQ(SendMessageA(gState.mainWindow, WM_NULL, 0, 0), 0);  // DefWindowProc's answer
}

TEST_F(MainWindowTest, CloseDuringThePatchOnlyRecordsTheRequest) {
  gState.patchInProgress = 1;
  SendMessageA(gState.mainWindow, WM_CLOSE, 0, 0);
  EXPECT_EQ(gState.abortRequested, 1);
  EXPECT_EQ(gState.closeRequested, 1);
  EXPECT_TRUE(IsWindow(gState.mainWindow));
  EXPECT_EQ(PumpMessages(), -1);  // no quit message was posted
}

TEST_F(MainWindowTest, CloseOutsideThePatchDestroysAndPostsQuit) {
  // Created without an owner, so destroying the main window doesn't take it along. Its
  // disappearance must come from OnDestroy.
  HWND status = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
  gState.statusDialog = status;
  gState.statusVisible = 1;
  // Sent, so OnClose, DestroyWindow and OnDestroy have all finished when the checks begin.
  SendMessageA(gState.mainWindow, WM_CLOSE, 0, 0);
  EXPECT_EQ(gState.abortRequested, 1);
  EXPECT_EQ(gState.closeRequested, 0);
  EXPECT_FALSE(IsWindow(gState.mainWindow));
  EXPECT_FALSE(IsWindow(status));
  EXPECT_EQ(gState.statusVisible, 0);
  EXPECT_EQ(PumpMessages(), 0);  // the quit message with code 0
}

TEST_F(MainWindowTest, FocusGoesToTheStatusDialogWhileItIsShown) {
  HWND status = CreateWindowExA(0, "EDIT", "", WS_POPUP | WS_VISIBLE, 0, 0, 10, 10,
                                gState.mainWindow, nullptr, GetModuleHandleA(nullptr), nullptr);
  gState.statusDialog = status;
  gState.statusVisible = 1;
  // Sent directly, so the result doesn't depend on whether Windows activates the main window
  // during the test.
  SendMessageA(gState.mainWindow, WM_SETFOCUS, 0, 0);
  EXPECT_EQ(GetFocus(), status);
  // Cleared before the window goes, so that neither a focus change nor OnDestroy in TearDown uses
  // the dead handle.
  gState.statusVisible = 0;
  DestroyWindow(status);
}

}  // namespace
