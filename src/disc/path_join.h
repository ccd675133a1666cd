// Joining two path parts into a fixed path buffer without overrunning it.
#pragma once

#include <cstddef>

// Writes head followed directly by tail into out (capacity bytes, terminator included) and
// returns true; returns false, with out untouched, when the joined text would not fit.
bool JoinPath(char* out, std::size_t capacity, const char* head, const char* tail);
