// The stop flag and its message, the same on every platform.
#include "stop_request.h"

namespace tilv2::cli {

std::atomic<bool>& StopFlag() {
  static std::atomic<bool> flag{false};
  static_assert(std::atomic<bool>::is_always_lock_free);
  return flag;
}

std::string StoppedMessage(std::string_view command, std::string_view leftAsItWas) {
  return "tilv2patch " + std::string(command) + ": stopped on request (" + StopReason() +
         "): " + std::string(leftAsItWas) + "\n";
}

}  // namespace tilv2::cli
