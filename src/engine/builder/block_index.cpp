// The block match index: the old positions of every sampled window, grouped by the window's
// hash (a counting sort into 2^bits buckets, each bucket in position order).
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <thread>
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
  std::vector<std::thread> pool;
  const uint64_t helpers = std::min<uint64_t>(threads, count);
  for (uint64_t t = 1; t < helpers; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& thread : pool) thread.join();
}

class BlockIndex final : public MatchIndex {
 public:
  BlockIndex(ByteView old, unsigned threads) : old_(old) {
    const uint64_t samples =
        old.size() < kBlockWindow ? 0 : (old.size() - kBlockWindow) / kBlockStride + 1;
    bits_ = std::clamp(int(std::bit_width(samples)) - 1, kMinBucketBits, kMaxBucketBits);
    starts_.assign((size_t(1) << bits_) + 1, 0);
    entries_.resize(size_t(samples));
    const uint64_t chunks = (samples + kChunkSamples - 1) / kChunkSamples;
    auto forEachSample = [&](uint64_t chunk, auto&& visit) {
      const uint64_t end = std::min(samples, (chunk + 1) * kChunkSamples);
      for (uint64_t sample = chunk * kChunkSamples; sample < end; ++sample) {
        visit(sample, Bucket(old_.data() + sample * kBlockStride));
      }
    };
    // Count per bucket (into starts_[b + 1]), then turn the counts into starts.
    ForEachChunk(chunks, threads, [&](uint64_t chunk) {
      forEachSample(chunk, [&](uint64_t, uint32_t bucket) {
        std::atomic_ref<uint32_t>(starts_[bucket + 1]).fetch_add(1, std::memory_order_relaxed);
      });
    });
    for (size_t b = 1; b < starts_.size(); ++b) starts_[b] += starts_[b - 1];
    // Scatter, advancing starts_[b] to the end of bucket b; shifting the array back by one
    // restores the starts. Threads scatter in any order: each bucket is sorted afterwards.
    ForEachChunk(chunks, threads, [&](uint64_t chunk) {
      forEachSample(chunk, [&](uint64_t sample, uint32_t bucket) {
        const uint32_t slot =
            std::atomic_ref<uint32_t>(starts_[bucket]).fetch_add(1, std::memory_order_relaxed);
        entries_[slot] = uint32_t(sample);
      });
    });
    std::memmove(starts_.data() + 1, starts_.data(), (starts_.size() - 1) * sizeof(uint32_t));
    starts_[0] = 0;
    const uint64_t buckets = uint64_t(1) << bits_;
    constexpr uint64_t kChunkBuckets = 1u << 14;
    ForEachChunk((buckets + kChunkBuckets - 1) / kChunkBuckets, threads, [&](uint64_t chunk) {
      const uint64_t end = std::min(buckets, (chunk + 1) * kChunkBuckets);
      for (uint64_t b = chunk * kChunkBuckets; b < end; ++b) {
        if (starts_[b + 1] - starts_[b] > 1) {
          std::sort(entries_.begin() + starts_[b], entries_.begin() + starts_[b + 1]);
        }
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
    const uint32_t bucket = Bucket(target.data());
    const uint64_t end =
        std::min<uint64_t>(starts_[bucket + 1], uint64_t(starts_[bucket]) + kMaxCandidates);
    for (uint64_t slot = starts_[bucket]; slot < end; ++slot) {
      const uint64_t start = uint64_t(entries_[slot]) * kBlockStride;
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
  uint32_t Bucket(const uint8_t* window) const {
    return uint32_t(WindowHash(window) >> (64 - bits_));
  }

  uint64_t MatchLength(uint64_t start, ByteView target) const {
    const size_t limit = size_t(std::min<uint64_t>(old_.size() - start, target.size()));
    return CommonPrefix(old_.data() + start, target.data(), limit);
  }

  ByteView old_;
  int bits_ = kMinBucketBits;
  std::vector<uint32_t> starts_;   // 2^bits + 1: where each bucket's entries begin
  std::vector<uint32_t> entries_;  // sample numbers (position / kBlockStride), by bucket
};

}  // namespace

Result<std::unique_ptr<MatchIndex>> BuildBlockIndex(ByteView old, unsigned threads) {
  if (old.empty() || threads == 0) return Status::kBadArgument;
  if (old.size() / kBlockStride >= (uint64_t(1) << 32)) return Status::kUnsupported;
  return std::unique_ptr<MatchIndex>(new BlockIndex(old, threads));
}

}  // namespace tilv2
