// Text conversion, JSON-line output and argument parsing for the bench's programs.
#include "common/bench_io.h"

#include <shellapi.h>

#include <cstdio>
#include <cwchar>

namespace bench {

std::string ToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::wstring FromUtf8(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

namespace {

void WriteTo(DWORD which, std::string_view bytes) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    bytes.remove_prefix(written);
  }
}

}  // namespace

void WriteOut(std::string_view bytes) { WriteTo(STD_OUTPUT_HANDLE, bytes); }
void WriteErr(std::string_view bytes) { WriteTo(STD_ERROR_HANDLE, bytes); }

std::string JsonString(std::string_view utf8) {
  std::string out = "\"";
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string JsonArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  out += ']';
  return out;
}

void JsonObject::Key(std::string_view name) {
  if (!body_.empty()) body_ += ',';
  body_ += JsonString(name);
  body_ += ':';
}

JsonObject& JsonObject::Text(std::string_view name, std::wstring_view value) {
  return Text(name, std::string_view(ToUtf8(value)));
}

JsonObject& JsonObject::Text(std::string_view name, std::string_view utf8) {
  Key(name);
  body_ += JsonString(utf8);
  return *this;
}

JsonObject& JsonObject::Number(std::string_view name, long long value) {
  Key(name);
  body_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::Hex(std::string_view name, unsigned long long value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", value);
  return Text(name, std::string_view(text));
}

JsonObject& JsonObject::Bool(std::string_view name, bool value) {
  Key(name);
  body_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::Rect(std::string_view name, const RECT& rect) {
  Key(name);
  body_ += '[' + std::to_string(rect.left) + ',' + std::to_string(rect.top) + ',' +
           std::to_string(rect.right) + ',' + std::to_string(rect.bottom) + ']';
  return *this;
}

JsonObject& JsonObject::Raw(std::string_view name, std::string_view json) {
  Key(name);
  body_ += json;
  return *this;
}

std::string JsonObject::Finish() const { return '{' + body_ + '}'; }

void PrintLine(const JsonObject& object) { WriteOut(object.Finish() + '\n'); }

void PrintError(std::wstring_view text) { WriteErr("error: " + ToUtf8(text) + '\n'); }

std::vector<std::wstring> CommandArguments() {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> args;
  if (argv == nullptr) return args;
  for (int i = 1; i < count; ++i) args.emplace_back(argv[i]);
  LocalFree(argv);
  return args;
}

std::optional<long long> ParseInteger(std::wstring_view text) {
  if (text.empty()) return std::nullopt;
  const std::wstring copy(text);
  wchar_t* end = nullptr;
  const long long value = std::wcstoll(copy.c_str(), &end, 0);
  if (end == nullptr || *end != L'\0') return std::nullopt;
  return value;
}

std::optional<std::wstring> Options::Parse(const std::vector<std::wstring>& args,
                                           const std::vector<std::wstring>& flags, Options* out) {
  *out = Options{};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    if (arg.size() < 3 || arg.compare(0, 2, L"--") != 0) {
      out->positional_.push_back(arg);
      continue;
    }
    const std::wstring name = arg.substr(2);
    bool isFlag = false;
    for (const auto& flag : flags) isFlag = isFlag || flag == name;
    if (isFlag) {
      out->flags_.push_back(name);
    } else if (i + 1 < args.size()) {
      out->named_.emplace_back(name, args[++i]);
    } else {
      return L"option --" + name + L" needs a value";
    }
  }
  return std::nullopt;
}

bool Options::Has(std::wstring_view name) const {
  for (const auto& flag : flags_) {
    if (flag == name) return true;
  }
  for (const auto& [key, value] : named_) {
    if (key == name) return true;
  }
  return false;
}

std::optional<std::wstring> Options::Value(std::wstring_view name) const {
  for (const auto& [key, value] : named_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<long long> Options::Integer(std::wstring_view name, long long fallback) const {
  const auto text = Value(name);
  if (!text) return fallback;
  return ParseInteger(*text);
}

std::vector<std::wstring> Options::Names() const {
  std::vector<std::wstring> names = flags_;
  for (const auto& [key, value] : named_) names.push_back(key);
  return names;
}

}  // namespace bench
