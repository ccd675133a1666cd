// Validation and small helpers for the format's relative paths.
#include "relative_path.h"

#include <array>
#include <cstdint>

#include "interface/utf8.h"

namespace tilv2 {
namespace {

// Decides whether a relative path may be used, and derives folded, parent, staged and backup paths
// from it. ValidateRelativePath checks total length and UTF-8 first, then cuts the path at each
// '/' and hands the pieces to ValidateComponent, which consults the device names and the two
// suffixes; the first failure ends the check with kBadPath. Folding changes ASCII letters only, so
// a folded path keeps its byte length and other letters compare by their exact bytes.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Utf8Sequence sequence = DecodeUtf8(text, i);
    if (!sequence.valid) return false;
    i += sequence.length;
  }
  return true;
}

// CON, PRN, AUX, NUL, COM1-9, LPT1-9, also with any extension ("nul.txt"), any case.
bool IsReservedDeviceName(std::string_view component) {
  // Without a dot, find gives npos and substr takes the whole component. "nul.tar.gz" is cut at
  // its first dot to "nul", and ".hidden" to an empty base that matches no name.
  const size_t dot = component.find('.');
  const std::string base = FoldCase(component.substr(0, dot));
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  for (std::string_view name : kPlain) {
    if (base == name) return true;
  }
  if (base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' &&
      base[3] <= '9') {
    return true;
  }
  return false;
}

Status ValidateComponent(std::string_view component) {
  if (component.empty() || component.size() > kMaxComponentBytes) return Status::kBadPath;
  if (component == "." || component == "..") return Status::kBadPath;
  for (char c : component) {
    const uint8_t byte = uint8_t(c);
    if (byte < 0x20 || byte == 0x7F) return Status::kBadPath;
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*':
      case '\\':
        return Status::kBadPath;
      default:
        break;
    }
  }
  const char last = component.back();
  if (last == '.' || last == ' ') return Status::kBadPath;
  if (IsReservedDeviceName(component)) return Status::kBadPath;
  // Compared after folding, so "b.~TLOLD" is refused like "b.~tlold". Otherwise a carried file
  // could have the very name that StagedPathFor or BackupPathFor derives for another one.
  if (EndsWith(FoldCase(component), kStagedSuffix) ||
      EndsWith(FoldCase(component), kBackupSuffix)) {
    return Status::kBadPath;
  }
  return Status::kOk;
}

}  // namespace

Status ValidateRelativePath(std::string_view path) {
  if (path.empty() || path.size() > kMaxRelativePathBytes) return Status::kBadPath;
  if (!IsValidUtf8(path)) return Status::kBadPath;
  size_t start = 0;
  // Leading, doubled and trailing slashes produce an empty piece, which ValidateComponent refuses:
  // "a/" gives "a", then an empty piece at start 2, where substr is still in range.
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view component = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (ValidateComponent(component) != Status::kOk) return Status::kBadPath;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The whole path is compared, so this check does not match the same names inside a subdirectory.
  const std::string folded = FoldCase(path);
  if (folded == kJournalName || folded == kLockName) return Status::kBadPath;
  return Status::kOk;
}

bool PathsEqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string FoldCase(std::string_view path) {
  std::string folded(path);
  for (char& c : folded) c = LowerAscii(c);
  return folded;
}

std::string_view ParentPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  // The view points into the caller's characters and must not outlive them.
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string StagedPathFor(std::string_view target) {
  return std::string(target) + std::string(kStagedSuffix);
}

std::string BackupPathFor(std::string_view target) {
  return std::string(target) + std::string(kBackupSuffix);
}

}  // namespace tilv2
