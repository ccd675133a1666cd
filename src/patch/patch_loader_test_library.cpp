// A patch library for the loader's tests: it hands back, through the callback, the command line
// and the flag it was given, and returns the number that the callback's reply to its last
// notification spells (or -1 for a null reply).
#include <cstdlib>

#include "interface/patch_library_abi.h"
#include "patch/patch_loader_test_ids.h"

extern "C" int PATCH_API_CALL PatchApply32(const char* commandLine, PatchCallbackFunction callback,
                                           int flag) {
  callback(kTestReportCommandLine, const_cast<char*>(commandLine));
  callback(kTestReportFlag, &flag);
  const char* result = callback(kTestAskResult, nullptr);
  return result != nullptr ? std::atoi(result) : -1;
}
