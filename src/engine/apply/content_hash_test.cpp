// Hashing on the way to a file: on a thread or in the caller, the hash and the file's bytes are
// those of everything written, in any pieces; a failed write is reported and ends the writing.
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
  int Writes() const { return writes_; }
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
      sink = std::make_unique<WriteBehindSink>(file);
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
    Result<ContentDigest> hash = sink->Finish();
    ASSERT_TRUE(hash.ok()) << behind;
    EXPECT_EQ(*hash, ContentHash::Of(content)) << behind;
    EXPECT_TRUE(file.bytes == content) << behind;
  }
}

TEST(HashedSink, LentPiecesAreHashedWhereTheyAreAndReclaimedBeforeTheyChange) {
  // As the delta's output lends them: two buffers in turn, each refilled only after the next
  // one was lent, the last reclaimed before it changes, written pieces mixed in.
  const Bytes content = testing::RandomBytes(5u << 20, 9);
  testing::BytesWriteFile file;
  WriteBehindSink sink(file);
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
  Result<ContentDigest> hash = sink.Finish();
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(*hash, ContentHash::Of(content));
  EXPECT_TRUE(file.bytes == content);
}

TEST(HashedSink, AFailedWriteIsReportedAndNothingAfterItIsWritten) {
  // The thread writes: a failure shows at the next piece handed on, or at Finish, and no later
  // piece reaches the file.
  const Bytes content = testing::RandomBytes(3u << 20, 8);
  const ByteView piece = ByteView(content).first(1u << 20);
  for (const int failAt : {1, 2, 3}) {
    FailingWriteFile file(failAt);
    WriteBehindSink sink(file);
    Status first = Status::kOk;
    for (int i = 0; i < 3 && first == Status::kOk; ++i) first = sink.Write(piece);
    Result<ContentDigest> hash = sink.Finish();
    EXPECT_EQ(hash.status(), Status::kIoError) << failAt;
    EXPECT_EQ(file.Writes(), failAt) << failAt;
  }
  for (const int failAt : {1, 2}) {
    FailingWriteFile file(failAt);
    WriteBehindSink sink(file);
    Status status = Status::kOk;
    for (int i = 0; i < 4 && status == Status::kOk; ++i) status = sink.Lend(piece);
    EXPECT_EQ(status, Status::kIoError) << failAt;  // seen before the pieces run out
    sink.Reclaim();                                 // returns: the thread has stopped
    EXPECT_EQ(file.Writes(), failAt) << failAt;
  }  // destroyed without Finish after a failure: does not hang
}

TEST(HashedSink, DestroyedWithPiecesPendingStopsTheThread) {
  const Bytes content = testing::RandomBytes(3u << 20, 6);
  testing::BytesWriteFile file;
  {
    WriteBehindSink sink(file);
    ASSERT_EQ(sink.Write(content), Status::kOk);
  }  // stops once done with the piece it holds: no hang, and never more than was handed on
  EXPECT_LE(file.bytes.size(), content.size());
  EXPECT_TRUE(std::equal(file.bytes.begin(), file.bytes.end(), content.begin()));
}

}  // namespace
}  // namespace tilv2
