// The progress line: formatting, and when a line is drawn.
#include "progress_line.h"

#include <cstdio>
#include <iostream>

#ifdef _WIN32
#include <io.h>
// Builds the progress text and decides when it is written. Stage records what is starting, Update
// stores the position and checks whether a line is due, and Draw writes what Format returns. The
// clock is read through now_, and the time of the last draw is kept across stages.
#define TILV2_ISATTY _isatty
#define TILV2_FILENO _fileno
#else
#include <unistd.h>
#define TILV2_ISATTY isatty
#define TILV2_FILENO fileno
#endif

namespace tilv2::cli {
namespace {

// Divides by 1024 until the value is below it or the units run out: 1536 gives "1.5 KiB", while
// plain bytes have no decimal.
std::string Size(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

// Rounds to the nearest second; 3999 seconds give "1:06:39".
std::string Duration(double seconds) {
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

ProgressLine::ProgressLine(std::ostream& out, bool terminal, Now now)
    : out_(out), terminal_(terminal), now_(std::move(now)) {}

void ProgressLine::Stage(std::string_view name, std::uint64_t total, bool bytes) {
  stage_ = name;
  file_.clear();
  done_ = 0;
  total_ = total;
  bytes_ = bytes;
  stageStart_ = now_();
  // Nothing is written yet; on a terminal the next Update draws without waiting for the interval.
  stageChanged_ = true;
}

void ProgressLine::Update(std::string_view file, std::uint64_t done) {
  file_ = file;
  done_ = done;
  const Clock::time_point at = now_();
  if (terminal_) {
    if (stageChanged_ || !drawn_ || at - lastDraw_ >= kTerminalInterval ||
        (total_ != 0 && done_ >= total_)) {
      Draw(at);
    }
  } else if (!anyLine_ || at - lastDraw_ >= kLogInterval) {
    // A new stage or finished work does not hasten a log line, so the spacing holds across stages.
    Draw(at);
  }
}

void ProgressLine::Finish() {
  // Log lines already end with a newline. Forgetting the width below keeps the next line from
  // being padded to cover one that is no longer under it.
  if (terminal_ && drawn_) out_ << "\n" << std::flush;
  drawn_ = false;
  lastWidth_ = 0;
}

void ProgressLine::Draw(Clock::time_point at) {
  const std::string text = Format(stage_, file_, done_, total_, bytes_, at - stageStart_);
  if (terminal_) {
    // Spaces over what is left of a longer line before it.
    const std::size_t pad = lastWidth_ > text.size() ? lastWidth_ - text.size() : 0;
    out_ << "\r" << text << std::string(pad, ' ') << std::flush;
    lastWidth_ = text.size();
    drawn_ = true;
  } else {
    out_ << text << "\n" << std::flush;
    anyLine_ = true;
  }
  lastDraw_ = at;
  stageChanged_ = false;
}

std::string ProgressLine::Format(std::string_view stage, std::string_view file, std::uint64_t done,
                                 std::uint64_t total, bool bytes, Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::string text(stage);
  if (bytes) text += "  " + Size(double(done));
  if (total != 0) {
    if (bytes) text += " of " + Size(double(total));
    // Work past the total is shown as 100%, not more.
    const std::uint64_t shown = done < total ? done : total;
    text += "  " + std::to_string(shown * 100 / total) + "%";
  }
  // The rate and the time left once there is a second of work to judge them by.
  if (seconds >= 1 && done != 0) {
    // 12 MiB of 48 in 2 seconds is 6 MiB/s, which leaves 36 / 6 = 6 seconds. Testing total > done
    // keeps the subtraction from wrapping and skips an unknown total.
    const double rate = double(done) / seconds;
    if (bytes) text += "  " + Size(rate) + "/s";
    if (total > done) text += "  " + Duration(double(total - done) / rate) + " left";
  }
  // The file gets what room is left after two spaces; this test keeps the subtraction below from
  // wrapping.
  if (!file.empty() && text.size() + 2 < kWidth) {
    const std::size_t room = kWidth - text.size() - 2;
    text += "  ";
    if (file.size() <= room) {
      text += file;
    } else if (room > 3) {
      // The end of the path, from a character's first byte (not inside a UTF-8 sequence).
      std::size_t from = file.size() - (room - 3);
      // Moving forward only shortens the tail, so the line stays within kWidth.
      while (from < file.size() && (static_cast<unsigned char>(file[from]) & 0xC0) == 0x80) {
        ++from;
      }
      text += "...";
      text += file.substr(from);
    }
  }
  return text;
}

bool IsTerminal(const std::ostream& stream) {
  // Streams are recognised by address, so any other one, such as a string stream, counts as no
  // terminal.
  if (&stream == &std::cerr || &stream == &std::clog) return TILV2_ISATTY(TILV2_FILENO(stderr));
  if (&stream == &std::cout) return TILV2_ISATTY(TILV2_FILENO(stdout));
  return false;
}

}  // namespace tilv2::cli
