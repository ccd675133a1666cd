// The build name: a ProductVersion found in an executable's bytes, or none.
#include "build_name.h"

#include <gtest/gtest.h>

#include <string_view>

#include "engine/testing/test_patches.h"

namespace tilv2 {
namespace {

using testing::RandomBytes;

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

TEST(BuildName, ProductVersionOfAnExecutable) {
  auto image = [](const Bytes& strings, size_t at) {
    Bytes exe = RandomBytes(at, 5);
    exe[0] = 'M';
    exe.insert(exe.end(), strings.begin(), strings.end());
    const Bytes tail = RandomBytes(64, 6);
    exe.insert(exe.end(), tail.begin(), tail.end());
    return exe;
  };
  const Bytes both = [] {
    Bytes strings = VersionString(u"FileVersion", u"9.9.9.9");
    const Bytes product = VersionString(u"ProductVersion", u"1.0.0.1021");
    strings.insert(strings.end(), product.begin(), product.end());
    return strings;
  }();
  EXPECT_EQ(ProductVersionOf(image(both, 1000)), "1.0.0.1021");
  EXPECT_EQ(ProductVersionOf(image(both, 1001)), "1.0.0.1021") << "odd offset";
  EXPECT_EQ(ProductVersionOf(image(VersionString(u"FileVersion", u"1.2"), 100)), "");
  EXPECT_EQ(ProductVersionOf(image(VersionString(u"ProductVersion", u"1.0\u0001"), 100)), "");
  Bytes cut = VersionString(u"ProductVersion", u"1.0.0.933");
  cut.resize(cut.size() - 4);
  EXPECT_EQ(ProductVersionOf(cut), "") << "the value runs past the end";
}

}  // namespace
}  // namespace tilv2
