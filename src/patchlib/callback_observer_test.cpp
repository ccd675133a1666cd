// The engine's observer calls mapped to the updater's callback ids and replies.
#include "callback_observer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_updater.h"

namespace tilv2 {
namespace {

using testing::FakeUpdater;

// Checks the two text helpers at their length limits, then drives an observer against a
// FakeUpdater that records what arrives. The callback is static and finds its recorder through
// FakeUpdater::current, so each test points that at a live object before the observer sends
// anything.
TEST(CallbackObserver, StatusTextIsLatin1WithBackslashesAndBounded) {
  EXPECT_EQ(StatusTextForPath("TLData/Res/Objects/objects.package"),
            "TLData\\Res\\Objects\\objects.package");
  // The two bytes of "é" become the single byte E9, and the three-byte character above U+00FF
  // becomes one question mark.
  EXPECT_EQ(StatusTextForPath("caf\xc3\xa9/\xe6\x97\xa5.txt"), "caf\xe9\\?.txt");
  std::string longPath;
  while (longPath.size() < 5000) longPath += "abcdefghi/";
  EXPECT_EQ(StatusTextForPath(longPath).size(), kMaxStatusText);
}

TEST(CallbackObserver, ReportTextIsUtf8BoundedAtACharacter) {
  EXPECT_EQ(ReportText("file differs: Música/canção.txt"), "file differs: Música/canção.txt");
  const std::string fits(kMaxReportText, 'a');
  EXPECT_EQ(ReportText(fits), fits);
  // The byte at the cut is a plain "b", so nothing before it is dropped.
  EXPECT_EQ(ReportText(fits + "b"), fits);
  // "é" is two bytes: one that would end at byte kMaxReportText + 1 is left out whole.
  const std::string across = std::string(kMaxReportText - 1, 'a') + "\xc3\xa9";
  // The input has 1024 bytes; the cut at 1023 falls on A9 and moves back to 1022, dropping C3 as
  // well.
  EXPECT_EQ(ReportText(across), std::string(kMaxReportText - 1, 'a'));
  // Three-byte characters, far too many.
  std::string wide;
  while (wide.size() < 5000) wide += "\xe6\x97\xa5";
  // 1023 is a multiple of 3, so 341 whole characters fit and the cut needs no step back.
  EXPECT_EQ(ReportText(wide).size(), kMaxReportText / 3 * 3);
}

TEST(CallbackObserver, SpeaksTheUpdatersProtocol) {
  FakeUpdater updater;
  FakeUpdater::current = &updater;
  {
    CallbackObserver observer(&FakeUpdater::Callback);
    EXPECT_TRUE(observer.OnStart());
    EXPECT_TRUE(observer.OnStart());  // 12 goes out once only
    EXPECT_TRUE(observer.OnConfirm());
    EXPECT_TRUE(observer.OnFileStart("TLBin/tilv2.exe"));
    EXPECT_TRUE(observer.OnProgress(16384));
    EXPECT_TRUE(observer.OnWarning("some backups stay"));
    observer.OnFatal(Status::kIoError, "x");
    // Two OnStart calls leave a single 12, while one OnFileStart leaves 8 and then 7.
    EXPECT_EQ(updater.ids, (std::vector<uint32_t>{12, 19, 8, 7, 5, 4, 13}));
    EXPECT_EQ(updater.texts, std::vector<std::string>{"TLBin\\tilv2.exe"});
    EXPECT_EQ(updater.reports, (std::vector<std::string>{"some backups stay", "x"}));
    EXPECT_EQ(updater.progress, std::vector<uint32_t>{16384});
  }
  const struct {
    const char* what;
    std::function<const char*(uint32_t, size_t)> reply;
  } kStops[] = {
      {"encoding not ANSI", [](uint32_t id, size_t) { return id == 12 ? "UTF-8" : "Y"; }},
      {"encoding null", [](uint32_t, size_t) -> const char* { return nullptr; }},
      {"proceed not Y", [](uint32_t id, size_t) { return id == 12 ? "ANSI" : "N"; }},
  };
  for (const auto& stop : kStops) {
    FakeUpdater refusing;
    refusing.reply = stop.reply;
    FakeUpdater::current = &refusing;
    CallbackObserver observer(&FakeUpdater::Callback);
    // The first two cases fail in OnStart, so OnConfirm is not called; the third passes OnStart
    // and is refused at OnConfirm.
    EXPECT_FALSE(observer.OnStart() && observer.OnConfirm()) << stop.what;
    // One notification has gone out in the first two cases and two in the third; the count must
    // not grow after this.
    const size_t sent = refusing.ids.size();
    EXPECT_FALSE(observer.OnProgress(1)) << stop.what;
    EXPECT_EQ(refusing.ids.size(), sent) << "nothing is sent after a stop: " << stop.what;
  }
}

}  // namespace
}  // namespace tilv2
