// Maps the engine's observer calls to the updater's callback ids
// (src/interface/patch_library_abi.h):
//
//   engine call          ids sent                      reply that lets the engine go on
//   OnStart              12 (once, first)              "ANSI"
//   OnConfirm            19 (once, before any change)  "Y"
//   OnFileStart(path)    8, then 7 with the path       any text
//   OnProgress(f)        5 with f (of 32768)           any text
//   OnWarning(text)      4 with the text               any text
//   OnFatal(text)        13 with the text              (ignored; the run fails anyway)
//
// The texts of 4 and 13 go to the updater's run log: UTF-8, at most kMaxReportText bytes.
//
// A null reply to any of them asks the engine to stop; from then on the observer sends
// nothing more and answers "stop" itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/apply/patch_apply.h"
#include "interface/patch_library_abi.h"

namespace tilv2 {

// The status line gets at most this many characters (the updater widens into 1024 units).
inline constexpr size_t kMaxStatusText = 1023;

// A warning's or a failure's text gets at most this many bytes, cut at a character boundary.
inline constexpr size_t kMaxReportText = 1023;

// The text as sent with 4 and 13: UTF-8, at most kMaxReportText bytes, never ending inside a
// character.
std::string ReportText(std::string_view utf8Text);

// The relative path as the status line shows it: backslashes, one byte per character
// (ISO-8859-1; characters above U+00FF and bytes of invalid UTF-8 become '?'), at most
// kMaxStatusText characters.
std::string StatusTextForPath(std::string_view utf8Path);

class CallbackObserver final : public ApplyObserver {
 public:
  explicit CallbackObserver(PatchCallbackFunction callback) : callback_(callback) {}

  bool OnStart() override;
  bool OnConfirm() override;
  bool OnFileStart(std::string_view path) override;
  bool OnProgress(uint32_t fraction) override;
  bool OnWarning(std::string_view text) override;
  void OnFatal(Status status, std::string_view text) override;

  bool stopped() const { return stopped_; }

 private:
  // Sends one notification; false when stopping (now or earlier).
  bool Send(uint32_t id, void* parameter, const char* expectedReply = nullptr);

  PatchCallbackFunction callback_;
  bool started_ = false;
  bool startAgreed_ = false;
  bool stopped_ = false;
  std::string statusText_;  // kept alive while the callback may read it
  std::string reportText_;  // the same for the texts of 4 and 13
  uint32_t progress_ = 0;
};

}  // namespace tilv2
