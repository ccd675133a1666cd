/*
 * Writes byte patterns through a FileSystem, reads them back through ReadAt or Map and compares,
 * using only the common interface so that one check fits different layers. Each check creates its
 * files by fixed names in the root it is given and leaves them there. The gtest assertions sit in
 * plain functions: a failed ASSERT returns to the calling test and skips the rest of that check,
 * while a failed EXPECT lets it go on.
 */
#include "engine/testing/file_system_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace tilv2::testing {

void ExpectWritesInPiecesReachTheFileWholeAndInOrder(FileSystem& files) {
  Bytes content(3u << 20);
  // The first term repeats every 256 bytes; the second adds one per 64 KiB, so blocks written in
  // the wrong order or twice do not compare equal.
  for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 7 + (i >> 16));
  // Pieces of a few bytes up to more than the layer's block, then the rest.
  const size_t kPieces[] = {1, 4095, 70000, 1u << 20, 5, (1u << 20) + 3, 17};
  // Closed; dropped without Close (written out as well); flushed halfway (more than the layer
  // starts flushing behind from), written on and closed. Each with and without the flushing
  // behind the writes.
  enum class End { kClosed, kDropped, kFlushedHalfway };
  for (const bool behind : {false, true}) {
    for (const End end : {End::kClosed, End::kDropped, End::kFlushedHalfway}) {
      const bool closed = end != End::kDropped;
      {
        // The writer lives in its own scope so that it is destroyed before the file is read back.
        // In the dropped case that destruction is all that finishes the file.
        Result<std::unique_ptr<WriteFile>> out = files.Create("f");
        ASSERT_TRUE(out.ok());
        if (behind) (*out)->FlushBehind();
        size_t at = 0;
        for (size_t piece : kPieces) {
          ASSERT_EQ((*out)->Write(ByteView(content).subspan(at, piece)), Status::kOk);
          at += piece;
          // The flush falls after 2171256 bytes, with 17 and then 974455 still to write, so
          // writing must carry on correctly from there.
          if (end == End::kFlushedHalfway && piece == (1u << 20) + 3) {
            ASSERT_EQ((*out)->Flush(), Status::kOk);
          }
        }
        ASSERT_EQ((*out)->Write(ByteView(content).subspan(at)), Status::kOk);
        if (closed) {
          ASSERT_EQ((*out)->Close(), Status::kOk);
        }
      }
      Result<std::unique_ptr<ReadFile>> in = files.OpenRead("f");
      ASSERT_TRUE(in.ok());
      // The size is checked first, since reading back content.size() bytes would not notice extra
      // ones at the end.
      ASSERT_EQ((*in)->Size(), content.size()) << "closed " << closed;
      Bytes back(content.size());
      ASSERT_EQ((*in)->ReadAt(0, back), Status::kOk);
      EXPECT_TRUE(back == content) << "closed " << closed << " behind " << behind;
    }
  }
}

void ExpectAMappedFileShowsItsBytes(FileSystem& files) {
  Bytes content(70000);
  // The second term changes every 512 bytes, so a page shown at the wrong place is noticed.
  for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 13 + (i >> 9));
  for (const auto& [name, bytes] : {std::pair<const char*, Bytes>{"mapped", content},
                                    std::pair<const char*, Bytes>{"empty", Bytes()}}) {
    {
      Result<std::unique_ptr<WriteFile>> out = files.Create(name);
      ASSERT_TRUE(out.ok());
      ASSERT_EQ((*out)->Write(bytes), Status::kOk);
      ASSERT_EQ((*out)->Close(), Status::kOk);
    }
    Result<std::unique_ptr<ReadFile>> in = files.OpenRead(name);
    ASSERT_TRUE(in.ok());
    Result<ByteView> mapped = (*in)->Map();
    ASSERT_TRUE(mapped.ok()) << name;
    EXPECT_TRUE(std::equal(mapped->begin(), mapped->end(), bytes.begin(), bytes.end())) << name;
    Result<ByteView> again = (*in)->Map();
    ASSERT_TRUE(again.ok()) << name;
    // The same address is required, not merely equal bytes: a second Map must give the view
    // already made, for the empty file too.
    EXPECT_EQ(again->data(), mapped->data()) << name;
    EXPECT_EQ(again->size(), bytes.size()) << name;
  }
}

}  // namespace tilv2::testing
