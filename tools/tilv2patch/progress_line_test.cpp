// The progress line with a clock the test moves: what a terminal and a log are shown, and how
// often.
#include "progress_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace tilv2::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr std::uint64_t kMiB = 1 << 20;

struct FakeClock {
  ProgressLine::Clock::time_point now{};
  ProgressLine::Now Function() {
    return [this] { return now; };
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ProgressLine, FormatShowsStageBytesRateTimeLeftAndFile) {
  const struct {
    const char* name;
    std::uint64_t done, total;
    bool bytes;
    ProgressLine::Clock::duration elapsed;
    std::string file, expected;
  } kCases[] = {
      {"bytes with a total", 12 * kMiB, 48 * kMiB, true, seconds(2), "TLBin/engine.dll",
       "building  12.0 MiB of 48.0 MiB  25%  6.0 MiB/s  0:06 left  TLBin/engine.dll"},
      {"no rate in the first second", 512, 2048, true, milliseconds(900), "a.dat",
       "building  512 B of 2.0 KiB  25%  a.dat"},
      {"total unknown", 3 * kMiB, 0, true, seconds(3), "", "building  3.0 MiB  1.0 MiB/s"},
      {"a share of work, not bytes", 8192, 32768, false, seconds(10), "TLData/game.ini",
       "building  25%  0:30 left  TLData/game.ini"},
      {"hours left", 1, 4000, false, seconds(1), "", "building  0%  1:06:39 left"},
      {"done past the total", 50, 40, true, seconds(5), "", "building  50 B of 40 B  100%  10 B/s"},
      {"a long name is cut at its start", 1, 2, false, seconds(0),
       "TLData/Res/Objects/Verzeichnis mit einem recht langen Namen/und noch einem/objects.package",
       "building  50%  ...s mit einem recht langen Namen/und noch einem/objects.package"},
  };
  for (const auto& c : kCases) {
    const std::string text =
        ProgressLine::Format("building", c.file, c.done, c.total, c.bytes, c.elapsed);
    EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_LE(text.size(), ProgressLine::kWidth) << c.name;
  }
  // A cut never starts inside a character of several bytes.
  const std::string cut = ProgressLine::Format(
      "patching", std::string(60, 'x') + "/データ/説明書きのファイル.txt", 1, 2, false, {});
  ASSERT_NE(cut.find("..."), std::string::npos) << cut;
  EXPECT_NE(static_cast<unsigned char>(cut[cut.find("...") + 3]) & 0xC0, 0x80) << cut;
}

TEST(ProgressLine, LogGetsALineEveryFiveSecondsAtMost) {
  FakeClock clock;
  std::ostringstream log;
  ProgressLine line(log, false, clock.Function());
  line.Stage("building", 200 * kMiB);
  // An update every 100 ms for 20 s, one MiB each.
  for (int step = 0; step < 200; ++step) {
    line.Update("TLData/objects.package", std::uint64_t(step) * kMiB);
    clock.now += milliseconds(100);
  }
  line.Finish();
  const std::vector<std::string> lines = Lines(log.str());
  ASSERT_EQ(lines.size(), 4u) << log.str();  // at 0, 5, 10 and 15 s
  EXPECT_EQ(lines[0], "building  0 B of 200.0 MiB  0%  TLData/objects.package");
  EXPECT_EQ(lines[1],
            "building  50.0 MiB of 200.0 MiB  25%  10.0 MiB/s  0:15 left  ...objects.package");
  EXPECT_EQ(lines[3].rfind("building  150.0 MiB of 200.0 MiB  75%", 0), 0u) << lines[3];
  EXPECT_EQ(log.str().find('\r'), std::string::npos);

  // At 20 s a line is due; a new stage one second later does not bring the next one sooner.
  line.Update("TLData/objects.package", 200 * kMiB);
  clock.now += seconds(1);
  line.Stage("verifying", 10);
  line.Update("a", 1);
  EXPECT_EQ(Lines(log.str()).size(), 5u) << log.str();
  clock.now += seconds(4);
  line.Update("b", 2);
  ASSERT_EQ(Lines(log.str()).size(), 6u) << log.str();
  EXPECT_EQ(Lines(log.str()).back(), "verifying  2 B of 10 B  20%  0 B/s  0:16 left  b");
}

TEST(ProgressLine, TerminalRewritesOneLineInPlace) {
  FakeClock clock;
  std::ostringstream screen;
  ProgressLine line(screen, true, clock.Function());
  line.Stage("patching", 1000, false);
  // An update every 10 ms for one second: drawn at most every 100 ms.
  for (int step = 0; step < 100; ++step) {
    line.Update("TLData/Res/Objects/objects.package", std::uint64_t(step) * 5);
    clock.now += milliseconds(10);
  }
  std::string text = screen.str();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto draws = std::count(text.begin(), text.end(), '\r');
  EXPECT_GE(draws, 9);
  EXPECT_LE(draws, 11);

  // A new stage is drawn at once, and a shorter line covers the longer one before it.
  screen.str("");
  line.Stage("committing", 10, false);
  line.Update("", 0);
  text = screen.str();
  ASSERT_EQ(text.rfind('\r'), 0u) << text;
  const std::string drawn = ProgressLine::Format("committing", "", 0, 10, false, {});
  EXPECT_EQ(text.substr(1, drawn.size()), drawn);
  const std::string longer = ProgressLine::Format("patching", "TLData/Res/Objects/objects.package",
                                                  495, 1000, false, milliseconds(990));
  EXPECT_EQ(text.size(), 1 + longer.size()) << "the rest of the longer line is blanked";
  EXPECT_EQ(text.find_first_not_of(' ', 1 + drawn.size()), std::string::npos);

  // The work done is drawn at once, and Finish moves to a new line.
  screen.str("");
  clock.now += milliseconds(1);
  line.Update("", 10);
  line.Finish();
  EXPECT_EQ(screen.str().rfind("\rcommitting  100%", 0), 0u) << screen.str();
  EXPECT_EQ(screen.str().back(), '\n');
}

}  // namespace
}  // namespace tilv2::cli
