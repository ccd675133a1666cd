// The progress line: formatting, and when a line is drawn.
#include "progress_line.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
// Turns a stage's name and work counts into one line of text and decides when to write it. Stage
// resets the counters and the clock, Update records the state and draws if a line is due, and
// Finish draws a state still pending on a terminal and ends the row. Draw joins the pieces:
// RecentRate works on the samples Update keeps, Format builds the text, and the width of the
// previous line tells how much to blank. Call Stage before the first Update, since the elapsed
// time counts from it.
#define TILV2_ISATTY _isatty
#define TILV2_FILENO _fileno
#else
#include <sys/ioctl.h>
#include <unistd.h>
#define TILV2_ISATTY isatty
#define TILV2_FILENO fileno
#endif

namespace tilv2::cli {
namespace {

constexpr std::size_t kFallbackColumns = 80;
// Between the start and the end of a shortened path. The Windows console shows UTF-8 only
// in a UTF-8 code page, so it gets three dots.
#ifdef _WIN32
constexpr std::string_view kEllipsis = "...";
#else
constexpr std::string_view kEllipsis = "\u2026";
#endif

// UTF-8 bytes after a character's first have the form 10xxxxxx. In "é" (C3 A9) only A9 matches, so
// counting the other bytes counts characters.
bool ContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest start of `text` of at most `columns` columns, and the longest end.
std::string_view Head(std::string_view text, std::size_t columns) {
  std::size_t end = 0, used = 0;
  while (end < text.size()) {
    std::size_t next = end + 1;
    while (next < text.size() && ContinuationByte(text[next])) ++next;
    // Tested before `end` moves, so a character that does not fit is left out whole.
    if (++used > columns) break;
    end = next;
  }
  return text.substr(0, end);
}

std::string_view Tail(std::string_view text, std::size_t columns) {
  std::size_t begin = text.size(), used = 0;
  while (begin > 0) {
    // Steps back over continuation bytes to the character's first byte, so the tail never starts
    // inside one.
    std::size_t previous = begin - 1;
    while (previous > 0 && ContinuationByte(text[previous])) --previous;
    if (++used > columns) break;
    begin = previous;
  }
  return text.substr(begin);
}

std::string Size(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  // Stops at the last unit, so larger values stay in TiB. 1536 bytes become "1.5 KiB"; plain bytes
  // are shown without a decimal.
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

std::string Duration(double seconds) {
  // Rounded before it is split, so 59.6 s shows as "1:00" and never as "0:60". 3999 s gives
  // "1:06:39".
  const auto whole = static_cast<unsigned long long>(seconds + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60,
                  whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace

std::size_t TerminalColumns() {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    // The window's edges are inclusive: 0 to 79 is 80 columns.
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return std::size_t(columns);
  }
#else
  winsize size{};
  if (ioctl(TILV2_FILENO(stderr), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
  return kFallbackColumns;
}

// Keeps a reference to `out`, which must outlive this object.
ProgressLine::ProgressLine(std::ostream& out, bool terminal, Now now, Columns columns, bool enabled)
    : out_(out),
      terminal_(terminal),
      now_(std::move(now)),
      columns_(std::move(columns)),
      enabled_(enabled) {}

void ProgressLine::Stage(std::string_view name, std::uint64_t total, bool bytes) {
  stage_ = name;
  file_.clear();
  done_ = 0;
  total_ = total;
  bytes_ = bytes;
  stageStart_ = now_();
  stageChanged_ = true;
  // Work counts start again with the stage, so samples of the one before would give a false rate.
  // lastDraw_ is left alone, so a log keeps its interval across stages.
  samples_.clear();
}

void ProgressLine::Update(std::string_view file, std::uint64_t done) {
  if (!enabled_) return;
  file_ = file;
  done_ = done;
  const Clock::time_point at = now_();
  undrawn_ = true;
  // One sample per tenth of a second at most; the oldest kept is the last one a window ago.
  if (samples_.empty() || at - samples_.back().first >= kRateWindow / 50) {
    samples_.emplace_back(at, done);
  }
  while (samples_.size() > 2 && at - samples_[1].first >= kRateWindow) samples_.pop_front();
  if (terminal_) {
    // Finished work is drawn without waiting for the interval; a total of 0 means unknown and
    // never counts as finished.
    if (stageChanged_ || !drawn_ || at - lastDraw_ >= kTerminalInterval ||
        (total_ != 0 && done_ >= total_)) {
      Draw(at);
    }
  } else if (!anyLine_ || at - lastDraw_ >= kLogInterval) {
    Draw(at);
  }
}

void ProgressLine::Finish() {
  // The terminal keeps the last state, not the last one drawn.
  if (terminal_ && drawn_ && undrawn_) Draw(now_());
  // Nothing is written if no line was drawn, as when disabled or on a second call.
  if (terminal_ && drawn_) out_ << "\n" << std::flush;
  // The next update then draws at once, and the zero width below keeps it from padding for a row
  // already left behind.
  drawn_ = false;
  lastWidth_ = 0;
}

void ProgressLine::Draw(Clock::time_point at) {
  // At least 2, because one column is given up and a width of 0 would mean "no limit" to Format. A
  // log gets that 0 on purpose.
  const std::size_t columns = terminal_ && columns_ ? std::max<std::size_t>(columns_(), 2) : 0;
  const std::string text = Format(stage_, file_, done_, total_, bytes_, at - stageStart_,
                                  columns ? columns - 1 : 0, RecentRate(at));
  if (terminal_) {
    // Spaces over what is left of a longer line before it (cut to the width: a narrower
    // window has wrapped that line already, and only its last row is rewritten).
    const std::size_t width = ColumnsOf(text);
    std::size_t pad = lastWidth_ > width ? lastWidth_ - width : 0;
    // The inner minimum keeps the unsigned subtraction from wrapping. With 80 columns, a 50-column
    // text after one of 70 gets 20 spaces; if the window has shrunk to 60, only 9.
    if (columns) pad = std::min(pad, columns - 1 - std::min(columns - 1, width));
    out_ << "\r" << text << std::string(pad, ' ') << std::flush;
    lastWidth_ = width;
    drawn_ = true;
  } else {
    out_ << text << "\n" << std::flush;
    anyLine_ = true;
  }
  lastDraw_ = at;
  stageChanged_ = false;
  undrawn_ = false;
}

double ProgressLine::RecentRate(Clock::time_point at) const {
  // A negative result makes Format use the stage's average. Past this test at least kRateWindow
  // has gone by, so the division below is never by zero.
  if (samples_.empty() || at - samples_.front().first < kRateWindow) return -1;
  const double seconds = std::chrono::duration<double>(at - samples_.front().first).count();
  const std::uint64_t from = samples_.front().second;
  // Work that stood still or went back gives 0, as the unsigned difference would wrap; Format then
  // leaves out the time left.
  return done_ > from ? double(done_ - from) / seconds : 0;
}

std::size_t ProgressLine::ColumnsOf(std::string_view text) {
  return std::size_t(
      std::count_if(text.begin(), text.end(), [](char c) { return !ContinuationByte(c); }));
}

std::string ProgressLine::ShortenMiddle(std::string_view path, std::size_t columns) {
  if (ColumnsOf(path) <= columns) return std::string(path);
  const std::size_t ellipsis = ColumnsOf(kEllipsis);
  // Needs one column on each side of the ellipsis.
  if (columns < ellipsis + 2) return {};
  // The end holds the file's name and gets the larger half.
  const std::size_t room = columns - ellipsis;
  // For 20 columns and a one-column ellipsis, 19 remain: 6 for the start, 13 for the end. At least
  // one goes to the start, even when a third rounds down to 0.
  const std::size_t head = room / 3 > 0 ? room / 3 : 1;
  return std::string(Head(path, head)) + std::string(kEllipsis) +
         std::string(Tail(path, room - head));
}

std::string ProgressLine::Format(std::string_view stage, std::string_view file, std::uint64_t done,
                                 std::uint64_t total, bool bytes, Clock::duration elapsed,
                                 std::size_t width, double rate) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::string text(stage);
  if (bytes) text += "  " + Size(double(done));
  if (total != 0) {
    if (bytes) text += " of " + Size(double(total));
    // Held at the total so that 50 of 40 shows 100%. The division rounds down, so 100% appears
    // only when the work is done.
    const std::uint64_t shown = done < total ? done : total;
    text += "  " + std::to_string(shown * 100 / total) + "%";
  }
  // The rate and the time left once there is a second of work to judge them by.
  if (seconds >= 1 && done != 0) {
    if (rate < 0) rate = double(done) / seconds;
    if (bytes) text += "  " + Size(rate) + "/s";
    // With 36 MiB left at 6 MiB/s this adds "0:06 left". An unknown total is 0 and never exceeds
    // `done`, so it adds nothing.
    if (total > done && rate > 0) text += "  " + Duration(double(total - done) / rate) + " left";
  }
  if (width != 0 && ColumnsOf(text) > width) return std::string(Head(text, width));
  if (file.empty()) return text;
  if (width == 0) return text + "  " + std::string(file);
  const std::size_t used = ColumnsOf(text) + 2;
  // Also guards the subtraction below against wrapping.
  if (used >= width) return text;
  const std::string shown = ShortenMiddle(file, width - used);
  return shown.empty() ? text : text + "  " + shown;
}

OutputOptions TakeOutputOptions(std::vector<std::string>& args) {
  OutputOptions options;
  // One pass both sets the options and removes their flags wherever they stand; the other
  // arguments keep their order. Quiet also clears `progress`.
  std::erase_if(args, [&](const std::string& arg) {
    if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
      options.progress = false;
      return true;
    }
    if (arg == "--no-progress") {
      options.progress = false;
      return true;
    }
    return false;
  });
  return options;
}

bool IsTerminal(const std::ostream& stream) {
  // A stream does not reveal its descriptor, so it is recognised by address. Any other stream,
  // such as a string stream, counts as no terminal.
  if (&stream == &std::cerr || &stream == &std::clog) return TILV2_ISATTY(TILV2_FILENO(stderr));
  if (&stream == &std::cout) return TILV2_ISATTY(TILV2_FILENO(stdout));
  return false;
}

}  // namespace tilv2::cli
