// The suffix-array match index: a binary search over libdivsufsort's sorted suffixes.
#include <divsufsort.h>
#include <divsufsort64.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/builder/match_index.h"
#include "engine/builder/match_prefix.h"

namespace tilv2 {
namespace {

constexpr size_t kPairs = 256 * 256;

// Where the suffixes that start with each two-byte string begin in the sorted order: the count
// of suffixes that sort before it. Counted from the old content itself, not read from the sorted
// suffixes (one pass in order over the bytes, no random reads). A suffix of one byte, x, sorts
// before every longer suffix that starts with x.
std::vector<uint64_t> PairStarts(ByteView old) {
  std::vector<uint64_t> starts(kPairs + 1, 0);
  for (size_t i = 0; i + 1 < old.size(); ++i) ++starts[size_t(old[i]) << 8 | old[i + 1]];
  uint64_t before = 0;
  const unsigned lastByte = old.empty() ? 0 : old[old.size() - 1];
  for (size_t pair = 0; pair < kPairs; ++pair) {
    // The one-byte suffix sorts just before the pairs that start with its byte.
    if (!old.empty() && pair == size_t(lastByte) << 8) ++before;
    const uint64_t count = starts[pair];
    starts[pair] = before;
    before += count;
  }
  starts[kPairs] = before;
  return starts;
}

template <class Index>
class SuffixIndex final : public MatchIndex {
 public:
  SuffixIndex(ByteView old, std::vector<Index> suffixes, bool pairRanges)
      : old_(old),
        suffixes_(std::move(suffixes)),
        pairRanges_(pairRanges),
        pairStarts_(PairStarts(old)) {
    // The rank of the one-byte suffix: the only suffix outside its pair's range whose order
    // against a target is not that of its first two bytes.
    if (!old_.empty()) shortRank_ = pairStarts_[size_t(old_[old_.size() - 1]) << 8] - 1;
  }

  // The longest match is next to where `target` would sort, so `aligned` adds nothing. The
  // search keeps how many bytes the suffixes at both ends share with `target`: every suffix
  // between them shares at least the fewer (they are sorted), so each comparison starts there
  // and a long match is compared about once, not once per step.
  uint64_t LongestMatch(ByteView target, uint64_t /*aligned*/, uint64_t& position) const override {
    size_t low = 0, high = suffixes_.size() - 1;
    uint64_t lowLength = 0, highLength = 0;  // known lower bounds until an end is measured
    bool lowMeasured = false, highMeasured = false;
    // Every suffix of two bytes or more outside the range of the target's first two bytes
    // orders against the target as those two bytes do, so a step that lands there goes the way
    // its rank says without reading it: the search takes the very steps it would take reading
    // every suffix, and reads memory only within the range. The lengths a skipped step would
    // have measured are measured at the end where they are needed.
    size_t rangeBegin = 0, rangeEnd = suffixes_.size();
    if (pairRanges_ && target.size() >= 2) {
      const size_t pair = size_t(target[0]) << 8 | target[1];
      rangeBegin = size_t(pairStarts_[pair]);
      rangeEnd = size_t(pairStarts_[pair + 1]);
    }
    while (high - low >= 2) {
      const size_t middle = low + (high - low) / 2;
      if (middle != shortRank_ && (middle < rangeBegin || middle >= rangeEnd)) {
        if (middle < rangeBegin) {
          low = middle;
          lowLength = 0;
          lowMeasured = false;
        } else {
          high = middle;
          highLength = 0;
          highMeasured = false;
        }
        continue;
      }
      const uint64_t start = uint64_t(suffixes_[middle]);
      const size_t length = size_t(std::min<uint64_t>(old_.size() - start, target.size()));
      const size_t shared = size_t(std::min({lowLength, highLength, uint64_t(length)}));
      const size_t common = shared + CommonPrefix(old_.data() + start + shared,
                                                  target.data() + shared, length - shared);
      // Ordered as memcmp over the first `length` bytes orders them; equal sorts high.
      if (common < length && old_[size_t(start + common)] < target[common]) {
        low = middle;
        lowLength = common;
        lowMeasured = true;
      } else {
        high = middle;
        highLength = common;
        highMeasured = true;
      }
    }
    if (!lowMeasured) lowLength = MatchLength(uint64_t(suffixes_[low]), target);
    if (!highMeasured) highLength = MatchLength(uint64_t(suffixes_[high]), target);
    if (lowLength > highLength) {
      position = uint64_t(suffixes_[low]);
      return lowLength;
    }
    position = uint64_t(suffixes_[high]);
    return highLength;
  }

 private:
  uint64_t MatchLength(uint64_t start, ByteView target) const {
    const size_t limit = size_t(std::min<uint64_t>(old_.size() - start, target.size()));
    return CommonPrefix(old_.data() + start, target.data(), limit);
  }

  ByteView old_;
  std::vector<Index> suffixes_;
  bool pairRanges_;
  std::vector<uint64_t> pairStarts_;  // PairStarts(old_)
  size_t shortRank_ = 0;
};

}  // namespace

Result<std::unique_ptr<MatchIndex>> BuildSuffixIndex(ByteView old,
                                                     const SuffixIndexOptions& options) {
  if (old.empty()) return Status::kBadArgument;
  if (old.size() < uint64_t(std::numeric_limits<saidx_t>::max())) {
    std::vector<saidx_t> suffixes(old.size());
    if (divsufsort(old.data(), suffixes.data(), saidx_t(old.size())) != 0) {
      return Status::kOutOfMemory;
    }
    return std::unique_ptr<MatchIndex>(
        new SuffixIndex<saidx_t>(old, std::move(suffixes), options.pairRanges));
  }
  std::vector<saidx64_t> suffixes(old.size());
  if (divsufsort64(old.data(), suffixes.data(), saidx64_t(old.size())) != 0) {
    return Status::kOutOfMemory;
  }
  return std::unique_ptr<MatchIndex>(
      new SuffixIndex<saidx64_t>(old, std::move(suffixes), options.pairRanges));
}

}  // namespace tilv2
