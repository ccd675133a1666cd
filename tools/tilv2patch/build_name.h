// The name the release tool gives a build tree: the ProductVersion of its game executable
// (interface/game_files.h).
#pragma once

#include <string>
#include <string_view>

#include "engine/common/byte_io.h"
#include "interface/game_files.h"

namespace tilv2 {

// The executable whose version names a build.
inline constexpr std::string_view kGameExecutable = TILV2_GAME_EXECUTABLE;

// The ProductVersion value of a Windows executable as the updater reads it: the executable's
// version resource (VersionResourceOf) cut at kVersionInfoBytes, searched under
// interface/version_resource.h's rule. Empty when there is none, or when the value is not a
// name: empty, not printable ASCII, or longer than 64 characters.
std::string ProductVersionOf(ByteView executable);

}  // namespace tilv2
