// Windows-side tests of the patch callback. Its actions on the status line, the bar and the
// message box are recording stand-ins, so each test sees exactly what the callback asked of
// them and in which order, between the messages its two pumps dispatched.
#include "patch/patch_callback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/updater_state.h"

namespace {

// One thing that happened during a callback, in order.
struct Event {
  enum Kind { Dispatched, StatusText, NullStatusText, Progress, Message } kind;
  int percent = 0;
  std::u16string text;
  bool operator==(const Event&) const = default;
};

std::vector<Event> gEvents;
std::function<void()> gOnAction;  // runs inside the stand-ins, e.g. to post a message

void RecordAction(Event event) {
  gEvents.push_back(std::move(event));
  if (gOnAction) gOnAction();
}

Event StatusEvent(std::u16string text) { return {Event::StatusText, 0, std::move(text)}; }
Event ProgressEvent(int percent) { return {Event::Progress, percent, {}}; }
const Event kDispatched{Event::Dispatched, 0, {}};
const Event kNullStatus{Event::NullStatusText, 0, {}};
const Event kUpdateError{Event::Message, 0, u"MsgUpdateError"};

// Stand-ins for the status dialog and the message box.
void RecordStatusText(const char16_t* text) {
  RecordAction(text == nullptr ? kNullStatus : StatusEvent(text));
}
void RecordProgress(int percent) { RecordAction(ProgressEvent(percent)); }
void RecordUpdateError() { RecordAction(kUpdateError); }

constexpr UINT kCountedMessage = WM_APP + 1;
constexpr UINT kAbortMessage = WM_APP + 2;  // what a Cancel press or a closed window amounts to

LRESULT CALLBACK TestWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kCountedMessage) {
    gEvents.push_back(kDispatched);
    return 0;
  }
  if (message == kAbortMessage) {
    gState.abortRequested = 1;
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

class PatchCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPatchCallbackActions({RecordStatusText, RecordProgress, RecordUpdateError});
    ResetUpdaterState();
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = TestWindowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "PatchCallbackTestClass";
    RegisterClassA(&windowClass);
    window_ = CreateWindowExA(0, windowClass.lpszClassName, "", 0, 0, 0, 10, 10, HWND_MESSAGE,
                              nullptr, windowClass.hInstance, nullptr);
    ASSERT_NE(window_, nullptr);
    QueuedCount();
    gEvents.clear();
    gOnAction = nullptr;
  }
  void TearDown() override {
    DestroyWindow(window_);
    QueuedCount();
  }
  void Post(UINT message, int count = 1) {
    for (int i = 0; i < count; ++i) PostMessageA(window_, message, 0, 0);
  }
  // Removes every queued message and says how many there were.
  static int QueuedCount() {
    int count = 0;
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) ++count;
    return count;
  }
  // The reply as text, "(null)" for a null reply.
  static std::string Reply(std::uint32_t id, void* parameter = nullptr) {
    const char* reply = PatchCallback(id, parameter);
    return reply == nullptr ? "(null)" : reply;
  }

  HWND window_ = nullptr;
};

TEST_F(PatchCallbackTest, EachNotificationActsAndRepliesAsItsIdSays) {
  struct Case {
    std::uint32_t id;
    std::string reply;
    std::vector<Event> events;
  };
  const std::vector<Case> cases = {
      {0, "", {}},
      {3, "", {}},
      {4, "", {kUpdateError}},
      {6, "", {}},
      {8, "", {kNullStatus, ProgressEvent(0)}},
      {9, "", {}},
      {10, "", {}},
      {11, "", {}},
      {12, "ANSI", {}},
      {14, "", {kUpdateError}},
      {16, "", {}},
      {19, "Y", {}},
      {21, "", {}},
      {22, "", {ProgressEvent(0)}},
      {23, "", {}},
      {0xFFFFFFFFu, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    gEvents.clear();
    EXPECT_EQ(Reply(c.id), c.reply);
    EXPECT_EQ(gEvents, c.events);
    EXPECT_EQ(gState.abortRequested, 0);
  }
}

TEST_F(PatchCallbackTest, StoppingNotificationsMakeThisAndEveryLaterReplyNull) {
  struct Case {
    std::uint32_t id;
    std::vector<Event> events;
  };
  const Case cases[] = {{13, {kUpdateError}}, {15, {}}, {17, {}}, {18, {}}, {20, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ResetUpdaterState();
    gEvents.clear();
    EXPECT_EQ(Reply(c.id), "(null)");
    EXPECT_EQ(gEvents, c.events);
    EXPECT_EQ(gState.abortRequested, 1);
    for (const std::uint32_t later : {12u, 19u, 3u, 4u, 22u, 23u}) {
      EXPECT_EQ(Reply(later), "(null)") << later;
    }
    EXPECT_EQ(gState.abortRequested, 1);
  }
}

TEST_F(PatchCallbackTest, ProgressIsTheLow16BitsAsAFractionOf32768) {
  struct Case {
    std::uint32_t value;
    int percent;
  };
  const Case cases[] = {
      {0, 0},        {327, 0},         {328, 1},     {16384, 50},
      {32767, 99},   {32768, 100},     {65535, 199},  // not clamped
      {0x14000, 50}, {0xFFFF0000u, 0},                // the high 16 bits are ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    gEvents.clear();
    std::uint32_t value = c.value;
    EXPECT_EQ(Reply(5, &value), "");
    EXPECT_EQ(gEvents, std::vector<Event>{ProgressEvent(c.percent)});
  }
}

TEST_F(PatchCallbackTest, StatusTextBytesBecomeUnitsOfTheSameValue) {
  struct Case {
    std::string text;
    std::u16string expected;
  };
  const std::vector<Case> cases = {
      {"Caf\xe9", u"Caf\u00e9"},
      {"\x80\xff TLBin\\tilv2.exe", u"\u0080\u00ff TLBin\\tilv2.exe"},
      {"", u""},
      {std::string(1023, 'x'), std::u16string(1023, u'x')},
      // Longer texts are cut to the 1023 units that fit beside the terminator.
      {std::string(1024, 'y'), std::u16string(1023, u'y')},
      {std::string(5000, '\xe9'), std::u16string(1023, u'\u00e9')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    gEvents.clear();
    std::string text = c.text;
    EXPECT_EQ(Reply(7, text.data()), "");
    EXPECT_EQ(gEvents, std::vector<Event>{StatusEvent(c.expected)});
  }
}

TEST_F(PatchCallbackTest, NullParameterOfProgressOrTextIsIgnored) {
  for (const std::uint32_t id : {5u, 7u}) {
    gEvents.clear();
    EXPECT_EQ(Reply(id, nullptr), "") << id;
    EXPECT_TRUE(gEvents.empty()) << id;
  }
}

TEST_F(PatchCallbackTest, PumpsAtMostTenBeforeAndTenAfterTheNotification) {
  char text[] = "TLBin\\tilv2.exe";
  Post(kCountedMessage, 25);
  EXPECT_EQ(Reply(7, text), "");
  std::vector<Event> expected(10, kDispatched);
  expected.push_back(StatusEvent(u"TLBin\\tilv2.exe"));
  expected.insert(expected.end(), 10, kDispatched);
  EXPECT_EQ(gEvents, expected);
  EXPECT_EQ(QueuedCount(), 5);
}

TEST_F(PatchCallbackTest, PumpStopsAtAnEmptyQueue) {
  Post(kCountedMessage, 3);
  EXPECT_EQ(Reply(22), "");
  EXPECT_EQ(gEvents, (std::vector<Event>{kDispatched, kDispatched, kDispatched, ProgressEvent(0)}));
}

TEST_F(PatchCallbackTest, QuitMessageIsPumpedLikeAnyOtherAndEndsNothing) {
  Post(kCountedMessage, 3);
  PostThreadMessageA(GetCurrentThreadId(), WM_QUIT, 0, 0);
  Post(kCountedMessage, 20);
  EXPECT_EQ(Reply(12), "ANSI");
  // The quit message took one of the first ten places: 3 + 6 counted before, 10 after.
  EXPECT_EQ(std::count(gEvents.begin(), gEvents.end(), kDispatched), 19);
  EXPECT_EQ(QueuedCount(), 4);
}

TEST_F(PatchCallbackTest, CancelDuringEitherPumpMakesTheReplyNull) {
  // Before the notification is handled: the cancel is dispatched by the first pump.
  Post(kAbortMessage);
  EXPECT_EQ(Reply(12), "(null)");

  // While it is handled: the cancel arrives with the bar's redraw and is dispatched by the
  // second pump, still in time for this reply.
  ResetUpdaterState();
  gOnAction = [this] { Post(kAbortMessage); };
  std::uint32_t half = 16384;
  EXPECT_EQ(Reply(5, &half), "(null)");
  gOnAction = nullptr;
  EXPECT_EQ(Reply(19), "(null)");

  // Set at any earlier time.
  ResetUpdaterState();
  gState.abortRequested = 1;
  EXPECT_EQ(Reply(19), "(null)");
}

}  // namespace
