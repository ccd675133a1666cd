// The PE reader on synthetic images: the layout of a whole image, and every cut or stray
// header offset refused without reading past the file.
#include "pe_image.h"

#include <gtest/gtest.h>

#include "engine/testing/synthetic_pe.h"

namespace tilv2 {
namespace {

using testing::FakePe;
using testing::Put16;
using testing::Put32;
using Bytes = testing::ImageBytes;

TEST(ReadImageLayout, EveryCutOfAnImageIsRefusedWithoutReadingPastIt) {
  FakePe signedPe;
  signedPe.certificateSize = 0x20;
  const Bytes image = signedPe.Build();
  const ImageLayoutResult whole = ReadImageLayout(image);
  ASSERT_TRUE(whole.layout) << whole.error;
  EXPECT_EQ(whole.layout->imageEnd, image.size());
  ASSERT_TRUE(whole.layout->libraryOffset);
  EXPECT_EQ(*whole.layout->libraryOffset, 0x400u + 96);
  for (std::size_t length = 0; length < image.size(); ++length) {
    // Each prefix is copied so that the sanitizer sees a read beyond it.
    const Bytes cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length));
    const ImageLayoutResult result = ReadImageLayout(cut);
    EXPECT_FALSE(result.layout) << length;
  }
}

TEST(ReadImageLayout, HeaderOffsetsPointingAnywhereAreRefused) {
  for (const std::uint32_t offset : {0x3Cu, 0x5FFu, 0x600u, 0xFFFFFFFFu, 0xFFFFFFFCu}) {
    Bytes image = FakePe{}.Build();
    Put32(image, 0x3C, offset);
    EXPECT_FALSE(ReadImageLayout(image).layout) << offset;
  }
  Bytes manySections = FakePe{}.Build();
  Put16(manySections, 0x40 + 6, 0xFFFF);
  EXPECT_FALSE(ReadImageLayout(manySections).layout);
  Bytes manyDirectories = FakePe{}.Build();
  Put32(manyDirectories, 0x40 + 24 + 92, 0x10000000);
  EXPECT_FALSE(ReadImageLayout(manyDirectories).layout);
}

}  // namespace
}  // namespace tilv2
