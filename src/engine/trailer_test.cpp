// The trailer: reader mirrors writer; each field, when wrong, makes the file unusable.
#include "trailer.h"

#include <gtest/gtest.h>

#include "crc32.h"

namespace tilv2 {
namespace {

Bytes Packaged(const Bytes& image, const Bytes& data) {
  Bytes file = image;
  file.insert(file.end(), data.begin(), data.end());
  const Bytes trailer = WriteTrailer({uint32_t(data.size()), Crc32(data), uint32_t(image.size())});
  file.insert(file.end(), trailer.begin(), trailer.end());
  return file;
}

TEST(Trailer, ReaderMirrorsWriter) {
  const TrailerInfo info{123, 0xDEADBEEF, 4567};
  Result<TrailerInfo> parsed = ParseTrailer(WriteTrailer(info));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, info);

  const Bytes image(300, 'M'), data(1000, 'P');
  const Bytes file = Packaged(image, data);
  MemoryReadFile reader(file);
  Result<TrailerInfo> found = FindPatchData(reader);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->dataOffset, image.size());
  EXPECT_EQ(found->dataLength, data.size());
}

TEST(Trailer, EachFieldChecked) {
  const Bytes good = Packaged(Bytes(300, 'M'), Bytes(1000, 'P'));
  const struct {
    const char* field;
    size_t fromEnd;  // the byte changed, counted back from the end of the file
  } kFields[] = {{"dataLength", 16}, {"dataCrc32", 12}, {"dataOffset", 8}, {"magic", 1}};
  for (const auto& field : kFields) {
    Bytes file = good;
    file[file.size() - field.fromEnd] ^= 0x01;
    MemoryReadFile reader(file);
    EXPECT_EQ(FindPatchData(reader).status(), Status::kBadTrailer) << field.field;
  }
  Bytes dataFlipped = good;
  dataFlipped[500] ^= 0x01;
  MemoryReadFile flipped(dataFlipped);
  EXPECT_EQ(FindPatchData(flipped).status(), Status::kBadTrailer) << "data byte";
  const Bytes tiny(15, 0);
  MemoryReadFile small(tiny);
  EXPECT_EQ(FindPatchData(small).status(), Status::kBadTrailer) << "shorter than a trailer";
  // Offset and length that overflow 32 bits when added must not wrap around.
  Bytes wrap = good;
  StoreLe32(&wrap[wrap.size() - 16], 0xFFFFFFFF);
  MemoryReadFile wrapping(wrap);
  EXPECT_EQ(FindPatchData(wrapping).status(), Status::kBadTrailer) << "length wraps";
}

}  // namespace
}  // namespace tilv2
