#include "engine/builder/resident_pages.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "engine/builder/tree_diff.h"
#include "engine/common/content_digest.h"

namespace tilv2 {
namespace {

// The parts of one view handed back, as offsets into its bytes; a waiter can wait for rounds.
struct Drops {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<uint64_t, uint64_t>> parts;  // (offset, length)
  uint64_t dropped = 0;                              // bytes in all

  std::function<void(ByteView)> For(ByteView bytes) {
    return [this, bytes](ByteView part) {
      ASSERT_GE(part.data(), bytes.data());
      ASSERT_LE(part.data() + part.size(), bytes.data() + bytes.size());
      std::lock_guard<std::mutex> hold(lock);
      parts.emplace_back(uint64_t(part.data() - bytes.data()), part.size());
      dropped += part.size();
      changed.notify_all();
    };
  }
  uint64_t Dropped() {
    std::lock_guard<std::mutex> hold(lock);
    return dropped;
  }
};

TEST(ResidentTrim, HandsBackEveryPageOfLargeMappedViewsUntilItEnds) {
  const Bytes bytes(3000, 7);
  Drops drops;
  ContentView mapped{bytes, nullptr, drops.For(bytes)};
  const ContentView inMemory{bytes, nullptr};
  {
    ResidentTrim trim({mapped, inMemory}, 3000, std::chrono::milliseconds(1));
    ASSERT_TRUE(trim.Running());
    // Two rounds at least, each the whole view in pieces that follow one another.
    std::unique_lock<std::mutex> hold(drops.lock);
    drops.changed.wait(hold, [&] { return drops.dropped >= 2 * bytes.size(); });
    uint64_t next = 0;
    for (const auto& [offset, length] : drops.parts) {
      EXPECT_EQ(offset, next);
      next = offset + length == bytes.size() ? 0 : offset + length;
    }
  }
  // Once more as it ends, and never after.
  const uint64_t atEnd = drops.Dropped();
  EXPECT_EQ(atEnd % bytes.size(), 0u);
  ResidentTrim({mapped}, 3000, std::chrono::milliseconds(1));
  EXPECT_GT(drops.Dropped(), atEnd);

  // Below the threshold (the view in memory counts nothing), nothing runs.
  const uint64_t before = drops.Dropped();
  {
    ResidentTrim small({mapped, inMemory}, 3001, std::chrono::milliseconds(1));
    EXPECT_FALSE(small.Running());
  }
  EXPECT_EQ(drops.Dropped(), before);
}

// Serves one file whose view can hand back its pages, as a mapped file's can.
class DroppingReader final : public TreeReader {
 public:
  DroppingReader(const Bytes& bytes, Drops& drops) : bytes_(bytes), drops_(drops) {}
  Result<ContentView> Load(const std::string&, uint64_t, std::string&) const override {
    return ContentView{bytes_, nullptr, drops_.For(bytes_)};
  }

 private:
  const Bytes& bytes_;
  Drops& drops_;
};

TEST(ResidentTrim, HashingALargeMappedFileHandsItBackBehindTheHash) {
  // Larger than the pieces it is hashed in, and not a multiple of them.
  Bytes bytes((uint64_t(150) << 20) + 12345);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 2654435761u >> 13);
  Drops drops;
  auto reader = std::make_shared<DroppingReader>(bytes, drops);
  TreeSnapshot old, next;
  old.files.emplace_back("big", bytes.size(), reader);
  next.files.emplace_back("big", bytes);  // in memory: hashed whole
  TreeDiff diff;
  std::string problem;
  ASSERT_EQ(DiffTrees({{"old", old}}, next, 2, diff, problem), Status::kOk) << problem;
  ASSERT_EQ(diff.files.size(), 1u);
  ASSERT_TRUE(diff.files[0].old[0].has_value());
  EXPECT_EQ(*diff.files[0].old[0], diff.files[0].newContent);  // the same digest either way
  EXPECT_EQ(diff.files[0].newContent.hash, ContentHash::Of(bytes));
  EXPECT_EQ(drops.Dropped(), bytes.size());
}

}  // namespace
}  // namespace tilv2
