// The notification script that the scripted test library plays: one command per line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace scriptlib {

struct ScriptStep {
  enum Kind { Call, Hold, WaitFile, Return } kind = Call;
  std::uint32_t id = 0;
  // Call: what the parameter points to.
  enum Parameter { NoParameter, Word, Text } parameter = NoParameter;
  std::uint32_t word = 0;
  std::string text;  // Text: the bytes, without the terminator; WaitFile: the path
  // Hold and WaitFile: how long, in milliseconds; kForever for no limit.
  std::int64_t milliseconds = 0;
  int result = 0;  // Return
};

inline constexpr std::int64_t kForever = -1;

struct Script {
  std::vector<ScriptStep> steps;
  int errorLine = 0;  // 1-based line of the first bad command; 0 when all were understood
  std::string error;
};

// Reads a whole script. Blank lines and lines starting with # are skipped; a line may end in
// CR LF. Parsing stops at the first bad line, which errorLine and error then describe.
Script ParseScript(std::string_view text);

// A path from the environment in Windows form: a Unix path (/tmp/x) becomes Z:\tmp\x.
std::string WindowsPath(std::string_view path);

}  // namespace scriptlib
