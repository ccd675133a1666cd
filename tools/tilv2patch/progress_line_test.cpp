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
      {"a long path keeps its start and its end", 1, 2, false, seconds(0),
       "TLData/Res/Objects/Verzeichnis mit einem recht langen Namen/und noch einem/objects.package",
       "building  50%  TLData/Res/Objects/Ve\u2026angen Namen/und noch einem/objects.package"},
  };
  for (const auto& c : kCases) {
    const std::string text =
        ProgressLine::Format("building", c.file, c.done, c.total, c.bytes, c.elapsed);
    EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_LE(ProgressLine::ColumnsOf(text), ProgressLine::kWidth) << c.name;
  }
}

TEST(ProgressLine, PathsAreShortenedInTheMiddleToTheColumnsThereAre) {
  const std::string path = "TLData/Res/Objects/objects.package";  // 34 columns
  const struct {
    std::size_t columns;
    std::string expected;
  } kCases[] = {
      {34, path},
      {33, "TLData/Res\u2026bjects/objects.package"},
      {20, "TLData\u2026jects.package"},
      {3, "T\u2026e"},
      {2, ""},  // no room for a start, an ellipsis and an end
  };
  for (const auto& c : kCases) {
    const std::string shown = ProgressLine::ShortenMiddle(path, c.columns);
    EXPECT_EQ(shown, c.expected) << c.columns;
    EXPECT_LE(ProgressLine::ColumnsOf(shown), c.columns) << c.columns;
  }
  // A path of characters of several bytes is cut between characters, and counted in columns.
  const std::string japanese = "TLData/データ/説明書きのファイル.txt";
  for (std::size_t columns = 3; columns < ProgressLine::ColumnsOf(japanese); ++columns) {
    const std::string shown = ProgressLine::ShortenMiddle(japanese, columns);
    EXPECT_LE(ProgressLine::ColumnsOf(shown), columns) << shown;
    const std::size_t at = shown.find("\u2026");
    ASSERT_NE(at, std::string::npos) << shown;
    // Both sides are whole characters of the path: its start and its end.
    EXPECT_EQ(japanese.rfind(shown.substr(0, at), 0), 0u) << shown;
    const std::string tail = shown.substr(at + std::string("\u2026").size());
    EXPECT_EQ(japanese.substr(japanese.size() - tail.size()), tail) << shown;
    EXPECT_NE(static_cast<unsigned char>(tail[0]) & 0xC0, 0x80) << shown;
  }
  // The line never takes more columns than it is given, even when its numbers do not fit.
  EXPECT_EQ(ProgressLine::Format("building", path, 1, 2, false, {}, 8), "building");
  EXPECT_EQ(ProgressLine::Format("building", path, 1, 2, false, {}, 0),
            "building  50%  TLData/Res/Objects/objects.package");
}

TEST(ProgressLine, TerminalLineFollowsTheTerminalsWidth) {
  FakeClock clock;
  std::size_t columns = 160;
  std::ostringstream screen;
  ProgressLine line(screen, true, clock.Function(), [&] { return columns; });
  const std::string path =
      "TLData/Res/Objects/Verzeichnis mit einem recht langen Namen/und noch einem/objects.package";
  line.Stage("building", 300 * kMiB);
  line.Update(path, 10 * kMiB);
  EXPECT_EQ(screen.str(), "\rbuilding  10.0 MiB of 300.0 MiB  3%  " + path);
  // Narrowed to 100 columns: the next draw is 99 columns and the path keeps both its ends.
  columns = 100;
  screen.str("");
  clock.now += seconds(2);
  line.Update(path, 100 * kMiB);
  const std::string narrow = screen.str().substr(1);
  EXPECT_EQ(ProgressLine::ColumnsOf(narrow), 99u) << narrow;
  EXPECT_EQ(narrow.rfind("building  100.0 MiB of 300.0 MiB  33%  50.0 MiB/s  0:04 left  TL", 0), 0u)
      << narrow;
  EXPECT_NE(narrow.find("\u2026"), std::string::npos) << narrow;
  EXPECT_EQ(narrow.substr(narrow.size() - 3), "age") << narrow;
}

TEST(ProgressLine, FinishLeavesTheLastStateOnTheTerminal) {
  FakeClock clock;
  std::ostringstream screen;
  ProgressLine line(screen, true, clock.Function(), [] { return 80; });
  line.Stage("verifying", 100, false);
  line.Update("a", 5);
  clock.now += milliseconds(10);
  line.Update("a", 7);  // too soon to be drawn
  EXPECT_EQ(screen.str(), "\rverifying  5%  a");
  line.Finish();
  EXPECT_EQ(screen.str(), "\rverifying  5%  a\rverifying  7%  a\n");
}

TEST(ProgressLine, DisabledLineDrawsNothing) {
  FakeClock clock;
  std::ostringstream screen;
  ProgressLine line(
      screen, true, clock.Function(), [] { return 80; }, false);
  line.Stage("building", 10);
  line.Update("a", 5);
  line.Finish();
  EXPECT_EQ(screen.str(), "");
}

TEST(ProgressLine, QuietAndNoProgressAreTakenOutOfTheArguments) {
  const struct {
    std::vector<std::string> args, rest;
    bool quiet, progress;
  } kCases[] = {
      {{"p", "d"}, {"p", "d"}, false, true},
      {{"-q", "p", "d"}, {"p", "d"}, true, false},
      {{"p", "--quiet", "d", "--json"}, {"p", "d", "--json"}, true, false},
      {{"p", "d", "--no-progress"}, {"p", "d"}, false, false},
  };
  for (auto c : kCases) {
    const OutputOptions options = TakeOutputOptions(c.args);
    EXPECT_EQ(c.args, c.rest);
    EXPECT_EQ(options.quiet, c.quiet);
    EXPECT_EQ(options.progress, c.progress);
  }
}

TEST(ProgressLine, LogGetsALineEveryFiveSecondsAtMost) {
  FakeClock clock;
  std::ostringstream log;
  ProgressLine line(log, false, clock.Function(), [] { return 80; });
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
  // A log has no width: the whole path.
  EXPECT_EQ(lines[1],
            "building  50.0 MiB of 200.0 MiB  25%  10.0 MiB/s  0:15 left  TLData/objects.package");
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

TEST(ProgressLine, RateAndTimeLeftAreThoseOfTheLastSeconds) {
  FakeClock clock;
  std::ostringstream log;
  ProgressLine line(log, false, clock.Function(), [] { return 80; });
  line.Stage("building", 100 * kMiB);
  // 90 MiB in 9 s (many small changes), then a large file coded at 1 MiB/s: after 5 s of it,
  // the line says 0:04 left, where the average since the start would say 0:01.
  for (int step = 0; step <= 140; ++step) {
    const std::uint64_t done =
        step <= 90 ? std::uint64_t(step) * kMiB : 90 * kMiB + std::uint64_t(step - 90) * kMiB / 10;
    line.Update("TLData/Video/new trailer.bik", done);
    clock.now += milliseconds(100);
  }
  const std::vector<std::string> lines = Lines(log.str());
  ASSERT_EQ(lines.size(), 3u) << log.str();  // at 0, 5 and 10 s; the next is due at 15 s
  EXPECT_EQ(lines[1].rfind("building  50.0 MiB of 100.0 MiB  50%  10.0 MiB/s  0:05 left", 0), 0u)
      << lines[1];
  clock.now += milliseconds(900);  // 15 s: 96 MiB done, 1 MiB/s over the last 5 s
  line.Update("TLData/Video/new trailer.bik", 96 * kMiB);
  EXPECT_EQ(Lines(log.str()).back(),
            "building  96.0 MiB of 100.0 MiB  96%  1.0 MiB/s  0:04 left  TLData/Video/new "
            "trailer.bik");
  EXPECT_EQ(ProgressLine::Format("building", "", 96 * kMiB, 100 * kMiB, true, seconds(15)),
            "building  96.0 MiB of 100.0 MiB  96%  6.4 MiB/s  0:01 left")
      << "the average since the start, which the line no longer shows";
}

TEST(ProgressLine, TerminalRewritesOneLineInPlace) {
  FakeClock clock;
  std::ostringstream screen;
  ProgressLine line(screen, true, clock.Function(), [] { return 80; });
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
