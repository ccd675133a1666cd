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

// The ProductVersion value of a Windows executable's version resource: the first "String"
// whose key is the UTF-16LE text "ProductVersion", its value read up to its terminator.
// Empty when there is none, when the value does not end inside the file, or when it is not
// printable ASCII of at most 64 characters.
std::string ProductVersionOf(ByteView executable);

}  // namespace tilv2
