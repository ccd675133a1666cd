// The callback through which the patch library reports progress, texts and errors.
#pragma once

#include <cstdint>

#include "patch/patch_api.h"

// The most messages pumped before, and again after, each notification.
inline constexpr int kCallbackPumpLimit = 10;

const char* PATCH_API_CALL PatchCallback(std::uint32_t id, void* parameter);
