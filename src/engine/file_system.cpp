// The small ReadFile adapters of file_system.h.
#include "file_system.h"

#include <cstring>

namespace tilv2 {

Status MemoryReadFile::ReadAt(uint64_t offset, std::span<uint8_t> out) {
  if (offset > data_.size() || out.size() > data_.size() - offset) return Status::kIoError;
  if (!out.empty()) std::memcpy(out.data(), data_.data() + offset, out.size());
  return Status::kOk;
}

}  // namespace tilv2
