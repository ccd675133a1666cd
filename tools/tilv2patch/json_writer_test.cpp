// The JSON writer: layout, and strings that stay valid JSON whatever bytes they hold.
#include "json_writer.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tilv2::cli {
namespace {

// Checks the exact bytes the writer sends to a string stream. One test chains nested calls and
// compares the whole layout; the other passes single strings through Quoted, which calls the
// static WriteString directly, so no indentation or writer state takes part.
std::string Quoted(std::string_view text) {
  std::ostringstream out;
  JsonWriter::WriteString(out, text);
  return out.str();
}

TEST(JsonWriter, NestedObjectsAndArrays) {
  std::ostringstream out;
  JsonWriter json(out);
  // The number is 2^64 - 1, the largest uint64 value, which must be printed with all its digits.
  // The 2 after the inner object shows the comma between elements of different kinds.
  json.BeginObject()
      .Key("name")
      .String("update.tlp")
      .Key("bytes")
      .Number(18446744073709551615ull)
      .Key("entries")
      .BeginArray()
      .BeginObject()
      .Key("ok")
      .Bool(true)
      .Key("failed")
      .Null()
      .EndObject()
      .Number(2)
      .EndArray()
      .Key("empty")
      .BeginArray()
      .EndArray()
      .EndObject();
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"name\": \"update.tlp\",\n"
            "  \"bytes\": 18446744073709551615,\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"ok\": true,\n"
            "      \"failed\": null\n"
            "    },\n"
            "    2\n"
            "  ],\n"
            "  \"empty\": []\n"
            "}\n");
}

TEST(JsonWriter, StringsAreEscapedAndValidUtf8) {
  // The texts are std::string because a literal passed as a pointer would end at its first NUL;
  // "a\0b" therefore comes with its length, 3.
  const struct {
    const char* name;
    std::string text, expected;
  } kCases[] = {
      {"plain", "TLBin/tilv2.exe", "\"TLBin/tilv2.exe\""},
      {"quote and backslash", "C:\\Games\\\"x\"", "\"C:\\\\Games\\\\\\\"x\\\"\""},
      {"controls", std::string("a\nb\tc\x01\x1f", 7), "\"a\\nb\\tc\\u0001\\u001f\""},
      {"a NUL byte", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"UTF-8 kept", "Música/データ", "\"Música/データ\""},
      {"a stray continuation byte", "a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"a sequence cut short", "a\xE3\x83", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"an encoded surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(Quoted(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace tilv2::cli
