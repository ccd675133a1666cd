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

  // The longest match is next to where `target` would sort, so `aligned` adds nothing.
  uint64_t LongestMatch(ByteView target, uint64_t /*aligned*/, uint64_t& position) const override {
    size_t low = 0, high = suffixes_.size() - 1;
    while (high - low >= 2) {
      const size_t middle = low + (high - low) / 2;
      const uint64_t start = uint64_t(suffixes_[middle]);
      const size_t length = size_t(std::min<uint64_t>(old_.size() - start, target.size()));
      if (std::memcmp(old_.data() + start, target.data(), length) < 0) {
        low = middle;
      } else {
        high = middle;
      }
    }
    const uint64_t lowLength = MatchLength(uint64_t(suffixes_[low]), target);
    const uint64_t highLength = MatchLength(uint64_t(suffixes_[high]), target);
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
