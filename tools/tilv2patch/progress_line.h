// One line of progress for the release tool's long work (build, apply, check): on a terminal it
// is rewritten in place, at most ten times a second; into a file or a pipe (a build log) a
// line is written every five seconds at most. It shows the stage, the file, the bytes done,
// the rate and the time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace tilv2::cli {

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr Clock::duration kTerminalInterval = std::chrono::milliseconds(100);
  static constexpr Clock::duration kLogInterval = std::chrono::seconds(5);
  static constexpr std::size_t kWidth = 79;  // columns the line may take

  // `terminal`: rewrite one line in place; otherwise write whole lines. `now` is the clock.
  ProgressLine(std::ostream& out, bool terminal, Now now = Clock::now);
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

  // The text of one line, at most kWidth columns (the file's name is cut at its start).
  static std::string Format(std::string_view stage, std::string_view file, std::uint64_t done,
                            std::uint64_t total, bool bytes, Clock::duration elapsed);

 private:
  void Draw(Clock::time_point at);

  std::ostream& out_;
  bool terminal_;
  Now now_;
  std::string stage_, file_;
  std::uint64_t done_ = 0, total_ = 0;
  bool bytes_ = true;
  Clock::time_point stageStart_{}, lastDraw_{};
  bool drawn_ = false;         // something was written since the last Finish (terminal)
  bool anyLine_ = false;       // a line was written at all (log)
  bool stageChanged_ = false;  // the next update is drawn at once (terminal)
  std::size_t lastWidth_ = 0;  // columns of the line on the terminal now
};

// True when `stream` is the process's standard output or error and that is a terminal.
bool IsTerminal(const std::ostream& stream);

}  // namespace tilv2::cli
