// The size of a path buffer, shared by every part that hands ANSI paths to the system.
#pragma once

#include <cstddef>

// The Windows path limit (MAX_PATH): 259 characters and the terminator. Every path buffer of
// the updater has this size; a path that would not fit is refused, never cut.
inline constexpr std::size_t kPathBytes = 260;
