// The one rule the updater and the release tool read a version resource's ProductVersion by.
#include "interface/version_resource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Buffer = std::vector<unsigned char>;

// Puts UTF-16LE units into the buffer at `offset`, as far as the buffer goes.
void PutUnits(Buffer& buffer, std::size_t offset, const std::u16string& units) {
  for (std::size_t i = 0; i < units.size() && offset + i * 2 + 1 < buffer.size(); ++i) {
    buffer[offset + i * 2] = static_cast<unsigned char>(units[i] & 0xFF);
    buffer[offset + i * 2 + 1] = static_cast<unsigned char>(units[i] >> 8);
  }
}

// A buffer of `size` bytes of 0xAB with, at each offset, its units.
Buffer BufferOf(std::vector<std::pair<std::size_t, std::u16string>> pieces,
                std::size_t size = kVersionInfoBytes) {
  Buffer buffer(size, 0xAB);
  for (const auto& [offset, units] : pieces) PutUnits(buffer, offset, units);
  return buffer;
}

// The key, its terminator, the value and the value's terminator.
std::u16string Entry(const std::u16string& value) {
  return std::u16string(u"ProductVersion") + u'\0' + value + u'\0';
}

TEST(FindProductVersionValue, TheRule) {
  const struct {
    const char* name;
    Buffer buffer;
    std::size_t capacity;
    bool found;
    std::string value;
  } kCases[] = {
      {"at the start", BufferOf({{0, Entry(u"1.0.0.1022")}}), 512, true, "1.0.0.1022"},
      {"at an odd offset", BufferOf({{1001, Entry(u"1.0.0.1022")}}), 512, true, "1.0.0.1022"},
      {"after other strings",
       BufferOf({{100, u"FileVersion"}, {124, u"9.9.9.9"}, {200, Entry(u"1.0.0.1021")}}), 512, true,
       "1.0.0.1021"},
      {"the low byte of each unit", BufferOf({{10, Entry(u"1.0.0.\u0139\u0130\u0132\u0131")}}), 512,
       true, "1.0.0.9021"},
      {"a unit whose low byte is 0 ends the value", BufferOf({{10, Entry(u"1.0\u0100.5")}}), 512,
       true, "1.0"},
      {"control characters kept",
       BufferOf({{10, Entry(u"1\u0102"
                            u"2")}}),
       16, true,
       "1\x02"
       "2"},
      {"the key's terminator is not looked at",
       BufferOf({{10, std::u16string(u"ProductVersionX") + u"7.7" + u'\0'}}), 512, true, "7.7"},
      {"an empty value", BufferOf({{10, Entry(u"")}}), 512, true, ""},
      {"no key", Buffer(kVersionInfoBytes, 0), 512, false, ""},
      {"only another key", BufferOf({{10, std::u16string(u"FileVersion") + u'\0' + u"1.2"}}), 512,
       false, ""},
      {"the first of two keys wins",
       BufferOf({{10, Entry(u"1.0.0.5")}, {200, Entry(u"1.0.0.1022")}}), 512, true, "1.0.0.5"},
      {"a value running past the buffer's end",
       BufferOf({{kVersionInfoBytes - 40, Entry(u"1.0.0.1022")}}), 512, false, ""},
      {"the key at the last offset searched, its value past the end",
       BufferOf({{kVersionInfoBytes - 29, Entry(u"")}}), 512, false, ""},
      {"a key one byte later is not searched", BufferOf({{kVersionInfoBytes - 28, Entry(u"")}}),
       512, false, ""},
      {"511 characters fit 512 bytes", BufferOf({{0, Entry(std::u16string(511, u'7'))}}), 512, true,
       std::string(511, '7')},
      {"512 do not", BufferOf({{0, Entry(std::u16string(512, u'7'))}}), 512, false, ""},
      {"600 do not", BufferOf({{0, Entry(std::u16string(600, u'9'))}}), 512, false, ""},
      {"a buffer shorter than the key", Buffer(27, 0), 512, false, ""},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    std::vector<char> out(test.capacity, 'u');
    out.back() = '\0';
    const std::vector<char> before = out;
    const bool found =
        FindProductVersionValue(test.buffer.data(), test.buffer.size(), out.data(), out.size());
    EXPECT_EQ(found, test.found);
    if (found) {
      EXPECT_EQ(std::string(out.data()), test.value);
    } else {
      EXPECT_EQ(out, before) << "left unchanged";
    }
  }
}

}  // namespace
