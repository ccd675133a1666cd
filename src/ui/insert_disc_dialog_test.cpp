// Windows-side tests of the insert-disc prompt, run as the real modal dialog over the status
// dialog and driven from a timer inside its modal loop.
#include "ui/insert_disc_dialog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/updater_state.h"
#include "resource_ids.h"
#include "text/message_font.h"
#include "ui/main_window.h"
#include "ui/status_dialog.h"

namespace {

using PromptStep = std::function<void(HWND prompt)>;

// The steps still to run, one per timer tick, against the open prompt.
std::vector<PromptStep> gSteps;
// Index into gSteps of the step the next tick runs. It equals gSteps.size() once all have run,
// which RunPrompt checks after the modal call.
std::size_t gNextStep = 0;

// The visible dialog of this thread other than the status dialog.
BOOL CALLBACK MatchPrompt(HWND window, LPARAM found) {
  // Sixteen bytes are enough: GetClassNameA cuts a longer name to 15 characters, which can't equal
  // the six of "#32770", the system's dialog class.
  char className[16];
  GetClassNameA(window, className, sizeof className);
  if (std::string(className) == "#32770" && window != gState.statusDialog &&
      IsWindowVisible(window)) {
    *reinterpret_cast<HWND*>(found) = window;
    // FALSE ends the enumeration, so the first match is the one kept.
    return FALSE;
  }
  return TRUE;
}

// Null when no window matches, which RunNextStep takes as a prompt that has not opened yet.
HWND FindPrompt() {
  HWND found = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), MatchPrompt, reinterpret_cast<LPARAM>(&found));
  return found;
}

// Ticks after the last step before a prompt that is still open is ended with kStuck.
constexpr int kGraceTicks = 100;
// Differs from the prompt's own results 1 and 0 and from the -1 of a failed DialogBoxParamA, so a
// stuck prompt can't pass for any of them.
constexpr INT_PTR kStuck = -2;
int gTicksAfterSteps = 0;

// The modal loop dispatches the timer message, so this runs on the thread that owns the prompt.
// That is why a step can use GetFocus and sent messages directly.
void CALLBACK RunNextStep(HWND, UINT, UINT_PTR, DWORD) {
  HWND prompt = FindPrompt();
  if (prompt == nullptr) return;  // not open yet
  if (gNextStep < gSteps.size()) {
    // The index moves on before the step runs, so a tick arriving during a step would not start
    // the same step again.
    gSteps[gNextStep++](prompt);
  } else if (++gTicksAfterSteps > kGraceTicks) {
    EndDialog(prompt, kStuck);  // fail the test rather than hang it
  }
}

// Shows the prompt as the run does and plays the steps; the modal call's result.
INT_PTR RunPrompt(std::vector<PromptStep> steps) {
  // The timer callback gets no context of its own, so the steps and both counters must be in place
  // before the timer starts.
  gSteps = std::move(steps);
  gNextStep = 0;
  gTicksAfterSteps = 0;
  // With no window the timer belongs to the thread and Windows chooses its identifier, so
  // KillTimer needs the returned value. It must be started before the modal call, which does not
  // return until the prompt ends.
  const UINT_PTR timer = SetTimer(nullptr, 0, 30, RunNextStep);
  const INT_PTR result = DialogBoxParamA(gState.instance, MAKEINTRESOURCEA(kInsertDiscTemplate),
                                         gState.statusDialog, InsertDiscDialogProc, 0);
  KillTimer(nullptr, timer);
  // An expectation, not an assertion: gtest's fatal assertions can't be used in a function that
  // returns a value.
  EXPECT_EQ(gNextStep, gSteps.size()) << "the prompt closed before every step ran";
  return result;
}

// Converts with the same call and buffer size as the prompt's LabelItem, so a long text is treated
// alike on both sides of a comparison.
std::string Narrow(MessageId id) {
  char text[2048];
  NarrowTextCut(MessageText(id), text, sizeof text);
  return text;
}

std::string WindowText(HWND window) {
  char text[4096];
  GetWindowTextA(window, text, sizeof text);
  return text;
}

// The click is sent, not posted: the button's WM_COMMAND has reached the dialog procedure by the
// time this returns. EndDialog only marks the dialog to end, and the modal loop finishes it after
// the step returns.
void Press(HWND prompt, int item) { SendMessageA(GetDlgItem(prompt, item), BM_CLICK, 0, 0); }

// A key as the keyboard would deliver it: queued to the focused control, so the modal loop's
// dialog message handling sees it.
void PostKey(WPARAM key) {
  PostMessageA(GetFocus(), WM_KEYDOWN, key, 1);
  // Repeat count 1 with the two top bits set, which mark a key that was down and is now released.
  PostMessageA(GetFocus(), WM_KEYUP, key, 0xC0000001);
}

class InsertDiscDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FillCatalogue();
    SelectLanguageFor(0x0409);
    CreateMessageFont();
    RegisterMainClass(GetModuleHandleA(nullptr));
  }
  void SetUp() override {
    ResetUpdaterState();
    // Must follow the reset, which puts the number back to 0. With 0 the prompt would answer
    // WM_NULL instead of the registered message.
    gState.autoPlayMessage = RegisterWindowMessageA("QueryCancelAutoPlay");
    // Needs the class registered in SetUpTestSuite, and comes before the status dialog that will
    // own the prompt.
    ASSERT_EQ(CreateMainWindow(GetModuleHandleA(nullptr), SW_SHOWNORMAL), 1);
    ShowStatusDialog();
    ASSERT_NE(gState.statusDialog, nullptr);
  }
  void TearDown() override {
    if (IsWindow(gState.mainWindow)) DestroyWindow(gState.mainWindow);
    MSG message;
    // Destroying the main window posts a quit message. Left in the queue, it would end the next
    // test's modal loop early.
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
    SelectLanguageFor(0x0409);
    ResetUpdaterState();
  }
};

TEST_F(InsertDiscDialogTest, AsksForTheEditionsDiscInThePlayersLanguage) {
  struct Case {
    const char* what;
    unsigned short languageId;
    int edition;
    MessageId prompt;
  } cases[] = {
      {"DVD, English", 0x0409, EditionDvd, MsgInsertDvd},
      {"CD, English", 0x0409, EditionCd, MsgInsertCd4},
      {"DVD, German", 0x0407, EditionDvd, MsgInsertDvd},
      {"CD, German", 0x0407, EditionCd, MsgInsertCd4},
      {"CD, Spanish", 0x0C0A, EditionCd, MsgInsertCd4},
      {"an edition outside the table counts as CD", 0x0409, 7, MsgInsertCd4},
  };
  for (const Case& c : cases) {
    SelectLanguageFor(c.languageId);
    // The cast lets 7 through as an edition. The prompt compares only with EditionDvd, so 7 takes
    // the MsgInsertCd4 branch.
    gState.edition = static_cast<Edition>(c.edition);
    // The step fills these by reference while the prompt is open; they are checked after it has
    // closed and its controls are gone.
    std::string text, ok, cancel, title;
    HFONT textFont = nullptr, okFont = nullptr, cancelFont = nullptr;
    HWND focus = nullptr, okButton = nullptr, owner = nullptr;
    // This and autoPlay start with values the expectations reject, so a step that never ran can't
    // pass.
    BOOL ownerEnabled = TRUE;
    LRESULT autoPlay = 0;
    RECT promptRect = {}, ownerRect = {};
    const INT_PTR result = RunPrompt({[&](HWND prompt) {
      text = WindowText(GetDlgItem(prompt, kInsertDiscTextItem));
      ok = WindowText(GetDlgItem(prompt, kInsertDiscOkItem));
      cancel = WindowText(GetDlgItem(prompt, kInsertDiscCancelItem));
      title = WindowText(prompt);
      auto font = [prompt](int item) {
        return reinterpret_cast<HFONT>(SendMessageA(GetDlgItem(prompt, item), WM_GETFONT, 0, 0));
      };
      textFont = font(kInsertDiscTextItem);
      okFont = font(kInsertDiscOkItem);
      cancelFont = font(kInsertDiscCancelItem);
      focus = GetFocus();
      okButton = GetDlgItem(prompt, kInsertDiscOkItem);
      owner = GetWindow(prompt, GW_OWNER);
      ownerEnabled = IsWindowEnabled(gState.statusDialog);
      // A dialog hands back DWLP_MSGRESULT only when its procedure returns TRUE, so a 1 here
      // proves both halves of OnQueryCancelAutoPlay.
      autoPlay = SendMessageA(prompt, gState.autoPlayMessage, 0, 0);
      GetWindowRect(prompt, &promptRect);
      GetWindowRect(gState.statusDialog, &ownerRect);
      Press(prompt, kInsertDiscOkItem);
    }});
    EXPECT_EQ(result, 1) << c.what;
    EXPECT_EQ(text, Narrow(c.prompt)) << c.what;
    EXPECT_FALSE(text.empty()) << c.what;
    EXPECT_EQ(ok, Narrow(MsgOk)) << c.what;
    EXPECT_EQ(cancel, Narrow(MsgCancel)) << c.what;
    EXPECT_EQ(title, "") << c.what;
    EXPECT_EQ(textFont, MessageFont()) << c.what;
    EXPECT_EQ(okFont, MessageFont()) << c.what;
    EXPECT_EQ(cancelFont, MessageFont()) << c.what;
    EXPECT_EQ(focus, okButton) << c.what << ": OK has the focus when the prompt opens";
    EXPECT_EQ(owner, gState.statusDialog) << c.what;
    EXPECT_FALSE(ownerEnabled) << c.what << ": the status dialog is disabled meanwhile";
    EXPECT_EQ(autoPlay, 1) << c.what;
    // One pixel of slack, as halving an odd sum drops the half: edges 100 and 401 give 250, not
    // 250.5.
    EXPECT_NEAR((promptRect.left + promptRect.right) / 2, (ownerRect.left + ownerRect.right) / 2, 1)
        << c.what;
    EXPECT_NEAR((promptRect.top + promptRect.bottom) / 2, (ownerRect.top + ownerRect.bottom) / 2, 1)
        << c.what;
  }
  // The languages really differ, so a prompt stuck in English would fail above.
  SelectLanguageFor(0x0407);
  const std::string german = Narrow(MsgInsertCd4);
  SelectLanguageFor(0x0409);
  EXPECT_NE(german, Narrow(MsgInsertCd4));
}

TEST_F(InsertDiscDialogTest, OkGivesOneCancelAndTheCloseBoxGiveZero) {
  struct Case {
    const char* what;
    std::vector<PromptStep> steps;
    INT_PTR result;
  } cases[] = {
      {"OK button", {[](HWND prompt) { Press(prompt, kInsertDiscOkItem); }}, 1},
      {"Cancel button", {[](HWND prompt) { Press(prompt, kInsertDiscCancelItem); }}, 0},
      {"close box", {[](HWND prompt) { PostMessageA(prompt, WM_SYSCOMMAND, SC_CLOSE, 0); }}, 0},
      {"Enter on the focused OK button", {[](HWND) { PostKey(VK_RETURN); }}, 1},
      {"Escape is ignored, then Enter chooses OK",
       {[](HWND) { PostKey(VK_ESCAPE); },
        [](HWND prompt) {
          // Timer messages are produced only when no posted message is waiting, so the Escape keys
          // from the previous step have been handled by now.
          EXPECT_TRUE(IsWindowVisible(prompt)) << "Escape closed the prompt";
          PostKey(VK_RETURN);
        }},
       1},
      {"Escape is ignored, then Cancel gives up",
       {[](HWND) { PostKey(VK_ESCAPE); },
        [](HWND prompt) {
          EXPECT_TRUE(IsWindowVisible(prompt)) << "Escape closed the prompt";
          SendMessageA(prompt, WM_COMMAND, IDCANCEL, 0);  // identifier 2 itself: ignored too
        },
        [](HWND prompt) {
          EXPECT_TRUE(IsWindowVisible(prompt)) << "command 2 closed the prompt";
          Press(prompt, kInsertDiscCancelItem);
        }},
       0},
  };
  for (const Case& c : cases) {
    // RunPrompt takes the steps by value, so the case keeps its own copy.
    EXPECT_EQ(RunPrompt(c.steps), c.result) << c.what;
    EXPECT_TRUE(IsWindowEnabled(gState.statusDialog)) << c.what;
    EXPECT_EQ(gState.abortRequested, 0) << c.what << ": the prompt itself cancels nothing";
  }
}

TEST_F(InsertDiscDialogTest, MessageZeroIsTheAutoPlayMessageUntilItIsRegistered) {
  const UINT registered = gState.autoPlayMessage;
  // Each starts with the opposite of the expected answer, so both sends must really happen.
  LRESULT beforeRegistration = 0, afterRegistration = 1;
  RunPrompt({[&](HWND prompt) {
    gState.autoPlayMessage = 0;
    beforeRegistration = SendMessageA(prompt, WM_NULL, 0, 0);
    // Restored before the second send, so WM_NULL now falls through to the default branch, which
    // returns FALSE and gives 0.
    gState.autoPlayMessage = registered;
    afterRegistration = SendMessageA(prompt, WM_NULL, 0, 0);
    Press(prompt, kInsertDiscOkItem);
  }});
  EXPECT_EQ(beforeRegistration, 1);
  EXPECT_EQ(afterRegistration, 0);
}

}  // namespace
