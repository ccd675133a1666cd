// The progress figure of the disc restore's copy and extraction loops.
#pragma once

#include <cstdint>

// The share of size that done represents, in whole percent rounded down: 0 to 100. Sizes and
// counts are 64-bit, so files of 2 GiB and more give their true figure. A size of 0 (an empty
// file, where no share can be formed) and a done at or past size both give 100.
int ProgressPercent(std::uint64_t done, std::uint64_t size);
