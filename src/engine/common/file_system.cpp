// The small ReadFile adapters and the failure log of file_system.h.
#include "engine/common/file_system.h"

#include <cstring>

namespace tilv2 {

std::string DescribeIoFailure(const IoFailure& failure) {
  std::string text = failure.operation;
  // Separators depend on what is already in the text, so a failure without an operation doesn't
  // start with a space or colon.
  if (!failure.path.empty()) text += (text.empty() ? "" : " ") + failure.path;
  if (!failure.target.empty()) text += " to " + failure.target;
  if (!failure.reason.empty()) text += (text.empty() ? "" : ": ") + failure.reason;
  if (failure.code != 0) {
#ifdef _WIN32
    text += " (Windows error " + std::to_string(failure.code) + ")";
#else
    text += " (errno " + std::to_string(failure.code) + ")";
#endif
  }
  return text;
}

void IoFailureLog::Record(IoFailure failure) {
  MonitorLock lock(monitor_);
  // A later failure with a status already kept is dropped, so repeated failures can't grow the
  // list.
  for (const IoFailure& kept : failures_) {
    if (kept.status == failure.status) return;
  }
  failures_.push_back(std::move(failure));
}

void IoFailureLog::Clear() {
  MonitorLock lock(monitor_);
  failures_.clear();
}

// Returns a copy made under the lock, so the result stays valid after a later Record or Clear.
std::optional<IoFailure> IoFailureLog::CauseOf(Status status) const {
  MonitorLock lock(monitor_);
  for (const IoFailure& failure : failures_) {
    if (failure.status == status) return failure;
  }
  return std::nullopt;
}

Status MemoryReadFile::ReadAt(uint64_t offset, std::span<uint8_t> out) {
  // Checking the offset first keeps the subtraction from wrapping. With 10 bytes, offset 8 and 3
  // wanted, 3 > 2 fails; an empty read at offset 10 succeeds.
  if (offset > data_.size() || out.size() > data_.size() - offset) return Status::kIoError;
  if (!out.empty()) std::memcpy(out.data(), data_.data() + offset, out.size());
  return Status::kOk;
}

}  // namespace tilv2
