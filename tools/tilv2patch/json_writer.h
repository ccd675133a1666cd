// A small streaming JSON writer for the machine-readable output of show and check (--json):
// objects, arrays, strings, numbers and booleans, indented two spaces a level. Strings are
// written as valid JSON whatever bytes they hold: quotes, backslashes and control characters
// are escaped, and a byte that is not part of valid UTF-8 becomes U+FFFD.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

namespace tilv2::cli {

class JsonWriter {
 public:
  explicit JsonWriter(std::ostream& out) : out_(out) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The name of the next member of the object being written.
  JsonWriter& Key(std::string_view name);
  JsonWriter& String(std::string_view text);
  JsonWriter& Number(std::uint64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  // Writes a quoted JSON string.
  static void WriteString(std::ostream& out, std::string_view text);

 private:
  // Before a value: the comma and line break an array element needs; nothing after a key.
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);

  struct Level {
    bool any = false;  // a member or element was written
  };
  std::ostream& out_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

}  // namespace tilv2::cli
