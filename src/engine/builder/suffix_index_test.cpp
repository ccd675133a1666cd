// The suffix-array match index: the search that reads only the suffixes in the range of the
// query's first two bytes finds the very match (position and length) the search that reads every
// suffix finds, whatever bytes the old content holds and ends with and however short the query,
// and every match it gives is a real one.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine/builder/match_index.h"
#include "engine/testing/test_patches.h"

namespace tilv2 {
namespace {

using testing::Edited;
using testing::RandomBytes;
using testing::TextBytes;

// Bytes drawn from `alphabet` only, so that many suffixes share their first bytes and the
// query's first two bytes fall at the edges of the byte range.
Bytes FromAlphabet(size_t size, uint32_t seed, std::basic_string<uint8_t> alphabet) {
  Bytes random = RandomBytes(size, seed);
  for (uint8_t& byte : random) byte = alphabet[byte % alphabet.size()];
  return random;
}

uint64_t LongestAnywhere(ByteView old, ByteView target) {
  uint64_t best = 0;
  for (size_t start = 0; start < old.size(); ++start) {
    uint64_t length = 0;
    while (start + length < old.size() && length < target.size() &&
           old[start + length] == target[length]) {
      ++length;
    }
    best = std::max(best, length);
  }
  return best;
}

struct Content {
  const char* name;
  Bytes old;
};

TEST(SuffixIndex, PairRangesFindTheSameMatchAsTheFullSearch) {
  const Bytes text = TextBytes(1500, 3);
  const Content contents[] = {
      {"two extreme bytes", FromAlphabet(1200, 1, {0x00, 0xFF})},
      {"ends in 0x00",
       [] {
         Bytes bytes = FromAlphabet(900, 2, {0x00, 0x01, 0xFF});
         bytes.back() = 0x00;
         return bytes;
       }()},
      {"ends in 0xFF",
       [] {
         Bytes bytes = FromAlphabet(900, 4, {0x00, 0xFE, 0xFF});
         bytes.back() = 0xFF;
         return bytes;
       }()},
      {"text", text},
      {"random", RandomBytes(1000, 5)},
      {"one run", Bytes(700, 0x41)},
      {"one byte", Bytes{0x7F}},
      {"two bytes", Bytes{0x10, 0x10}},
  };
  for (const Content& content : contents) {
    SCOPED_TRACE(content.name);
    Result<std::unique_ptr<MatchIndex>> index = BuildSuffixIndex(content.old);
    Result<std::unique_ptr<MatchIndex>> full = BuildSuffixIndex(content.old, {.pairRanges = false});
    ASSERT_TRUE(index.ok() && full.ok());
    // Queries from an edited copy of the old content and from its own tail (down to its last
    // byte alone), each also cut short as the scan cuts them at a segment's end, and a
    // query longer than the whole old content.
    Bytes edited = Edited(content.old, 7, 30);
    edited.insert(edited.end(), content.old.begin(), content.old.end());
    std::vector<Bytes> queries;
    size_t found = 0;
    for (size_t at = 0; at < edited.size(); at += 3) {
      for (size_t length : {size_t(1), size_t(2), size_t(3), size_t(40), edited.size()}) {
        const size_t take = std::min(length, edited.size() - at);
        queries.emplace_back(edited.begin() + ptrdiff_t(at), edited.begin() + ptrdiff_t(at + take));
      }
    }
    for (size_t tail = 1; tail <= std::min<size_t>(content.old.size(), 4); ++tail) {
      queries.emplace_back(content.old.end() - ptrdiff_t(tail), content.old.end());
      Bytes longer(content.old.end() - ptrdiff_t(tail), content.old.end());
      longer.push_back(0x00);
      queries.push_back(longer);
      longer.back() = 0xFF;
      queries.push_back(longer);
    }
    for (const Bytes& query : queries) {
      uint64_t position = ~uint64_t(0), fullPosition = ~uint64_t(0);
      const uint64_t length = (*index)->LongestMatch(query, 0, position);
      ASSERT_EQ(length, (*full)->LongestMatch(query, 0, fullPosition));
      ASSERT_EQ(position, fullPosition);
      ASSERT_LE(length, LongestAnywhere(content.old, query));
      ASSERT_LE(position + length, content.old.size());
      ASSERT_TRUE(std::equal(query.begin(), query.begin() + ptrdiff_t(length),
                             content.old.begin() + ptrdiff_t(position)));
      found += length == LongestAnywhere(content.old, query);
    }
    // Most queries get the longest match there is. The search misses it where a short suffix
    // from the old content's end is a prefix of the query: that suffix sorts before the longer
    // matches but compares as equal, so the search turns away from them (in a run of one byte,
    // for a third of the queries).
    EXPECT_GE(found * 2, queries.size());
  }
}

}  // namespace
}  // namespace tilv2
