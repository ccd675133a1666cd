// Relative paths inside the install directory as the patch format carries them: UTF-8,
// '/' between components. Validation keeps a malicious or broken patch from naming anything
// outside the install directory or anything Windows would alias to another name.
#pragma once

#include <string>
#include <string_view>

#include "engine/common/status.h"

namespace tilv2 {

// Upper bounds, so every path fits the fixed buffers of the layers.
inline constexpr size_t kMaxRelativePathBytes = 4096;
// A component leaves room for the 7-byte temporary suffixes within 255 characters.
inline constexpr size_t kMaxComponentBytes = 248;

// Names the engine itself uses inside the install directory; no patch may name them.
inline constexpr std::string_view kJournalName = "tilv2patch.journal";
inline constexpr std::string_view kLockName = "tilv2patch.lock";
inline constexpr std::string_view kStagedSuffix = ".~tlnew";
inline constexpr std::string_view kBackupSuffix = ".~tlold";

// kOk, or kBadPath when the path is empty, too long, absolute, has a drive letter, a
// backslash, an empty, "." or ".." component, a character Windows forbids in names (control
// characters and <>:"|?*), a component ending in '.' or ' ', a reserved device name (CON,
// NUL, CONIN$, COM1, COM¹, ... with or without an extension), a component in the form of a
// short name (LooksLikeShortName), invalid UTF-8, or a name the engine reserves (also when it
// differs from it only in case, as Windows folds case).
Status ValidateRelativePath(std::string_view path);

// Whether a component has the form of the short (8.3) names Windows gives long names, BASE~N
// with an optional extension (PROGRA~1, FOO~12.TXT): its base name, the part before its last
// '.' (all of it when there is none), ends in '~' and one or more ASCII digits. On Windows such
// a name may open another file than the one it spells.
bool LooksLikeShortName(std::string_view component);

// Equality as Windows sees names: FoldCase(a) == FoldCase(b).
bool PathsEqualIgnoringCase(std::string_view a, std::string_view b);
// The path in the form used to detect names Windows takes for one: every code point of the
// Basic Multilingual Plane through its simple uppercase mapping and then its simple lowercase
// mapping (Unicode's, no locale, no normalisation, as NTFS compares names by its upcase
// table, one UTF-16 unit at a time; lowering again also joins the few letters that only
// lower to the same letter, such as the Kelvin sign and k). ASCII comes out in lower case;
// code points above the BMP and bytes that are not UTF-8 stay as they are.
std::string FoldCase(std::string_view path);

// "a/b/c" -> "a/b"; "c" -> "".
std::string_view ParentPath(std::string_view path);

// The names of the temporaries beside a target.
std::string StagedPathFor(std::string_view target);
std::string BackupPathFor(std::string_view target);

}  // namespace tilv2
