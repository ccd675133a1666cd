// The end of a command that runs out of memory: the line, the exit code, the partial outputs
// removed, whether the allocation failed on the command's thread or on a worker.
#include "out_of_memory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <sstream>
#include <thread>

#include "cli.h"

namespace tilv2::cli {
namespace {

namespace fs = std::filesystem;

fs::path MadeFile(const std::string& name) {
  const fs::path path = fs::path(::testing::TempDir()) / name;
  std::ofstream(path) << "unfinished";
  return path;
}

TEST(OutOfMemory, TheLineNamesTheCommandAndTheInnermostWorkWithWhatItLeaves) {
  EXPECT_EQ(OutOfMemoryLine("show"), "tilv2patch show: not enough memory\n");
  const Doing outer("applying the patch to game", [] { return std::string("game is as it was"); });
  EXPECT_EQ(OutOfMemoryLine("apply"),
            "tilv2patch apply: not enough memory while applying the patch to game; game is as "
            "it was\n");
  {
    const Doing inner("reading the trees");
    std::ostringstream out, err;
    EXPECT_EQ(EndOutOfMemory("build", true, out, err), kExitFailed);
    EXPECT_EQ(err.str(), "tilv2patch build: not enough memory while reading the trees\n");
    EXPECT_NE(out.str().find("\"ok\": false"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("\"error\": \"tilv2patch build: not enough memory while reading "
                             "the trees\""),
              std::string::npos)
        << out.str();
  }
  EXPECT_NE(OutOfMemoryLine("apply").find("while applying"), std::string::npos) << "restored";
}

TEST(OutOfMemory, OnceTheExceptionHasUnwoundTheScopesTheLineNamesTheInnermostItLeft) {
  // As Run meets it: every scope is gone by the time the exception is caught.
  SetRunningCommand("check", false);
  try {
    const Doing outer("checking p.tlp against game");
    const Doing inner("reading p.tlp");
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  EXPECT_EQ(OutOfMemoryLine("check"), "tilv2patch check: not enough memory while reading p.tlp\n");

  SetRunningCommand("apply", false);  // a new command starts with no line
  EXPECT_EQ(OutOfMemoryLine("apply"), "tilv2patch apply: not enough memory\n");
  bool changed = false;
  try {
    const Doing doing("applying p.tlp to game", [&changed] {
      return std::string(changed ? "game holds an interrupted update" : "game is as it was");
    });
    changed = true;  // what is left behind is asked when the scope is left, not before
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  EXPECT_EQ(OutOfMemoryLine("apply"),
            "tilv2patch apply: not enough memory while applying p.tlp to game; game holds an "
            "interrupted update\n");
  SetRunningCommand("apply", false);
}

TEST(OutOfMemory, PartialOutputsGoWhenAnExceptionLeavesTheirScopeOnly) {
  const fs::path finished = MadeFile("finished.partial");
  { const PartialOutputs partials({finished}); }
  EXPECT_TRUE(fs::exists(finished)) << "a scope left normally leaves them to the command";

  const fs::path unfinished = MadeFile("unfinished.partial");
  EXPECT_THROW(
      {
        const PartialOutputs partials({unfinished, fs::path(::testing::TempDir()) / "never"});
        throw std::bad_alloc();
      },
      std::bad_alloc);
  EXPECT_FALSE(fs::exists(unfinished));
  fs::remove(finished);
}

TEST(OutOfMemoryDeathTest, AWorkerThreadsFailedAllocationEndsTheCommandAsAFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path partial = MadeFile("worker.partial");
  EXPECT_EXIT(
      {
        HandleOutOfMemoryOnEveryThread();
        SetRunningCommand("build", false);
        const PartialOutputs partials({partial});
        const Doing doing("building the patch");
        std::thread([] { throw std::bad_alloc(); }).join();
      },
      ::testing::ExitedWithCode(kExitFailed),
      "^tilv2patch build: not enough memory while building the patch\n$");
  EXPECT_FALSE(fs::exists(partial));
}

}  // namespace
}  // namespace tilv2::cli
