// Test fixture: the updater's side of the library's callback protocol, recording every
// notification; a test sets the reply per id.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "interface/patch_library_abi.h"

namespace tilv2::testing {

// A recording callback whose replies a test sets per id.
struct FakeUpdater {
  static inline FakeUpdater* current = nullptr;
  std::vector<uint32_t> ids;
  std::vector<uint32_t> progress;
  std::vector<std::string> texts;
  std::vector<std::string> reports;  // the texts of 4 and 13
  std::function<const char*(uint32_t id, size_t call)> reply = [](uint32_t id, size_t) {
    return id == kPatchQueryEncoding ? "ANSI" : id == kPatchQueryProceed ? "Y" : "";
  };
  static const char* __stdcall Callback(uint32_t id, void* parameter) {
    FakeUpdater& self = *current;
    self.ids.push_back(id);
    if (id == kPatchNotifyProgress) self.progress.push_back(*static_cast<uint32_t*>(parameter));
    if (id == kPatchNotifyStatusText) self.texts.push_back(static_cast<const char*>(parameter));
    if ((id == kPatchNotifyWarning || id == kPatchNotifyFatal) && parameter != nullptr) {
      self.reports.push_back(static_cast<const char*>(parameter));
    }
    return self.reply(id, self.ids.size());
  }
};

}  // namespace tilv2::testing
