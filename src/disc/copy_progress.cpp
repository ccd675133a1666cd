// The progress figure of the disc restore's copy and extraction loops.
#include "disc/copy_progress.h"

#include <limits>

namespace {

ProgressFunction gDiscProgress = nullptr;

}  // namespace

void SetDiscProgress(ProgressFunction progress) { gDiscProgress = progress; }

void ReportDiscProgress(int percent) {
  if (gDiscProgress != nullptr) gDiscProgress(percent);
}

int ProgressPercent(std::uint64_t done, std::uint64_t size) {
  if (size == 0 || done >= size) return 100;
  // Here done < size, so done * 100 cannot overflow while size stays below 2^64 / 100 (about
  // 1.8e17 bytes, far past any file).
  constexpr std::uint64_t kExactLimit = std::numeric_limits<std::uint64_t>::max() / 100;
  if (size <= kExactLimit) return static_cast<int>(done * 100 / size);
  // Larger sizes: add done a hundred times modulo size and count the wraps, which is
  // done * 100 / size without forming the product.
  int percent = 0;
  std::uint64_t remainder = 0;
  for (int step = 0; step < 100; ++step) {
    if (remainder >= size - done) {
      remainder -= size - done;
      ++percent;
    } else {
      remainder += done;
    }
  }
  return percent;
}
