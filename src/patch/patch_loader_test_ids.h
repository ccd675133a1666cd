// The notifications by which patch_loader_test_library reports to the loader's tests.
#pragma once

enum PatchLoaderTestId {
  kTestReportCommandLine = 1000,  // parameter: the command line the library was given
  kTestReportFlag = 1001,         // parameter: pointer to the flag (int) it was given
  kTestAskResult = 1002,          // reply: the library's result as decimal text
};
