// Hashing on the way to a file: on a thread or in the caller, the hash and the file's bytes are
// those of everything written, in any pieces; a failed write is reported and stops nothing else.
#include "engine/apply/content_hash.h"

#include <gtest/gtest.h>

#include "engine/testing/test_patches.h"

namespace tilv2 {
namespace {

// Fails from its `failAt`th write on.
class FailingWriteFile final : public WriteFile {
 public:
  explicit FailingWriteFile(int failAt) : failAt_(failAt) {}
  Status Write(std::span<const uint8_t>) override {
    return ++writes_ >= failAt_ ? Status::kIoError : Status::kOk;
  }
  Status Flush() override { return Status::kOk; }
  Status Close() override { return Status::kOk; }

 private:
  int failAt_, writes_ = 0;
};

TEST(HashedSink, EveryPieceReachesTheHashAndTheFileInOrder) {
  const Bytes content = testing::RandomBytes(5u << 20, 7);
  // Pieces shorter than, as long as and longer than the thread's buffer, and empty ones.
  const std::vector<size_t> pieces = {0, 1, 4095, 1u << 20, 0, (1u << 20) + 1, 3u << 20};
  for (const bool behind : {true, false}) {
    testing::BytesWriteFile file;
    std::unique_ptr<HashedSink> sink;
    if (behind) {
      sink = std::make_unique<HashBehindSink>(file);
    } else {
      sink = std::make_unique<HashingSink>(&file);
    }
    size_t at = 0;
    for (size_t piece : pieces) {
      piece = std::min(piece, content.size() - at);
      ASSERT_EQ(sink->Write(ByteView(content).subspan(at, piece)), Status::kOk);
      at += piece;
    }
    ASSERT_EQ(sink->Write(ByteView(content).subspan(at)), Status::kOk);
    EXPECT_EQ(sink->Finish(), Sha256::Of(content)) << behind;
    EXPECT_TRUE(file.bytes == content) << behind;
  }
}

TEST(HashedSink, LentPiecesAreHashedWhereTheyAreAndReclaimedBeforeTheyChange) {
  // As the delta's output lends them: two buffers in turn, each refilled only after the next
  // one was lent, the last reclaimed before it changes, written pieces mixed in.
  const Bytes content = testing::RandomBytes(5u << 20, 9);
  testing::BytesWriteFile file;
  HashBehindSink sink(file);
  ASSERT_TRUE(sink.Borrows());
  Bytes buffers[2] = {Bytes(1u << 20), Bytes(1u << 20)};
  size_t at = 0;
  for (int turn = 0; at < content.size() - 4096; turn ^= 1) {
    Bytes& buffer = buffers[turn];
    const size_t take = std::min(buffer.size(), content.size() - 4096 - at);
    std::copy_n(content.begin() + ptrdiff_t(at), take, buffer.begin());
    ASSERT_EQ(sink.Lend(ByteView(buffer).first(take)), Status::kOk);
    at += take;
  }
  sink.Reclaim();
  for (Bytes& buffer : buffers) std::fill(buffer.begin(), buffer.end(), uint8_t(0xa5));
  ASSERT_EQ(sink.Write(ByteView(content).subspan(at)), Status::kOk);
  EXPECT_EQ(sink.Finish(), Sha256::Of(content));
  EXPECT_TRUE(file.bytes == content);
}

TEST(HashedSink, AFailedWriteIsReportedAndTheThreadStops) {
  const Bytes content = testing::RandomBytes(3u << 20, 8);
  for (const int failAt : {1, 2}) {
    FailingWriteFile file(failAt);
    HashBehindSink sink(file);
    EXPECT_EQ(sink.Write(content), Status::kIoError) << failAt;
  }  // destroyed without Finish, with a piece still to hash: stops, does not hang
}

}  // namespace
}  // namespace tilv2
