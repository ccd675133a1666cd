// The build name: the ProductVersion the updater would read from an executable, or none.
#include "build_name.h"

#include <gtest/gtest.h>

#include <string_view>

#include "engine/testing/synthetic_pe.h"
#include "engine/testing/test_patches.h"

namespace tilv2 {
namespace {

using testing::RandomBytes;
using testing::VersionedPe;

// A version resource's String entry: lengths, type, the key, then the value.
Bytes VersionString(std::u16string_view key, std::u16string_view value) {
  Bytes out(6, 0);
  out[2] = uint8_t(value.size() + 1);
  out[4] = 1;
  for (std::u16string_view text : {key, value}) {
    for (char16_t unit : text) {
      out.push_back(uint8_t(unit));
      out.push_back(uint8_t(unit >> 8));
    }
    out.insert(out.end(), {0, 0});
  }
  return out;
}

Bytes Concatenated(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

TEST(BuildName, ProductVersionOfAnExecutable) {
  const Bytes both = Concatenated(
      {VersionString(u"FileVersion", u"9.9.9.9"), VersionString(u"ProductVersion", u"1.0.0.1021")});
  // A resource: some of its header's bytes first, then the strings.
  const auto resource = [](const Bytes& strings, size_t at) {
    return Concatenated({RandomBytes(at, 5), strings, RandomBytes(64, 6)});
  };
  const Bytes stray = Concatenated({RandomBytes(40, 7), VersionString(u"ProductVersion", u"0.0")});
  const struct {
    const char* name;
    Bytes executable;
    std::string expected;
  } kCases[] = {
      {"the version resource", VersionedPe(resource(both, 100)), "1.0.0.1021"},
      {"at an odd offset in it", VersionedPe(resource(both, 101)), "1.0.0.1021"},
      {"no ProductVersion", VersionedPe(resource(VersionString(u"FileVersion", u"1.2"), 100)), ""},
      {"not printable: no name",
       VersionedPe(resource(VersionString(u"ProductVersion", u"1.0\u0001"), 100)), ""},
      {"each unit's low byte, as the updater reads it",
       VersionedPe(
           resource(VersionString(u"ProductVersion", u"1.0.0.\u0139\u0130\u0132\u0131"), 100)),
       "1.0.0.9021"},
      {"the resource, not a string before it", VersionedPe(resource(both, 100), stray),
       "1.0.0.1021"},
      {"no version resource, a string elsewhere", VersionedPe({}, stray), ""},
      {"beyond the 4096 bytes the updater reads", VersionedPe(resource(both, 4096)), ""},
      {"longer than a name",
       VersionedPe(resource(VersionString(u"ProductVersion", std::u16string(65, u'1')), 10)), ""},
      {"not an executable", Concatenated({Bytes{'M', 'Z'}, resource(both, 100)}), ""},
  };
  for (const auto& test : kCases) {
    EXPECT_EQ(ProductVersionOf(test.executable), test.expected) << test.name;
  }
}

}  // namespace
}  // namespace tilv2
