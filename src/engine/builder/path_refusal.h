// Why the builder refuses a path of a build tree, in words that name the rule or the limit
// (release side only).
#pragma once

#include <string>
#include <string_view>

namespace tilv2 {

// Empty when a patch may carry `path`; otherwise the reason, e.g. "the path has 4100 bytes,
// more than the 4096 a patch allows".
std::string PathRefusal(std::string_view path);

}  // namespace tilv2
