// LZMA payloads: what the builder's encoder writes decodes back through the streaming
// decoder in any piece sizes; dictionaries beyond the bound and broken data are refused.
#include "engine/format/lzma_decode.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/builder/build_meter.h"
#include "engine/builder/lzma_compress.h"
#include "engine/builder/stream_codec.h"
#include "engine/testing/test_patches.h"

namespace tilv2 {
namespace {

// Decodes `stored` feeding at most `inPiece` bytes and taking at most `outPiece` at a time.
Result<Bytes> DecodeInPieces(const Bytes& stored, uint64_t size, size_t inPiece, size_t outPiece) {
  const LzmaForm form = LzmaFormFor(size_t(size));
  const size_t properties = LzmaPropertyBytes(form);
  if (stored.size() < properties) return Status::kBadPatch;
  Result<std::unique_ptr<LzmaDecoder>> decoder =
      LzmaDecoder::Create(form, ByteView(stored).first(properties), size);
  if (!decoder.ok()) return decoder.status();
  Bytes out, piece(outPiece);
  size_t at = properties;
  for (bool finished = false; !finished;) {
    const size_t give = std::min(inPiece, stored.size() - at);
    size_t consumed = 0, produced = 0;
    if (Status s = (*decoder)->Decode(ByteView(stored.data() + at, give), piece, consumed, produced,
                                      finished);
        s != Status::kOk) {
      return s;
    }
    if (consumed == 0 && produced == 0 && !finished) return Status::kBadPatch;  // truncated
    at += consumed;
    out.insert(out.end(), piece.begin(), piece.begin() + ptrdiff_t(produced));
  }
  if (at != stored.size()) return Status::kBadPatch;  // bytes after the stream's end
  return out;
}

TEST(Lzma, RoundTripsInAnyPieceSizes) {
  const struct {
    const char* what;
    Bytes data;
    LzmaOptions options;
  } kCases[] = {
      {"one byte", Bytes{42}, {}},
      {"text", testing::TextBytes(300000, 1), {}},
      {"random", testing::RandomBytes(70000, 2), {}},
      {"zeros, no literal context (LZMA2)", Bytes(3u << 20, 0), {kMaxLzmaDictionary, 0, 0, 0}},
      {"random beyond the raw size (LZMA2)", testing::RandomBytes(kRawLzmaMaxSize + 1, 8), {}},
      {"small dictionary", testing::TextBytes(100000, 3), {1u << 16, 0, 2, 2}},
  };
  for (const auto& c : kCases) {
    Result<Bytes> stored = CompressLzma(c.data, c.options);
    ASSERT_TRUE(stored.ok()) << c.what;
    const LzmaForm form = LzmaFormFor(c.data.size());
    EXPECT_EQ(form, c.data.size() > kRawLzmaMaxSize ? LzmaForm::kLzma2 : LzmaForm::kRaw);
    if (form == LzmaForm::kRaw) {
      EXPECT_EQ((*stored)[0], (c.options.positionBits * 5 + c.options.literalPositionBits) * 9 +
                                  c.options.literalContextBits)
          << c.what;
    }
    EXPECT_LE(LzmaDictionaryOfProperty((*stored)[LzmaPropertyBytes(form) - 1]), kMaxLzmaDictionary)
        << c.what;
    // Coded in steps under a build's meter (its output buffer grows as it fills), the bytes are
    // the same.
    BuildMeter meter(BuildProgress{}, nullptr);
    Result<Bytes> stepped = CompressLzma(c.data, c.options, &meter);
    ASSERT_TRUE(stepped.ok()) << c.what;
    EXPECT_EQ(*stepped, *stored) << c.what;
    for (const auto& [inPiece, outPiece] :
         {std::pair{size_t(1) << 20, size_t(1) << 20}, std::pair{size_t(7), size_t(4096)},
          std::pair{size_t(65536), size_t(13)}}) {
      Result<Bytes> decoded = DecodeInPieces(*stored, c.data.size(), inPiece, outPiece);
      ASSERT_TRUE(decoded.ok()) << c.what << " " << inPiece << "/" << outPiece;
      EXPECT_EQ(*decoded, c.data) << c.what << " " << inPiece << "/" << outPiece;
    }
  }
  EXPECT_EQ(CompressLzma({}, {kMaxLzmaDictionary * 2, 3, 0, 2}).status(), Status::kBadArgument);
}

TEST(Lzma, SegmentsCodedApartDecodeAsOneLzma2Stream) {
  // Each segment starts from a fresh dictionary; one after the other they are one stream
  // that the ordinary decoder reads, whatever the thread count, with a short last segment
  // and with a segment of one byte.
  const Bytes text = testing::TextBytes(1200000, 5);
  for (const size_t segment : {size_t(1) << 18, size_t(500000), text.size() - 1, text.size()}) {
    Result<Bytes> one = CompressLzma2Segments(text, {}, segment, 1);
    Result<Bytes> many = CompressLzma2Segments(text, {}, segment, 3);
    ASSERT_TRUE(one.ok() && many.ok()) << segment;
    EXPECT_EQ(*one, *many) << segment;
    for (const size_t piece : {size_t(1) << 20, size_t(4099)}) {
      Result<Bytes> decoded = DecodeInPieces(*many, text.size(), piece, piece);
      ASSERT_TRUE(decoded.ok()) << segment;
      EXPECT_EQ(*decoded, text) << segment;
    }
  }
  // Cut short, the stream ends without its end marker: refused.
  Result<Bytes> coded = CompressLzma2Segments(text, {}, 1u << 18, 2);
  ASSERT_TRUE(coded.ok());
  coded->pop_back();
  EXPECT_FALSE(DecodeInPieces(*coded, text.size(), 1u << 20, 1u << 20).ok());
  EXPECT_EQ(CompressLzma2Segments(text, {}, 0, 1).status(), Status::kBadArgument);
}

TEST(Lzma, RefusesLargeDictionariesBadPropertiesAndBrokenData) {
  auto create = [](uint8_t literal, uint8_t dictionary) {
    const uint8_t properties[] = {literal, dictionary};
    return LzmaDecoder::Create(LzmaForm::kRaw, properties, 1000).status();
  };
  auto createLzma2 = [](uint8_t dictionary) {
    const uint8_t properties[] = {dictionary};
    return LzmaDecoder::Create(LzmaForm::kLzma2, properties, 1000).status();
  };
  EXPECT_EQ(createLzma2(24), Status::kUnsupported);
  EXPECT_EQ(createLzma2(41), Status::kBadPatch);
  EXPECT_EQ(createLzma2(22), Status::kOk);
  EXPECT_EQ(create(93, 24), Status::kUnsupported);  // 16 MiB
  EXPECT_EQ(create(93, 41), Status::kBadPatch);
  EXPECT_EQ(create(225, 22), Status::kBadPatch);        // no lc/lp/pb stands for it
  EXPECT_EQ(create(5 + 9 * 0, 22), Status::kBadPatch);  // lc 5
  EXPECT_EQ(create(4 + 9 * 1, 22), Status::kBadPatch);  // lc 4 + lp 1
  EXPECT_EQ(create(93, 22), Status::kOk);               // lc 3, lp 0, pb 2; 8 MiB
  EXPECT_EQ(LzmaPropertyOfDictionary(8u << 20), 22);
  EXPECT_EQ(LzmaPropertyOfDictionary(3u << 20), 19);
  EXPECT_EQ(LzmaPropertyOfDictionary((3u << 20) + 1), 20);

  const Bytes text = testing::TextBytes(50000, 4);
  Result<Bytes> stored = CompressLzma(text, {});
  ASSERT_TRUE(stored.ok());
  const Bytes truncated(stored->begin(), stored->end() - 10);
  EXPECT_EQ(DecodeInPieces(truncated, text.size(), 4096, 4096).status(), Status::kBadPatch);
  // A stream taken for longer than it is runs out of input or fails to decode.
  EXPECT_FALSE(DecodeInPieces(*stored, text.size() + 100, 4096, 4096).ok());
  // Damage inside the stream: it decodes to other bytes or not at all.
  Bytes damaged = *stored;
  damaged[damaged.size() / 2] ^= 0x55;
  Result<Bytes> decoded = DecodeInPieces(damaged, text.size(), 4096, 4096);
  EXPECT_TRUE(!decoded.ok() || *decoded != text);
}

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
  EXPECT_LE(one->stored.size(), zstdOnly->stored.size());
}

TEST(StreamCodec, LzmaOnlyWhenItGainsMoreThanItsDecodingCosts) {
  // A diff stream of zeros with a few scattered bytes: LZMA comes out a little smaller than
  // zstd, too little for its slower decoding. On text it gains much, and is taken.
  std::mt19937 random(9);
  Bytes sparse(2u << 20, 0);
  for (size_t i = 0; i < sparse.size(); i += 1 + random() % 30000)
    sparse[i] = uint8_t(1 + random() % 255);
  Result<Bytes> lzma = CompressLzma(sparse, {kMaxLzmaDictionary, 0, 0, 0});
  Result<CodedStream> zstd = EncodeSmallest(sparse, {19, 23, 2, false});
  Result<CodedStream> chosen = EncodeSmallest(sparse, {19, 23, 2, true});
  ASSERT_TRUE(lzma.ok() && zstd.ok() && chosen.ok());
  EXPECT_LT(lzma->size(), zstd->stored.size());
  EXPECT_EQ(chosen->codec, Codec::kZstd);

  const Bytes text = testing::TextBytes(300000, 7);
  zstd = EncodeSmallest(text, {19, 23, 2, false});
  chosen = EncodeSmallest(text, {19, 23, 2, true});
  ASSERT_TRUE(zstd.ok() && chosen.ok());
  EXPECT_EQ(chosen->codec, Codec::kLzma);
  EXPECT_LT(chosen->stored.size() + LzmaGainNeeded(zstd->stored.size(), text.size()),
            zstd->stored.size());
}

}  // namespace
}  // namespace tilv2
