// Text conversion, JSON-line output and argument parsing shared by the bench's programs.
// Every bench program prints UTF-8 to its standard output, one JSON object per line, so that a test
// on the Linux side can compare texts with the catalogue's without knowing the code page.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// UTF-16 to UTF-8 and back; invalid input is replaced, never rejected.
std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view text);

// Writes bytes to standard output or standard error, unbuffered, so that a reader sees each
// line as soon as it is printed even when the program keeps running.
void WriteOut(std::string_view bytes);
void WriteErr(std::string_view bytes);

// Builds one JSON object, field by field, in insertion order.
class JsonObject {
 public:
  JsonObject& Text(std::string_view name, std::wstring_view value);
  JsonObject& Text(std::string_view name, std::string_view utf8);
  JsonObject& Number(std::string_view name, long long value);
  JsonObject& Hex(std::string_view name, unsigned long long value);
  JsonObject& Bool(std::string_view name, bool value);
  JsonObject& Rect(std::string_view name, const RECT& rect);
  // A value that is already JSON text (an array or object built elsewhere).
  JsonObject& Raw(std::string_view name, std::string_view json);
  std::string Finish() const;

 private:
  void Key(std::string_view name);
  std::string body_;
};

std::string JsonArray(const std::vector<std::string>& items);
std::string JsonString(std::string_view utf8);

// Prints one object as one line on standard output.
void PrintLine(const JsonObject& object);
// Prints "error: <text>" on standard error.
void PrintError(std::wstring_view text);

// The program's arguments as UTF-16 texts, without the program name.
std::vector<std::wstring> CommandArguments();

// Options of the form "--name value" or "--flag", after the positional arguments.
class Options {
 public:
  // Splits args into positional arguments and options. flags lists the options that take no
  // value. Returns an error text for an option that lacks its value.
  static std::optional<std::wstring> Parse(const std::vector<std::wstring>& args,
                                           const std::vector<std::wstring>& flags, Options* out);

  const std::vector<std::wstring>& Positional() const { return positional_; }
  bool Has(std::wstring_view name) const;
  std::optional<std::wstring> Value(std::wstring_view name) const;
  // A numeric option (decimal, or hexadecimal with 0x); fallback when absent; nullopt when the
  // text is not a number.
  std::optional<long long> Integer(std::wstring_view name, long long fallback) const;
  // Every option name given, to report names that a command does not know.
  std::vector<std::wstring> Names() const;

 private:
  std::vector<std::wstring> positional_;
  std::vector<std::pair<std::wstring, std::wstring>> named_;
  std::vector<std::wstring> flags_;
};

// Parses a decimal or 0x-hexadecimal integer; nullopt when the text is not one.
std::optional<long long> ParseInteger(std::wstring_view text);

}  // namespace bench
