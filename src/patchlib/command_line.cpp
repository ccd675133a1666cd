// Parser of the library's command line; bounded at every step.
#include "command_line.h"

#include <cstring>

namespace tilv2 {
namespace {

// A line is split into two quoted paths by a cursor that only moves forward. ParseCommandLine
// bounds the length first, then chains the cursor's steps so that the first mismatch refuses the
// whole line, which is why a failed step need not rewind. The cursor views the caller's text, but
// Quoted copies each path out, so the result does not depend on that text.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool AtEnd() const { return pos_ == text_.size(); }
  bool Take(std::string_view literal) {
    if (text_.substr(pos_, literal.size()) != literal) return false;
    pos_ += literal.size();
    return true;
  }
  size_t SkipBlanks() {
    const size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
    return pos_ - start;
  }
  bool Quoted(std::string& out) {
    if (!Take("\"")) return false;
    // The nearest quote ends the path; there is no escape for a quote inside it.
    const size_t end = text_.find('"', pos_);
    if (end == std::string_view::npos) return false;
    const std::string_view value = text_.substr(pos_, end - pos_);
    if (value.empty() || value.size() > kMaxCommandPath) return false;
    for (char c : value) {
      // Without the cast, a byte such as 0x82 would be negative where char is signed and be
      // refused as a control character.
      if (static_cast<unsigned char>(c) < 0x20) return false;
    }
    out.assign(value);
    pos_ = end + 1;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

Result<PatchCommandLine> ParseCommandLine(const char* line) {
  if (!line) return Status::kBadCommandLine;
  // strnlen keeps the read bounded even when the text is not terminated where it should be.
  const size_t length = strnlen(line, kMaxCommandLine + 1);
  // A result of 520 only means that no terminator was found within the bound.
  if (length > kMaxCommandLine) return Status::kBadCommandLine;
  Cursor cursor(std::string_view(line, length));
  PatchCommandLine parsed;
  if (!cursor.Take("/z") || cursor.SkipBlanks() == 0 || !cursor.Quoted(parsed.updaterFile) ||
      cursor.SkipBlanks() == 0 || !cursor.Quoted(parsed.installDirectory)) {
    return Status::kBadCommandLine;
  }
  cursor.SkipBlanks();
  if (!cursor.AtEnd()) return Status::kBadCommandLine;
  return parsed;
}

}  // namespace tilv2
