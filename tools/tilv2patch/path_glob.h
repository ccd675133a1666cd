// The --exclude patterns of `tilv2patch build`: globs over the '/'-separated paths of a build
// tree, relative to its root.
//
// Rules (also in 'tilv2patch help build'):
//   *    any run of characters within one path segment (never '/')
//   ?    one character (one UTF-8 sequence) within a segment
//   **   as a whole segment: any number of segments, none included ("a/**/b" matches "a/b")
//   A pattern without '/' is matched against the last segment (the file or directory name)
//   at any depth: "*.log" matches "x.log" and "Logs/x.log". A pattern with '/' is matched
//   against the whole relative path: "TLData/Saves/*" matches only below TLData/Saves.
//   Every other character matches itself, case included. A pattern that matches a directory
//   excludes it and everything below it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tilv2::cli {

// True when `path` (relative, '/'-separated) matches `pattern` by the rules above.
bool GlobMatches(std::string_view pattern, std::string_view path);

// The --exclude patterns of one build, and how often each tree met them.
class ExcludeList {
 public:
  void Add(std::string pattern) { patterns_.push_back({std::move(pattern), 0}); }
  bool empty() const { return patterns_.empty(); }
  // True when some pattern matches `path`; counts the match for that pattern.
  bool Matches(std::string_view path);
  // The patterns that matched nothing so far (a typo, or a file the trees do not have).
  std::vector<std::string> Unused() const;
  // Every pattern, in the order given.
  std::vector<std::string> Patterns() const {
    std::vector<std::string> texts;
    for (const Pattern& pattern : patterns_) texts.push_back(pattern.text);
    return texts;
  }

 private:
  struct Pattern {
    std::string text;
    uint64_t matches;
  };
  std::vector<Pattern> patterns_;
};

}  // namespace tilv2::cli
