// Validation and small helpers for the format's relative paths.
#include "engine/common/relative_path.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "interface/utf8.h"

namespace tilv2 {
namespace {

// One run of the case fold table: code points first, first + step, ... up to last fold to
// themselves plus delta.
struct FoldRun {
  uint16_t first;
  uint16_t last;
  int32_t delta;
  uint16_t step;
};

constexpr FoldRun kFoldRuns[] = {
#include "engine/common/case_fold_table.inc"
};

uint32_t FoldCodePoint(uint32_t code) {
  // ASCII, as the table has it, without the search: most names of a manifest are ASCII.
  if (code < 0x80) return code >= 'A' && code <= 'Z' ? code + 32 : code;
  if (code > 0xFFFF) return code;  // Windows folds UTF-16 units one by one: the BMP only
  const FoldRun* run = std::upper_bound(
      std::begin(kFoldRuns), std::end(kFoldRuns), code,
      [](uint32_t value, const FoldRun& candidate) { return value < candidate.first; });
  if (run == std::begin(kFoldRuns)) return code;
  --run;
  if (code > run->last || (code - run->first) % run->step != 0) return code;
  return uint32_t(int32_t(code) + run->delta);
}

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += char(code);
  } else if (code < 0x800) {
    out += char(0xC0 | (code >> 6));
    out += char(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += char(0xE0 | (code >> 12));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
  } else {
    out += char(0xF0 | (code >> 18));
    out += char(0x80 | ((code >> 12) & 0x3F));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
  }
}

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

// The names Windows opens as devices whatever the directory: CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM0-9 and LPT0-9 (also with the superscript digits 1, 2 and 3), in any case, also
// with any extension ("nul.txt") and with spaces before the extension ("nul .txt").
bool IsReservedDeviceName(std::string_view component) {
  std::string base = FoldCase(component.substr(0, component.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  static constexpr std::array<std::string_view, 6> kPlain = {"con", "prn",    "aux",
                                                             "nul", "conin$", "conout$"};
  for (std::string_view name : kPlain) {
    if (base == name) return true;
  }
  if (!base.starts_with("com") && !base.starts_with("lpt")) return false;
  const std::string_view digit = std::string_view(base).substr(3);
  static constexpr std::array<std::string_view, 3> kSuperscripts = {"\xc2\xb9", "\xc2\xb2",
                                                                    "\xc2\xb3"};
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') ||
         std::find(kSuperscripts.begin(), kSuperscripts.end(), digit) != kSuperscripts.end();
}

}  // namespace

bool LooksLikeShortName(std::string_view component) {
  const std::string_view base = component.substr(0, component.rfind('.'));
  size_t digits = 0;
  while (digits < base.size() && base[base.size() - 1 - digits] >= '0' &&
         base[base.size() - 1 - digits] <= '9') {
    ++digits;
  }
  return digits > 0 && digits < base.size() && base[base.size() - 1 - digits] == '~';
}

namespace {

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
  if (LooksLikeShortName(component)) return Status::kBadPath;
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
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view component = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (ValidateComponent(component) != Status::kOk) return Status::kBadPath;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::string folded = FoldCase(path);
  if (folded == kJournalName || folded == kLockName) return Status::kBadPath;
  return Status::kOk;
}

bool PathsEqualIgnoringCase(std::string_view a, std::string_view b) {
  return FoldCase(a) == FoldCase(b);
}

std::string FoldCase(std::string_view path) {
  std::string folded;
  folded.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    if (const char c = path[i]; uint8_t(c) < 0x80) {  // ASCII: only A-Z fold, as in the table
      folded += c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
      ++i;
      continue;
    }
    const Utf8Sequence sequence = DecodeUtf8(path, i);
    if (sequence.valid) {
      AppendUtf8(folded, FoldCodePoint(sequence.code));
    } else {
      folded += path[i];  // not UTF-8: the byte stands for itself
    }
    i += sequence.length;
  }
  return folded;
}

std::string_view ParentPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string StagedPathFor(std::string_view target) {
  return std::string(target) + std::string(kStagedSuffix);
}

std::string BackupPathFor(std::string_view target) {
  return std::string(target) + std::string(kBackupSuffix);
}

}  // namespace tilv2
