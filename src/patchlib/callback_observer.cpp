// The callback mapping of callback_observer.h.
#include "callback_observer.h"

#include <cstring>

namespace tilv2 {

std::string StatusTextForPath(std::string_view utf8Path) {
  std::string text;
  size_t i = 0;
  while (i < utf8Path.size() && text.size() < kMaxStatusText) {
    const uint8_t lead = uint8_t(utf8Path[i]);
    uint32_t code = lead;
    size_t length = 1;
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
      if (i + 1 < utf8Path.size())
        code = ((lead & 0x1Fu) << 6) | (uint8_t(utf8Path[i + 1]) & 0x3Fu);
    }
    i += length;
    if (length > 2 || code > 0xFF) {
      text.push_back('?');
    } else {
      text.push_back(code == '/' ? '\\' : char(code));
    }
  }
  return text;
}

bool CallbackObserver::Send(uint32_t id, void* parameter, const char* expectedReply) {
  if (stopped_) return false;
  const char* reply = callback_(id, parameter);
  if (!reply || (expectedReply && std::strcmp(reply, expectedReply) != 0)) {
    stopped_ = true;
    return false;
  }
  return true;
}

bool CallbackObserver::OnStart() {
  if (!started_) {
    started_ = true;
    startAgreed_ = Send(kPatchQueryEncoding, nullptr, "ANSI");
    if (!startAgreed_) stopped_ = true;
  }
  return startAgreed_ && !stopped_;
}

bool CallbackObserver::OnConfirm() { return Send(kPatchQueryProceed, nullptr, "Y"); }

bool CallbackObserver::OnFileStart(std::string_view path) {
  statusText_ = StatusTextForPath(path);
  return Send(kPatchNotifyFileStart, nullptr) && Send(kPatchNotifyStatusText, statusText_.data());
}

bool CallbackObserver::OnProgress(uint32_t fraction) {
  progress_ = fraction;
  return Send(kPatchNotifyProgress, &progress_);
}

bool CallbackObserver::OnWarning(std::string_view) { return Send(kPatchNotifyWarning, nullptr); }

void CallbackObserver::OnFatal(Status, std::string_view) {
  if (!stopped_) callback_(kPatchNotifyFatal, nullptr);
  stopped_ = true;
}

}  // namespace tilv2
