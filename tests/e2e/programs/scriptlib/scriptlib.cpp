// The scripted test patch library: exports PatchApply32 at ordinal 1 like the real library, but
// plays the notification script named by TILV2_PATCH_SCRIPT and writes every reply it gets to
// the record file named by TILV2_PATCH_RECORD, so end-to-end tests can drive the updater's
// callback and check what it answered.
#include <windows.h>

#include <string>

#include "interface/patch_library_abi.h"
#include "scriptlib/script.h"

namespace {

using scriptlib::ScriptStep;

constexpr DWORD kHoldIntervalMs = 20;
// wait-file keeps the windows alive with a notification that the updater answers by doing nothing.
constexpr std::uint32_t kWaitFileNotification = 6;
// The result when the script cannot be read or has a bad line (the record says which).
constexpr int kScriptErrorResult = 7001;

std::string Environment(const char* name) {
  char value[1024];
  const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
  if (length == 0 || length >= sizeof value) return {};
  return scriptlib::WindowsPath(std::string(value, length));
}

bool ReadWholeFile(const std::string& path, std::string& contents) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) contents.append(chunk, got);
  CloseHandle(file);
  return true;
}

bool FileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Appends whole lines to the record file; each line reaches the file before the next call.
class Record {
 public:
  explicit Record(const std::string& path) {
    if (path.empty()) return;
    file_ = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~Record() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  void Line(const std::string& text) {
    if (file_ == INVALID_HANDLE_VALUE) return;
    const std::string line = text + "\n";
    DWORD written = 0;
    WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

std::string Quoted(const char* reply) {
  if (reply == nullptr) return "null";
  std::string quoted = "\"";
  quoted.append(reply).push_back('"');
  return quoted;
}

struct HoldOutcome {
  int calls = 0;
  const char* last = "";
  bool fileFound = false;
};

// Calls the notification every kHoldIntervalMs until the time is up, a null reply comes, or
// (with a path) the file exists. Returns the calls made and the last reply.
HoldOutcome Hold(PatchCallbackFunction callback, std::uint32_t id, std::int64_t milliseconds,
                 const std::string& path) {
  HoldOutcome outcome;
  const DWORD start = GetTickCount();
  for (;;) {
    if (!path.empty() && FileExists(path)) {
      outcome.fileFound = true;
      return outcome;
    }
    outcome.last = callback(id, nullptr);
    ++outcome.calls;
    if (outcome.last == nullptr) return outcome;
    if (milliseconds != scriptlib::kForever &&
        static_cast<std::int64_t>(GetTickCount() - start) >= milliseconds) {
      return outcome;
    }
    Sleep(kHoldIntervalMs);
  }
}

const char* WaitEnd(const HoldOutcome& outcome) {
  if (outcome.fileFound) return " found";
  return outcome.last == nullptr ? " stopped" : " timeout";
}

// Plays the script to its end or its return command; the library's result.
int Play(const scriptlib::Script& script, PatchCallbackFunction callback, Record& record) {
  for (const ScriptStep& step : script.steps) {
    switch (step.kind) {
      case ScriptStep::Call: {
        std::uint32_t word = step.word;
        std::string text = step.text;
        void* parameter = nullptr;
        if (step.parameter == ScriptStep::Word) parameter = &word;
        if (step.parameter == ScriptStep::Text) parameter = text.data();
        const char* reply = callback(step.id, parameter);
        // Read only now, after the callback has returned, as the real library does.
        record.Line("reply " + std::to_string(step.id) + " " + Quoted(reply));
        break;
      }
      case ScriptStep::Hold: {
        const HoldOutcome outcome = Hold(callback, step.id, step.milliseconds, {});
        record.Line("hold " + std::to_string(step.id) + " calls=" + std::to_string(outcome.calls) +
                    " last=" + Quoted(outcome.last));
        break;
      }
      case ScriptStep::WaitFile: {
        const HoldOutcome outcome = Hold(callback, kWaitFileNotification, step.milliseconds,
                                         scriptlib::WindowsPath(step.text));
        record.Line("wait-file " + step.text + " calls=" + std::to_string(outcome.calls) +
                    " last=" + Quoted(outcome.last) + WaitEnd(outcome));
        break;
      }
      case ScriptStep::Return:
        return step.result;
    }
  }
  return 0;
}

}  // namespace

extern "C" int PATCH_API_CALL PatchApply32(const char* commandLine, PatchCallbackFunction callback,
                                           int /*flag*/) {
  Record record(Environment("TILV2_PATCH_RECORD"));
  record.Line("cmdline [" + std::string(commandLine) + "]");
  int result = 0;
  const std::string scriptPath = Environment("TILV2_PATCH_SCRIPT");
  if (!scriptPath.empty()) {
    std::string text;
    scriptlib::Script script;
    if (!ReadWholeFile(scriptPath, text)) {
      script.errorLine = -1;
      script.error = "cannot read " + scriptPath;
    } else {
      script = scriptlib::ParseScript(text);
    }
    if (script.errorLine != 0) {
      record.Line("error line " + std::to_string(script.errorLine) + ": " + script.error);
      result = kScriptErrorResult;
    } else {
      result = Play(script, callback, record);
    }
  }
  record.Line("return " + std::to_string(result));
  return result;
}
