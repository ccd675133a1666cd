// The trailer: reader mirrors writer; each field, when wrong, makes the file unusable.
#include "engine/format/trailer.h"

#include <gtest/gtest.h>

#include "engine/common/crc32.h"
#include "engine/testing/synthetic_pe.h"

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

// The certificate table entry of a PE32 image from LinkPeImage (data directory 4).
void SetCertificateEntry(Bytes& file, uint64_t offset, uint64_t size) {
  const size_t directory = LoadLe32(&file[0x3C]) + 24 + 96 + 4 * 8;
  StoreLe32(&file[directory], uint32_t(offset));
  StoreLe32(&file[directory + 4], uint32_t(size));
}

// What a signing tool makes of a packaged updater: zero bytes up to an 8-byte boundary, then
// the certificate table, named by data directory 4.
Bytes Signed(Bytes file) {
  file.resize((file.size() + 7) / 8 * 8, 0);
  const size_t table = file.size();
  Bytes certificate(48, 0x30);
  StoreLe32(certificate.data(), uint32_t(certificate.size()));
  file.insert(file.end(), certificate.begin(), certificate.end());
  SetCertificateEntry(file, table, certificate.size());
  return file;
}

TEST(Trailer, FoundBeforeTheSignatureWhateverThePadding) {
  const Bytes image = testing::LinkPeImage(testing::MakeProgram(1, 8));
  for (size_t padding = 0; padding < 8; ++padding) {
    // Data lengths that leave each of the eight paddings before the table.
    const size_t length = 1000 + (8 - (image.size() + 1000 + kTrailerSize + padding) % 8) % 8;
    const Bytes data(length, 'P');
    const Bytes file = Signed(Packaged(image, data));
    ASSERT_EQ(file.size() - 48 - (image.size() + length + kTrailerSize), padding);
    MemoryReadFile reader(file);
    const Result<TrailerInfo> found = FindPatchData(reader);
    ASSERT_TRUE(found.ok()) << "padding " << padding;
    EXPECT_EQ(found->dataOffset, image.size());
    EXPECT_EQ(found->dataLength, length);
    EXPECT_TRUE(HasTrailerMagic(reader));
  }
}

TEST(Trailer, SignedLayoutsThatAreRefusedOrReadAsBefore) {
  const Bytes image = testing::LinkPeImage(testing::MakeProgram(2, 8));
  const Bytes data(999, 'P');  // leaves 1 + 7 bytes of padding
  const Bytes good = Signed(Packaged(image, data));
  const size_t table = good.size() - 48;
  const struct {
    const char* name;
    Bytes file;
    Status expected;
  } kCases[] = {
      {"a patch data byte flipped",
       [&] {
         Bytes file = good;
         file[image.size() + 400] ^= 0x01;
         return file;
       }(),
       Status::kBadTrailer},
      {"a padding byte is not zero",
       [&] {
         Bytes file = good;
         file[table - 1] = 0x01;
         return file;
       }(),
       Status::kBadTrailer},
      {"bytes appended after the signature",
       [&] {
         Bytes file = good;
         file.push_back(0);
         return file;
       }(),
       Status::kBadTrailer},
      {"the certificate table does not reach the end of the file",
       [&] {
         Bytes file = good;
         SetCertificateEntry(file, table, 40);
         return file;
       }(),
       Status::kBadTrailer},
      {"the certificate table starts inside the trailer",
       [&] {
         Bytes file = good;
         SetCertificateEntry(file, table - 12, 60);
         return file;
       }(),
       Status::kBadTrailer},
      // An image that was signed before the patch data was appended: its table lies inside
      // the file, and the trailer ends the file as in any unsigned updater.
      {"a signed image with the patch data after it",
       [&] {
         Bytes signedImage = Signed(image);
         return Packaged(signedImage, data);
       }(),
       Status::kOk},
      {"an unsigned image", Packaged(image, data), Status::kOk},
  };
  for (const auto& test : kCases) {
    MemoryReadFile reader(test.file);
    const Result<TrailerInfo> found = FindPatchData(reader);
    EXPECT_EQ(found.status(), test.expected) << test.name;
    if (found.ok()) {
      EXPECT_EQ(found->dataLength, data.size()) << test.name;
    }
  }
}

}  // namespace
}  // namespace tilv2
