// The callback mapping of callback_observer.h.
#include "callback_observer.h"

#include <cstring>

#include "interface/utf8.h"

namespace tilv2 {

// Passes the engine's events to the updater's callback and turns each reply into "go on" or
// "stop". Everything but the fatal report goes through Send, which sets stopped_ on a refusal and
// sends nothing afterwards. Texts and progress are first stored in members, so the pointer handed
// over stays valid during the callback.
std::string StatusTextForPath(std::string_view utf8Path) {
  std::string text;
  size_t i = 0;
  while (i < utf8Path.size() && text.size() < kMaxStatusText) {
    const Utf8Sequence sequence = DecodeUtf8(utf8Path, i);
    i += sequence.length;
    if (!sequence.valid || sequence.code > 0xFF) {
      text.push_back('?');
    } else {
      text.push_back(sequence.code == '/' ? '\\' : char(sequence.code));
    }
  }
  return text;
}

std::string ReportText(std::string_view utf8Text) {
  if (utf8Text.size() <= kMaxReportText) return std::string(utf8Text);
  // If "é" fills bytes 1022 and 1023, the cut at 1023 lands on its second byte, and the loop steps
  // back to 1022.
  size_t end = kMaxReportText;
  // Back over continuation bytes to the start of the character they belong to.
  while (end > 0 && (static_cast<unsigned char>(utf8Text[end]) & 0xC0) == 0x80) --end;
  return std::string(utf8Text.substr(0, end));
}

bool CallbackObserver::Send(uint32_t id, void* parameter, const char* expectedReply) {
  if (stopped_) return false;
  const char* reply = callback_(id, parameter);
  // Null is tested first because strcmp must not receive it.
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
  // A repeated call gives the remembered answer, or false if a later reply has stopped the run.
  return startAgreed_ && !stopped_;
}

bool CallbackObserver::OnConfirm() { return Send(kPatchQueryProceed, nullptr, "Y"); }

bool CallbackObserver::OnFileStart(std::string_view path) {
  statusText_ = StatusTextForPath(path);
  // A null reply to the first notification keeps the path from being sent.
  return Send(kPatchNotifyFileStart, nullptr) && Send(kPatchNotifyStatusText, statusText_.data());
}

bool CallbackObserver::OnProgress(uint32_t fraction) {
  progress_ = fraction;
  return Send(kPatchNotifyProgress, &progress_);
}

bool CallbackObserver::OnWarning(std::string_view text) {
  reportText_ = ReportText(text);
  return Send(kPatchNotifyWarning, reportText_.data());
}

void CallbackObserver::OnFatal(Status, std::string_view text) {
  reportText_ = ReportText(text);
  // Sent directly because the reply doesn't matter here; after a stop, no failure is reported.
  if (!stopped_) callback_(kPatchNotifyFatal, reportText_.data());
  stopped_ = true;
}

}  // namespace tilv2
