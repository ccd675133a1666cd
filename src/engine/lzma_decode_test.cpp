// LZMA2 payloads: what the builder's encoder writes decodes back through the streaming
// decoder in any piece sizes; dictionaries beyond the bound and broken data are refused.
#include "lzma_decode.h"

#include <gtest/gtest.h>

#include <random>

#include "builder/lzma_compress.h"
#include "builder/stream_codec.h"
#include "testing/test_patches.h"

namespace tilv2 {
namespace {

// Decodes `stored` feeding at most `inPiece` bytes and taking at most `outPiece` at a time.
Result<Bytes> DecodeInPieces(const Bytes& stored, size_t inPiece, size_t outPiece) {
  if (stored.empty()) return Status::kBadPatch;
  Result<std::unique_ptr<LzmaDecoder>> decoder = LzmaDecoder::Create(stored[0]);
  if (!decoder.ok()) return decoder.status();
  Bytes out, piece(outPiece);
  // Byte 0 is the dictionary property that Create has already taken; the chunks start at 1.
  size_t at = 1;
  for (bool finished = false; !finished;) {
    // Becomes 0 once the input is used up, while the decoder may still hold output to hand over.
    const size_t give = std::min(inPiece, stored.size() - at);
    size_t consumed = 0, produced = 0;
    if (Status s = (*decoder)->Decode(ByteView(stored.data() + at, give), piece, consumed, produced,
                                      finished);
        s != Status::kOk) {
      return s;
    }
    // Without this check a stream lacking its end marker would loop forever, as every further call
    // would be given no input and make no progress.
    if (consumed == 0 && produced == 0 && !finished) return Status::kBadPatch;  // truncated
    at += consumed;
    out.insert(out.end(), piece.begin(), piece.begin() + ptrdiff_t(produced));
  }
  return out;
}

// Each case is encoded once and decoded with three pairs of piece sizes, which must all give the
// original bytes.
TEST(Lzma, RoundTripsInAnyPieceSizes) {
  const struct {
    const char* what;
    Bytes data;
    LzmaOptions options;
  } kCases[] = {
      {"empty", {}, {}},
      {"text", testing::TextBytes(300000, 1), {}},
      {"random", testing::RandomBytes(70000, 2), {}},
      {"zeros, no literal context", Bytes(3u << 20, 0), {kMaxLzmaDictionary, 0, 0, 0}},
      {"small dictionary", testing::TextBytes(100000, 3), {1u << 16, 0, 2, 2}},
  };
  for (const auto& c : kCases) {
    Result<Bytes> stored = CompressLzma(c.data, c.options);
    ASSERT_TRUE(stored.ok()) << c.what;
    EXPECT_LE(LzmaDictionaryOfProperty((*stored)[0]), kMaxLzmaDictionary) << c.what;
    // The first pair offers large buffers, the second starves the decoder of input, and the third
    // makes it stop for output space every 13 bytes.
    for (const auto& [inPiece, outPiece] :
         {std::pair{size_t(1) << 20, size_t(1) << 20}, std::pair{size_t(7), size_t(4096)},
          std::pair{size_t(65536), size_t(13)}}) {
      Result<Bytes> decoded = DecodeInPieces(*stored, inPiece, outPiece);
      ASSERT_TRUE(decoded.ok()) << c.what;
      EXPECT_EQ(*decoded, c.data) << c.what << " " << inPiece << "/" << outPiece;
    }
  }
  // Twice the bound is 16 MiB: the encoder must refuse what the decoder would not open.
  EXPECT_EQ(CompressLzma({}, {kMaxLzmaDictionary * 2, 3, 0, 2}).status(), Status::kBadArgument);
}

TEST(Lzma, RefusesLargeDictionariesAndBrokenData) {
  // Property 24 gives 2 << 23, above the 8 MiB bound, while 22 below gives exactly the bound and
  // is accepted. 41 is past the last valid property, 40.
  EXPECT_EQ(LzmaDecoder::Create(24).status(), Status::kUnsupported);  // 16 MiB
  EXPECT_EQ(LzmaDecoder::Create(41).status(), Status::kBadPatch);
  EXPECT_TRUE(LzmaDecoder::Create(22).ok());  // 8 MiB
  const Bytes text = testing::TextBytes(50000, 4);
  Result<Bytes> stored = CompressLzma(text, {});
  ASSERT_TRUE(stored.ok());
  Bytes badChunk = *stored;
  // Index 1 is the first chunk's control byte, right after the property.
  badChunk[1] = 0x03;  // no LZMA2 chunk starts with this control byte
  EXPECT_EQ(DecodeInPieces(badChunk, 4096, 4096).status(), Status::kBadPatch);
  // The cut takes the end marker with it, so decoding can never report finished.
  const Bytes truncated(stored->begin(), stored->end() - 10);
  EXPECT_FALSE(DecodeInPieces(truncated, 4096, 4096).ok());
}

// Random bytes do not shrink and must stay stored as they are. For text, the runs with 1 and 4 as
// the third option must agree byte for byte.
TEST(StreamCodec, KeepsTheSmallestAndDoesNotDependOnThreads) {
  const Bytes random = testing::RandomBytes(20000, 5);
  Result<CodedStream> stored = EncodeSmallest(random, {});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->codec, Codec::kStored);
  EXPECT_EQ(stored->stored, random);
  const Bytes text = testing::TextBytes(400000, 6);
  Result<CodedStream> one = EncodeSmallest(text, {19, 23, 1, true});
  Result<CodedStream> many = EncodeSmallest(text, {19, 23, 4, true});
  Result<CodedStream> zstdOnly = EncodeSmallest(text, {19, 23, 4, false});
  ASSERT_TRUE(one.ok() && many.ok() && zstdOnly.ok());
  EXPECT_EQ(one->codec, many->codec);
  EXPECT_EQ(one->stored, many->stored);
  EXPECT_EQ(zstdOnly->codec, Codec::kZstd);
  // Allowing LZMA as well may never make the result larger than zstd alone.
  EXPECT_LE(one->stored.size(), zstdOnly->stored.size());
}

TEST(StreamCodec, LzmaOnlyWhenItGainsMoreThanItsDecodingCosts) {
  // A diff stream of zeros with a few scattered bytes: LZMA2 comes out a little smaller than
  // zstd, too little for its slower decoding. On text it gains much, and is taken.
  std::mt19937 random(9);
  Bytes sparse(2u << 20, 0);
  // Steps of 1 to 30000 bytes leave long runs of zeros between nonzero values; the fixed seed
  // gives the same data on each run.
  for (size_t i = 0; i < sparse.size(); i += 1 + random() % 30000) sparse[i] = uint8_t(1 + random() % 255);
  Result<Bytes> lzma = CompressLzma(sparse, {kMaxLzmaDictionary, 0, 0, 0});
  Result<CodedStream> zstd = EncodeSmallest(sparse, {19, 23, 2, false});
  Result<CodedStream> chosen = EncodeSmallest(sparse, {19, 23, 2, true});
  ASSERT_TRUE(lzma.ok() && zstd.ok() && chosen.ok());
  // Proves the premise: LZMA2 really is smaller here, so the choice of zstd below comes from the
  // required gain and not from size alone.
  EXPECT_LT(lzma->size(), zstd->stored.size());
  EXPECT_EQ(chosen->codec, Codec::kZstd);

  const Bytes text = testing::TextBytes(300000, 7);
  zstd = EncodeSmallest(text, {19, 23, 2, false});
  chosen = EncodeSmallest(text, {19, 23, 2, true});
  ASSERT_TRUE(zstd.ok() && chosen.ok());
  EXPECT_EQ(chosen->codec, Codec::kXz);
  // The gain must exceed the threshold, not merely equal it.
  EXPECT_LT(chosen->stored.size() + LzmaGainNeeded(zstd->stored.size(), text.size()),
            zstd->stored.size());
}

}  // namespace
}  // namespace tilv2
