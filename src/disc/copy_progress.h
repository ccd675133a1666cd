// The progress figure of the disc restore's copy and extraction loops.
#pragma once

#include <cstdint>

// Receives the progress of a copy or an extraction in whole percent. The run sets the status
// dialog's SetProgress with SetDiscProgress; the disc code itself knows no window.
using ProgressFunction = void (*)(int percent);

// Sets the function that the copy and extraction loops and ReplaceFile report their progress
// to, from then on. The run sets it once, before the disc restore. Until a function is set, or
// after null is set, progress goes nowhere.
void SetDiscProgress(ProgressFunction progress);

// Passes percent to the function set with SetDiscProgress, if any.
void ReportDiscProgress(int percent);

// The share of size that done represents, in whole percent rounded down: 0 to 100. Sizes and
// counts are 64-bit, so files of 2 GiB and more give their true figure. A size of 0 (an empty
// file, where no share can be formed) and a done at or past size both give 100.
int ProgressPercent(std::uint64_t done, std::uint64_t size);
