// Glob matching over path segments: '*' and '?' inside a segment, '**' across segments.
#include "path_glob.h"

namespace tilv2::cli {
namespace {

std::vector<std::string_view> Segments(std::string_view text) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    segments.push_back(text.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// The length of the UTF-8 sequence that starts at text[at] (1 for a stray byte).
size_t CharacterLength(std::string_view text, size_t at) {
  size_t length = 1;
  while (at + length < text.size() && (uint8_t(text[at + length]) & 0xC0) == 0x80) ++length;
  return length;
}

// '*' and '?' within one segment: the usual backtracking to the last '*'.
bool SegmentMatches(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  size_t starAt = std::string_view::npos, resumeAt = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starAt = p++;
      resumeAt = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n += CharacterLength(name, n);
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (starAt != std::string_view::npos) {
      p = starAt + 1;
      resumeAt += CharacterLength(name, resumeAt);
      n = resumeAt;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool SegmentsMatch(const std::vector<std::string_view>& pattern, size_t p,
                   const std::vector<std::string_view>& path, size_t n) {
  while (p < pattern.size()) {
    if (pattern[p] == "**") {
      // Any number of segments: try every split, the fewest first.
      for (size_t skip = n; skip <= path.size(); ++skip) {
        if (SegmentsMatch(pattern, p + 1, path, skip)) return true;
      }
      return false;
    }
    if (n == path.size() || !SegmentMatches(pattern[p], path[n])) return false;
    ++p;
    ++n;
  }
  return n == path.size();
}

}  // namespace

bool GlobMatches(std::string_view pattern, std::string_view path) {
  while (pattern.size() > 1 && pattern.back() == '/') pattern.remove_suffix(1);
  if (pattern.find('/') == std::string_view::npos) {
    const size_t slash = path.rfind('/');
    return SegmentMatches(pattern, slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  if (pattern.front() == '/') pattern.remove_prefix(1);  // anchored at the root, as it is anyway
  return SegmentsMatch(Segments(pattern), 0, Segments(path), 0);
}

bool ExcludeList::Matches(std::string_view path) {
  for (Pattern& pattern : patterns_) {
    if (GlobMatches(pattern.text, path)) {
      ++pattern.matches;
      return true;
    }
  }
  return false;
}

std::vector<std::string> ExcludeList::Unused() const {
  std::vector<std::string> unused;
  for (const Pattern& pattern : patterns_) {
    if (pattern.matches == 0) unused.push_back(pattern.text);
  }
  return unused;
}

}  // namespace tilv2::cli
