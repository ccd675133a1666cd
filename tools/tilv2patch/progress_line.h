// One line of progress for the release tool's long work (build, apply, check): on a terminal it
// is rewritten in place, at most ten times a second, as wide as the terminal is (read at every
// draw, so a resized window is followed); into a file or a pipe (a build log) a line is written
// every five seconds at most, with the whole path. It shows the stage, the bytes done, the
// rate, the time left and the file, whose path is shortened in the middle when it does not fit.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tilv2::cli {

// The terminal's width in columns: of the console or terminal behind standard error, else 80.
std::size_t TerminalColumns();

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using Columns = std::function<std::size_t()>;

  static constexpr Clock::duration kTerminalInterval = std::chrono::milliseconds(100);
  static constexpr Clock::duration kLogInterval = std::chrono::seconds(5);
  // The rate and the time left are those of the last kRateWindow of work, so that a part that
  // goes slower (a large file compressed whole after many that only differed a little) shows
  // in them at once; until the stage has run that long, its average.
  static constexpr Clock::duration kRateWindow = std::chrono::seconds(5);
  static constexpr std::size_t kWidth = 79;  // columns of an 80-column terminal the line takes

  // `terminal`: rewrite one line in place, `columns` wide less one (the last column would
  // wrap); otherwise write whole lines. `now` is the clock. `enabled` false: nothing is drawn
  // (--quiet, --no-progress).
  ProgressLine(std::ostream& out, bool terminal, Now now = Clock::now,
               Columns columns = TerminalColumns, bool enabled = true);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // A stage of the work begins ("building", "patching"); rate and time left count from here.
  // `total` is the stage's work in bytes, or in any unit when `bytes` is false (then only the
  // share done and the time left are shown); 0 when unknown.
  void Stage(std::string_view name, std::uint64_t total, bool bytes = true);
  // Where the stage is: the file being worked on and the work done so far.
  void Update(std::string_view file, std::uint64_t done);
  // Ends the line on a terminal, so that what is written next starts on a line of its own.
  void Finish();

  // The text of one line, at most `width` columns (0: any), the file's path shortened in the
  // middle to fit. `rate`: work per second, or negative for the average since the stage began.
  static std::string Format(std::string_view stage, std::string_view file, std::uint64_t done,
                            std::uint64_t total, bool bytes, Clock::duration elapsed,
                            std::size_t width = kWidth, double rate = -1);
  // `path` in at most `columns` columns: its start and its end (the file's name) with an
  // ellipsis between, never cut inside a character. Too few columns for that: empty.
  static std::string ShortenMiddle(std::string_view path, std::size_t columns);
  // Columns `text` takes: one per character (UTF-8).
  static std::size_t ColumnsOf(std::string_view text);

 private:
  void Draw(Clock::time_point at);
  // Work per second over the last kRateWindow; negative while the stage is younger.
  double RecentRate(Clock::time_point at) const;

  std::ostream& out_;
  bool terminal_;
  Now now_;
  Columns columns_;
  bool enabled_;
  std::string stage_, file_;
  std::uint64_t done_ = 0, total_ = 0;
  bool bytes_ = true;
  Clock::time_point stageStart_{}, lastDraw_{};
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;  // of the last window
  bool drawn_ = false;         // something was written since the last Finish (terminal)
  bool anyLine_ = false;       // a line was written at all (log)
  bool stageChanged_ = false;  // the next update is drawn at once (terminal)
  bool undrawn_ = false;       // an update came since the last draw
  std::size_t lastWidth_ = 0;  // columns of the line on the terminal now
};

// True when `stream` is the process's standard output or error and that is a terminal.
bool IsTerminal(const std::ostream& stream);

// -q/--quiet (no progress, no report: only errors) and --no-progress, taken out of `args`.
struct OutputOptions {
  bool quiet = false;
  bool progress = true;
};
OutputOptions TakeOutputOptions(std::vector<std::string>& args);

}  // namespace tilv2::cli
