// The callback through which the patch library reports progress, texts and errors.
#pragma once

#include <cstdint>

#include "patch/patch_api.h"

// The most messages pumped before, and again after, each notification.
inline constexpr int kCallbackPumpLimit = 10;

// The widened status text of notification 7 holds at most this many units, terminator
// included; a longer text is cut after its first 1023 bytes.
inline constexpr int kStatusTextUnits = 1024;

// Answers one notification of the library (see patch_api.h): pumps up to kCallbackPumpLimit
// messages, acts on the id, pumps again, and returns the reply: null once abortRequested is
// set (which asks the library to stop), otherwise the empty text, "ANSI" (id 12) or "Y" (id 19).
// A null parameter for id 5 or 7 is ignored. Replies are static texts.
const char* PATCH_API_CALL PatchCallback(std::uint32_t id, void* parameter);
