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

template <class Index>
class SuffixIndex final : public MatchIndex {
 public:
  SuffixIndex(ByteView old, std::vector<Index> suffixes)
      : old_(old), suffixes_(std::move(suffixes)) {}

  // The longest match is next to where `target` would sort, so `aligned` adds nothing. The
  // search keeps how many bytes the suffixes at both ends share with `target`: every suffix
  // between them shares at least the fewer (they are sorted), so each comparison starts there
  // and a long match is compared about once, not once per step.
  uint64_t LongestMatch(ByteView target, uint64_t /*aligned*/, uint64_t& position) const override {
    size_t low = 0, high = suffixes_.size() - 1;
    uint64_t lowLength = 0, highLength = 0;  // known lower bounds until an end is measured
    bool lowMeasured = false, highMeasured = false;
    while (high - low >= 2) {
      const size_t middle = low + (high - low) / 2;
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
};

}  // namespace

Result<std::unique_ptr<MatchIndex>> BuildSuffixIndex(ByteView old) {
  if (old.empty()) return Status::kBadArgument;
  if (old.size() < uint64_t(std::numeric_limits<saidx_t>::max())) {
    std::vector<saidx_t> suffixes(old.size());
    if (divsufsort(old.data(), suffixes.data(), saidx_t(old.size())) != 0) {
      return Status::kOutOfMemory;
    }
    return std::unique_ptr<MatchIndex>(new SuffixIndex<saidx_t>(old, std::move(suffixes)));
  }
  std::vector<saidx64_t> suffixes(old.size());
  if (divsufsort64(old.data(), suffixes.data(), saidx64_t(old.size())) != 0) {
    return Status::kOutOfMemory;
  }
  return std::unique_ptr<MatchIndex>(new SuffixIndex<saidx64_t>(old, std::move(suffixes)));
}

}  // namespace tilv2
