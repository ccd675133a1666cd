// Parses the scripted test library's notification script.
#include "scriptlib/script.h"

#include <charconv>

namespace scriptlib {
namespace {

// Splits off the next blank-separated word; the rest keeps everything after one blank.
std::string_view NextWord(std::string_view& rest) {
  const std::size_t end = rest.find(' ');
  const std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return word;
}

// Decimal, or hexadecimal after 0x; the whole word must be the number.
template <typename Number>
bool ParseNumber(std::string_view word, Number& value) {
  int base = 10;
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    word.remove_prefix(2);
    base = 16;
  }
  if (word.empty()) return false;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  return error == std::errc{} && end == word.data() + word.size();
}

bool ParseHexBytes(std::string_view hex, std::string& bytes) {
  if (hex.empty() || hex.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned char byte = 0;
    const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
    if (error != std::errc{} || end != hex.data() + i + 2) return false;
    if (byte == 0) return false;  // the text is zero-terminated: no zero inside
    bytes.push_back(static_cast<char>(byte));
  }
  return true;
}

bool ParseDuration(std::string_view word, std::int64_t& milliseconds) {
  if (word == "forever") {
    milliseconds = kForever;
    return true;
  }
  return ParseNumber(word, milliseconds) && milliseconds >= 0;
}

// One command line into a step; an error text when it is not understood.
std::string ParseLine(std::string_view line, ScriptStep& step) {
  const std::string_view command = NextWord(line);
  if (command == "call") {
    step.kind = ScriptStep::Call;
    if (!ParseNumber(NextWord(line), step.id)) return "call needs a notification id";
    if (line.empty()) return {};
    const std::string_view kind = NextWord(line);
    if (kind == "u32") {
      step.parameter = ScriptStep::Word;
      return ParseNumber(line, step.word) ? std::string{} : "u32 needs a number";
    }
    if (kind == "text") {
      step.parameter = ScriptStep::Text;
      step.text = line;
      return {};
    }
    if (kind == "hex") {
      step.parameter = ScriptStep::Text;
      return ParseHexBytes(line, step.text) ? std::string{}
                                            : "hex needs pairs of hex digits, no 00";
    }
    return "call parameter must be u32, text or hex";
  }
  if (command == "hold") {
    step.kind = ScriptStep::Hold;
    if (!ParseNumber(NextWord(line), step.id)) return "hold needs a notification id";
    return ParseDuration(line, step.milliseconds) ? std::string{}
                                                  : "hold needs milliseconds or forever";
  }
  if (command == "wait-file") {
    step.kind = ScriptStep::WaitFile;
    step.text = NextWord(line);
    if (step.text.empty()) return "wait-file needs a path";
    return ParseDuration(line, step.milliseconds) ? std::string{}
                                                  : "wait-file needs milliseconds or forever";
  }
  if (command == "return") {
    step.kind = ScriptStep::Return;
    return ParseNumber(line, step.result) ? std::string{} : "return needs a number";
  }
  return "unknown command";
}

}  // namespace

Script ParseScript(std::string_view text) {
  Script script;
  int lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    ScriptStep step;
    std::string error = ParseLine(line, step);
    if (!error.empty()) {
      script.errorLine = lineNumber;
      script.error = std::move(error);
      return script;
    }
    script.steps.push_back(std::move(step));
  }
  return script;
}

std::string WindowsPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::string windows = "Z:";
  for (const char c : path) windows.push_back(c == '/' ? '\\' : c);
  return windows;
}

}  // namespace scriptlib
