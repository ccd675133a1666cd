// The block match index: the old positions of every sampled window, grouped by the window's
// hash (a counting sort into 2^bits buckets, each bucket in position order).
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/builder/match_index.h"
#include "engine/builder/match_prefix.h"

namespace tilv2 {
namespace {

// Candidates looked at per query beyond the aligned one; a bucket holds more only for
// windows that repeat (runs of one byte, tables of one record), where any few serve.
constexpr uint32_t kMaxCandidates = 16;
constexpr int kMinBucketBits = 10;
constexpr int kMaxBucketBits = 28;
constexpr uint64_t kChunkSamples = 1u << 16;  // work unit of the parallel passes
constexpr uint32_t kInPlaceSort = 32;         // buckets up to this size are sorted in place

uint64_t WindowHash(const uint8_t* window) {
  static_assert(kBlockWindow == 32);
  uint64_t word[4];
  std::memcpy(word, window, sizeof word);
  uint64_t hash = word[0] * 0x9E3779B97F4A7C15ull;
  hash ^= std::rotl(word[1] * 0xC2B2AE3D27D4EB4Full, 17);
  hash ^= std::rotl(word[2] * 0x165667B19E3779F9ull, 31);
  hash ^= std::rotl(word[3] * 0xD6E8FEB86659FD93ull, 47);
  hash ^= hash >> 29;
  hash *= 0xBF58476D1CE4E5B9ull;
  return hash ^ (hash >> 32);
}

// Runs work(chunk) for chunk = 0 … count - 1 on up to `threads` threads.
template <class Work>
void ForEachChunk(uint64_t count, unsigned threads, const Work& work) {
  std::atomic<uint64_t> next{0};
  auto worker = [&] {
    for (uint64_t chunk = next++; chunk < count; chunk = next++) work(chunk);
  };
  std::vector<std::jthread> pool;  // joined also when a thread cannot be started
  const uint64_t helpers = std::min<uint64_t>(threads, count);
  for (uint64_t t = 1; t < helpers; ++t) pool.emplace_back(worker);
  worker();
  for (std::jthread& thread : pool) thread.join();
}

class BlockIndex final : public MatchIndex {
 public:
  BlockIndex(ByteView old, unsigned threads, uint64_t stride, bool tagged)
      : old_(old), stride_(stride), tagged_(tagged) {
    const uint64_t samples =
        old.size() < kBlockWindow ? 0 : (old.size() - kBlockWindow) / stride_ + 1;
    bits_ = std::clamp(int(std::bit_width(samples)) - 1, kMinBucketBits, kMaxBucketBits);
    starts_.assign((size_t(1) << bits_) + 1, 0);
    entries_.resize(size_t(samples));
    if (tagged_) tags_.resize(size_t(samples));
    const uint64_t chunks = (samples + kChunkSamples - 1) / kChunkSamples;
    auto forEachSample = [&](uint64_t chunk, auto&& visit) {
      const uint64_t end = std::min(samples, (chunk + 1) * kChunkSamples);
      for (uint64_t sample = chunk * kChunkSamples; sample < end; ++sample) {
        visit(sample, WindowHash(old_.data() + sample * stride_));
      }
    };
    // Count per bucket (into starts_[b + 1]), then turn the counts into starts.
    ForEachChunk(chunks, threads, [&](uint64_t chunk) {
      forEachSample(chunk, [&](uint64_t, uint64_t hash) {
        std::atomic_ref<uint32_t>(starts_[BucketOf(hash) + 1])
            .fetch_add(1, std::memory_order_relaxed);
      });
    });
    for (size_t b = 1; b < starts_.size(); ++b) starts_[b] += starts_[b - 1];
    // Scatter, advancing starts_[b] to the end of bucket b; shifting the array back by one
    // restores the starts. Threads scatter in any order: each bucket is sorted afterwards.
    ForEachChunk(chunks, threads, [&](uint64_t chunk) {
      forEachSample(chunk, [&](uint64_t sample, uint64_t hash) {
        const uint32_t slot = std::atomic_ref<uint32_t>(starts_[BucketOf(hash)])
                                  .fetch_add(1, std::memory_order_relaxed);
        entries_[slot] = uint32_t(sample);
        if (tagged_) tags_[slot] = TagOf(hash);
      });
    });
    std::memmove(starts_.data() + 1, starts_.data(), (starts_.size() - 1) * sizeof(uint32_t));
    starts_[0] = 0;
    const uint64_t buckets = uint64_t(1) << bits_;
    constexpr uint64_t kChunkBuckets = 1u << 14;
    ForEachChunk((buckets + kChunkBuckets - 1) / kChunkBuckets, threads, [&](uint64_t chunk) {
      const uint64_t end = std::min(buckets, (chunk + 1) * kChunkBuckets);
      for (uint64_t b = chunk * kChunkBuckets; b < end; ++b) {
        SortBucket(starts_[b], starts_[b + 1]);
      }
    });
  }

  uint64_t LongestMatch(ByteView target, uint64_t aligned, uint64_t& position) const override {
    uint64_t best = 0;
    position = 0;
    if (aligned < old_.size()) {
      best = MatchLength(aligned, target);
      position = aligned;
    }
    if (target.size() < kBlockWindow) return best;
    const uint64_t hash = WindowHash(target.data());
    const uint32_t bucket = BucketOf(hash);
    const uint16_t tag = TagOf(hash);
    const uint64_t end =
        std::min<uint64_t>(starts_[bucket + 1], uint64_t(starts_[bucket]) + kMaxCandidates);
    for (uint64_t slot = starts_[bucket]; slot < end; ++slot) {
      // A window whose tag differs differs from the target's: its match is shorter than the
      // window, and it is not read (on a large old content those reads, at random, would map
      // in most of it).
      if (tagged_ && tags_[slot] != tag) continue;
      const uint64_t start = uint64_t(entries_[slot]) * stride_;
      if (start == aligned) continue;
      const uint64_t length = MatchLength(start, target);
      if (length > best) {
        best = length;
        position = start;
      }
    }
    return best;
  }

 private:
  uint32_t BucketOf(uint64_t hash) const { return uint32_t(hash >> (64 - bits_)); }
  // The low bits, which no bucket number holds (at most kMaxBucketBits of the high ones).
  static uint16_t TagOf(uint64_t hash) { return uint16_t(hash); }

  // Bucket [begin, end) in position order, each tag kept with its entry (most buckets hold a
  // few entries: those are sorted in place).
  void SortBucket(uint32_t begin, uint32_t end) {
    if (end - begin < 2) return;
    if (!tagged_) {
      std::sort(entries_.begin() + begin, entries_.begin() + end);
      return;
    }
    if (end - begin <= kInPlaceSort) {
      for (uint32_t i = begin + 1; i < end; ++i) {
        const uint32_t entry = entries_[i];
        const uint16_t tag = tags_[i];
        uint32_t j = i;
        for (; j > begin && entries_[j - 1] > entry; --j) {
          entries_[j] = entries_[j - 1];
          tags_[j] = tags_[j - 1];
        }
        entries_[j] = entry;
        tags_[j] = tag;
      }
      return;
    }
    std::vector<std::pair<uint32_t, uint16_t>> pairs;
    pairs.reserve(end - begin);
    for (uint32_t slot = begin; slot < end; ++slot) pairs.emplace_back(entries_[slot], tags_[slot]);
    std::sort(pairs.begin(), pairs.end());
    for (uint32_t slot = begin; slot < end; ++slot) {
      std::tie(entries_[slot], tags_[slot]) = pairs[slot - begin];
    }
  }

  uint64_t MatchLength(uint64_t start, ByteView target) const {
    const size_t limit = size_t(std::min<uint64_t>(old_.size() - start, target.size()));
    return CommonPrefix(old_.data() + start, target.data(), limit);
  }

  ByteView old_;
  uint64_t stride_;
  bool tagged_;
  int bits_ = kMinBucketBits;
  std::vector<uint32_t> starts_;   // 2^bits + 1: where each bucket's entries begin
  std::vector<uint32_t> entries_;  // sample numbers (position / stride_), by bucket
  std::vector<uint16_t> tags_;     // when tagged_, per entry: TagOf its window's hash
};

}  // namespace

uint64_t BlockStrideFor(uint64_t oldSize, uint64_t maxSamples) {
  uint64_t stride = kBlockStride;
  while (oldSize / stride > maxSamples) stride *= 2;
  return stride;
}

Result<std::unique_ptr<MatchIndex>> BuildBlockIndex(ByteView old, unsigned threads,
                                                    const BlockIndexLimits& limits) {
  if (old.empty() || threads == 0 || limits.maxSamples == 0) return Status::kBadArgument;
  const uint64_t stride =
      BlockStrideFor(old.size(), std::min<uint64_t>(limits.maxSamples, UINT32_MAX - 1));
  return std::unique_ptr<MatchIndex>(
      new BlockIndex(old, threads, stride, old.size() > limits.taggedAbove));
}

}  // namespace tilv2
