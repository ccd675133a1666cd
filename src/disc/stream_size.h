// The length of an open byte stream, in 64-bit positions.
#pragma once

#include <cstdint>
#include <cstdio>

// Moves to the end of stream, reads the position and moves back to the start. Returns the length
// in bytes (2 GiB and more included), or -1 when the stream cannot be positioned; the position
// is then unspecified.
std::int64_t StreamSize(std::FILE* stream);
