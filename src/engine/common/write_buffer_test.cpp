// WriteBuffer: bytes reach the file in order and in whole blocks, and a failure sticks.
#include "engine/common/write_buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/common/byte_io.h"

namespace tilv2 {
namespace {

constexpr size_t kBlock = WriteBuffer::kBlockSize;

struct FakeFile {
  Bytes bytes;
  std::vector<size_t> writes;  // the size of each write that reached the file
  Status answer = Status::kOk;
  WriteBuffer::WriteOut Out() {
    return [this](std::span<const uint8_t> data) {
      writes.push_back(data.size());
      if (answer == Status::kOk) bytes.insert(bytes.end(), data.begin(), data.end());
      return answer;
    };
  }
};

TEST(WriteBuffer, PiecesOfAnySizeReachTheFileInOrderAndInBlocks) {
  // Short pieces, pieces across a block's end, and pieces of a block or more.
  const size_t kPieces[] = {1, 100, kBlock - 101, 7, kBlock, 3, 2 * kBlock + 5, 1, kBlock - 1};
  Bytes expected;
  FakeFile file;
  WriteBuffer buffer(file.Out());
  for (size_t piece : kPieces) {
    Bytes data(piece);
    for (uint8_t& byte : data) byte = uint8_t(expected.size() * 31 + (&byte - data.data()));
    expected.insert(expected.end(), data.begin(), data.end());
    ASSERT_EQ(buffer.Append(data), Status::kOk);
  }
  ASSERT_EQ(buffer.Drain(), Status::kOk);
  ASSERT_EQ(buffer.Drain(), Status::kOk);  // nothing left: no empty write
  EXPECT_EQ(file.bytes, expected);
  // Every write but the last is at least a block: no system call per piece.
  ASSERT_FALSE(file.writes.empty());
  for (size_t i = 0; i + 1 < file.writes.size(); ++i) EXPECT_GE(file.writes[i], kBlock) << i;
  EXPECT_LE(file.writes.size(), expected.size() / kBlock + 1);
}

TEST(WriteBuffer, ALongPieceGoesStraightThroughWhenNothingIsHeld) {
  // A rebuilt file's last partial block is not copied into a block of the buffer's own.
  FakeFile file;
  WriteBuffer buffer(file.Out());
  const Bytes passes(WriteBuffer::kPassThrough, 1), held(WriteBuffer::kPassThrough - 1, 2);
  ASSERT_EQ(buffer.Append(passes), Status::kOk);
  EXPECT_EQ(file.writes, std::vector<size_t>{passes.size()});
  ASSERT_EQ(buffer.Append(held), Status::kOk);
  ASSERT_EQ(buffer.Append(passes), Status::kOk);  // behind held bytes: gathered
  EXPECT_EQ(file.writes.size(), 1u);
  ASSERT_EQ(buffer.Drain(), Status::kOk);
  EXPECT_EQ(file.writes, (std::vector<size_t>{passes.size(), held.size() + passes.size()}));
  EXPECT_EQ(file.bytes.size(), 2 * passes.size() + held.size());
}

TEST(WriteBuffer, TheFirstFailureIsKeptAndNothingMoreIsWritten) {
  FakeFile file;
  WriteBuffer buffer(file.Out());
  const Bytes small(10, 1), large(kBlock, 2);
  ASSERT_EQ(buffer.Append(small), Status::kOk);  // held, not yet written
  file.answer = Status::kNoSpace;
  EXPECT_EQ(buffer.Append(large), Status::kNoSpace);  // fills the block: written, fails
  file.answer = Status::kOk;
  const size_t attempts = file.writes.size();
  EXPECT_EQ(buffer.Append(small), Status::kNoSpace);
  EXPECT_EQ(buffer.Drain(), Status::kNoSpace);
  EXPECT_EQ(file.writes.size(), attempts);
  EXPECT_TRUE(file.bytes.empty());
}

}  // namespace
}  // namespace tilv2
