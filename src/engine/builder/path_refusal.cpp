// The reasons behind ValidateRelativePath's kBadPath, one rule at a time.
#include "engine/builder/path_refusal.h"

#include "engine/common/relative_path.h"

namespace tilv2 {

// The validator gives the verdict; the checks after it only look for the rule that explains a
// refusal, from the whole path down to each name, and the first match is reported.
std::string PathRefusal(std::string_view path) {
  if (ValidateRelativePath(path) == Status::kOk) return {};
  if (path.empty()) return "the path is empty";
  if (path.size() > kMaxRelativePathBytes) {
    return "the path has " + std::to_string(path.size()) + " bytes, more than the " +
           std::to_string(kMaxRelativePathBytes) + " a patch allows";
  }
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    // For the last name slash is npos, and substr cuts the oversized count at the end of the path.
    const std::string_view name = path.substr(start, slash - start);
    if (name.size() > kMaxComponentBytes) {
      return "a name has " + std::to_string(name.size()) + " bytes, more than the " +
             std::to_string(kMaxComponentBytes) + " a patch allows for one name";
    }
    if (LooksLikeShortName(name)) {
      return "a name in the form of a Windows short name, such as PROGRA~1, may open another "
             "file on Windows";
    }
    // Each name is validated as a path of its own, so "a//b" is refused for its empty middle name.
    if (ValidateRelativePath(name) != Status::kOk) {
      return "the name \"" + std::string(name) +
             "\" is not allowed in a patch (empty, not UTF-8, a character or an ending Windows "
             "forbids, a device name, or an updater's temporary name)";
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Reached when every name passes alone, so only the path as a whole can have been refused.
  return "the updater keeps its own file under this name";
}

}  // namespace tilv2
