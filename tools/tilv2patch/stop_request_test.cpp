// The stop handlers with real signals sent to this process, and what the commands do once a
// stop was asked for: one line, exit code 1, nothing left behind.
#include "stop_request.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "engine/testing/synthetic_pe.h"
#include "engine/testing/test_patches.h"
#include "package_command.h"

namespace tilv2::cli {
namespace {

namespace fs = std::filesystem;

// The flag cleared before and after, so no test sees another's stop.
class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearStopRequest();
    dir_ = fs::temp_directory_path() /
           ("stop_request_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ClearStopRequest();
    fs::remove_all(dir_);
  }
  fs::path Write(const std::string& name, const Bytes& bytes) {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  int Run(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    return cli::Run(args, out_, err_);
  }

  fs::path dir_;
  std::ostringstream out_, err_;
};

TEST_F(StopTest, EachSignalSetsTheFlagAndNamesItself) {
  const struct {
    int number;
    const char* reason;
  } kCases[] = {{SIGINT, "Ctrl-C"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "the terminal was closed"}};
  for (const auto& c : kCases) {
    ClearStopRequest();
    {
      const StopHandlers handlers;
      ASSERT_EQ(raise(c.number), 0);  // handled: the test process goes on
      EXPECT_TRUE(StopRequested()) << c.reason;
      EXPECT_EQ(StopReason(), c.reason);
      EXPECT_EQ(StoppedMessage("build", "nothing was written"),
                std::string("tilv2patch build: stopped on request (") + c.reason +
                    "): nothing was written\n");
    }
    // The handlers are gone with the object: the previous disposition is back.
    struct sigaction now {};
    sigaction(c.number, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << c.reason;
  }
}

TEST_F(StopTest, ApplyAndCheckStoppedChangeNothingAndSayOneLine) {
  testing::TestTree old, next;
  testing::MakeDemoTrees(old, next);
  const fs::path patch = Write("update.tlp", testing::BuildTestPatch(old, next));
  for (const auto& [path, content] : old.files) Write("install/" + path, content);
  const fs::path install = dir_ / "install";
  StopFlag() = true;
  EXPECT_EQ(Run({"apply", patch.string(), install.string()}), kExitFailed);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(),
            "tilv2patch apply: stopped on request (a stop request): nothing was "
            "changed; " +
                install.string() + " is as it was\n");
  for (const auto& [path, content] : old.files) {
    std::ifstream in(install / path, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), content) << path;
  }
  // With --json the JSON names the stop and the line is said all the same.
  EXPECT_EQ(Run({"apply", patch.string(), install.string(), "--json"}), kExitFailed);
  EXPECT_NE(out_.str().find("\"name\": \"kStopped\""), std::string::npos) << out_.str();
  EXPECT_NE(err_.str().find("stopped on request"), std::string::npos) << err_.str();
  EXPECT_EQ(Run({"check", patch.string(), install.string()}), kExitFailed);
  EXPECT_EQ(err_.str(),
            "tilv2patch check: stopped on request (a stop request): nothing was "
            "changed\n");
  EXPECT_EQ(Run({"show", patch.string()}), kExitFailed);
  EXPECT_EQ(err_.str(),
            "tilv2patch show: stopped on request (a stop request): nothing was "
            "shown\n");
  ClearStopRequest();
  EXPECT_EQ(Run({"apply", patch.string(), install.string(), "-q"}), kExitOk) << err_.str();
  EXPECT_EQ(out_.str() + err_.str(), "");
}

// A stand-in signer that sends SIGTERM to the tool that started it (this test), then waits:
// the tool ends it, removes both partial files and writes nothing.
TEST_F(StopTest, PackageStoppedWhileTheSignerRunsEndsTheSigner) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path pidFile = dir_ / "signer.pid";
  {
    std::ofstream script(bin / "osslsigncode");
    script << "#!/bin/sh\necho $$ > '" << pidFile.string()
           << "'\nkill -TERM $PPID\nexec sleep 600\n";
  }
  fs::permissions(bin / "osslsigncode", fs::perms::owner_all);
  const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  const fs::path updater = Write("updater.exe", tilv2::testing::FakePe{}.Build());
  testing::TestTree old, next;
  testing::MakeDemoTrees(old, next);
  const fs::path data = Write("update.tlp", testing::BuildTestPatch(old, next));
  const fs::path output = dir_ / "TheTilv2Update.exe";
  int code = 0;
  {
    const StopHandlers handlers;
    code = Run({"package", updater.string(), data.string(), "-o", output.string(), "--sign-cert",
                (dir_ / "cert.pem").string(), "--sign-key", (dir_ / "key.pem").string()});
  }
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(code, kExitFailed);
  EXPECT_EQ(err_.str(), "tilv2patch package: stopped on request (SIGTERM): nothing was written; " +
                            output.string() + " is as it was\n");
  EXPECT_FALSE(fs::exists(output));
  EXPECT_FALSE(fs::exists(output.string() + ".partial"));
  EXPECT_FALSE(fs::exists(output.string() + ".signed.partial"));
  // The signer was ended and waited for: its process is gone.
  std::ifstream in(pidFile);
  pid_t signer = 0;
  ASSERT_TRUE(in >> signer);
  EXPECT_NE(kill(signer, 0), 0);
}

}  // namespace
}  // namespace tilv2::cli
