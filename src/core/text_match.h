// ASCII case-insensitive substring search, used by the switch search and the process probe.
#pragma once

#include <cstddef>

// Work buffers of the search. Texts longer than kMatchBufferBytes - 1 bytes are searched over
// their first kMatchBufferBytes - 1 bytes only.
inline constexpr std::size_t kMatchBufferBytes = 2048;

// Adds 0x20 to every byte from 'A' to 'Z', in place. All other bytes are left as they are.
void LowerAscii(char* text);

// True when needle occurs in haystack as a contiguous run, ASCII letters compared without case.
// An empty needle always occurs.
bool ContainsNoCase(const char* needle, const char* haystack);
