// What a thread of its own costs and gains here: the rebuild's decoding ahead, the commit's
// writing behind and the content confirmation's hashing each ask before they start one.
#pragma once

#include <thread>

namespace tilv2 {

// Whether a thread of its own runs beside the caller's: not on a machine with one processor,
// where the two would only take turns.
inline bool ThreadsRunAlongside() { return std::thread::hardware_concurrency() > 1; }

// A thread costs about 1 MiB of memory in a Wine process, which the largest rebuilds cannot
// spare; natively it costs next to nothing.
#ifdef _WIN32
inline constexpr bool kThreadsCostMemory = true;
#else
inline constexpr bool kThreadsCostMemory = false;
#endif

}  // namespace tilv2
