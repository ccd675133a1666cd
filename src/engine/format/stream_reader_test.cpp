// The stream reader against blocks whose coded data breaks one rule each, for every codec: a
// block must decode to exactly its declared size and its coded data must end at the codec's
// own end, with nothing after it.
#include "engine/format/stream_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/builder/lzma_compress.h"
#include "engine/builder/zstd_compress.h"
#include "engine/testing/test_patches.h"

namespace tilv2 {
namespace {

struct CodedBlock {
  const char* codec;
  BlockRef block;
  Bytes stored;
};

CodedBlock Coded(Codec codec, const Bytes& data) {
  Result<Bytes> stored =
      codec == Codec::kZstd ? CompressZstd(data, {3, 20, 1}) : CompressLzma(data, {1u << 20});
  EXPECT_TRUE(stored.ok());
  return {CodecName(codec).data(), {codec, stored->size(), data.size(), 0}, *stored};
}

// Reads the whole block as one stream.
Status ReadBlock(const BlockRef& block, const Bytes& stored) {
  MemoryReadFile file(stored);
  StreamRef whole{0, {{0, block.decodedSize}}};
  return ReadWholeStream(file, block, whole).status();
}

TEST(StreamReader, ABlockMustDecodeToItsSizeAndEndWhereItsCodecEnds) {
  const Bytes small = testing::TextBytes(100000, 1);
  const Bytes large = testing::TextBytes(kRawLzmaMaxSize + 50000, 2);  // LZMA2's form
  const CodedBlock blocks[] = {Coded(Codec::kZstd, small), Coded(Codec::kLzma, small),
                               Coded(Codec::kLzma2, large)};
  ASSERT_EQ(blocks[2].block.codec, Codec::kLzma2);
  const struct {
    const char* flaw;
    std::function<void(BlockRef&, Bytes&)> make;
    Status expected;
  } kFlaws[] = {
      {"none", [](BlockRef&, Bytes&) {}, Status::kOk},
      {"a zero byte after the codec's end", [](BlockRef&, Bytes& stored) { stored.push_back(0); },
       Status::kBadPatch},
      {"the coded data twice",
       [](BlockRef&, Bytes& stored) { stored.insert(stored.end(), stored.begin(), stored.end()); },
       Status::kBadPatch},
      {"declared decoded size one byte short of the data",
       [](BlockRef& block, Bytes&) { --block.decodedSize; }, Status::kBadPatch},
      {"declared decoded size one byte beyond the data",
       [](BlockRef& block, Bytes&) { ++block.decodedSize; }, Status::kBadPatch},
      {"the last stored byte missing", [](BlockRef&, Bytes& stored) { stored.pop_back(); },
       Status::kBadPatch},
  };
  for (const CodedBlock& coded : blocks) {
    for (const auto& flaw : kFlaws) {
      BlockRef block = coded.block;
      Bytes stored = coded.stored;
      flaw.make(block, stored);
      block.storedSize = stored.size();
      EXPECT_EQ(ReadBlock(block, stored), flaw.expected) << coded.codec << ": " << flaw.flaw;
    }
  }
}

TEST(StreamReader, AnEmptyZstdFrameAfterTheDataIsRefusedAndOneBeforeItIsNot) {
  // Frames that decode to nothing are frames all the same: allowed where the data goes on,
  // not after the block's last byte.
  const Bytes data = testing::TextBytes(5000, 3);
  Result<Bytes> frame = CompressZstd(data, {3, 20, 1});
  Result<Bytes> empty = CompressZstd(Bytes(), {3, 20, 1});
  ASSERT_TRUE(frame.ok() && empty.ok());
  Bytes before = *empty, after = *frame;
  before.insert(before.end(), frame->begin(), frame->end());
  after.insert(after.end(), empty->begin(), empty->end());
  EXPECT_EQ(ReadBlock({Codec::kZstd, before.size(), data.size(), 0}, before), Status::kOk);
  EXPECT_EQ(ReadBlock({Codec::kZstd, after.size(), data.size(), 0}, after), Status::kBadPatch);
}

}  // namespace
}  // namespace tilv2
