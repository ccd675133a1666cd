// The command line driven through Run(args, out, err): usage handling, and a release flow
// (build, show, check, apply, re-apply) on real directories, bare and packaged.
#include "cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/common/crc32.h"
#include "engine/format/journal.h"
#include "engine/format/patch_format.h"
#include "engine/format/trailer.h"
#include "engine/testing/test_patches.h"

namespace tilv2::cli {
namespace {

namespace fs = std::filesystem;

// Drives the command line in-process and compares exit codes, printed text and directory contents.
// RunCli captures both streams of Run into an Outcome. The first tests need no files and cover
// usage errors, help and version output. The later ones write demo trees into a TempDirectory,
// build a patch from them with the tool itself, and compare whole directories through ReadTree
// before and after a command. Steps within those tests depend on each other: the patch must be
// built before it is shown, checked or applied.
struct Outcome {
  int code;
  std::string out, err;
};

// The vector is taken by value and outlives the call to Run, whose span only points into it. Each
// call has fresh streams, so text of one run cannot satisfy a check on another.
Outcome RunCli(std::vector<std::string> args) {
  std::ostringstream out, err;
  const int code = Run(args, out, err);
  return {code, out.str(), err.str()};
}

class TempDirectory {
 public:
  TempDirectory() {
    // A writable array, not a pointer to a literal: mkdtemp replaces the X characters in place to
    // make the name unique.
    char pattern[] = "/tmp/tilv2-cli-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  // Removes the whole tree, so tests can leave patches, links and installations behind in it.
  ~TempDirectory() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const Bytes& content) {
  // Creates the parent directories first, since ofstream does not; a path such as
  // "edited/TLData/config.txt" needs no preparation by the caller.
  fs::create_directories(fs::path(path).parent_path());
  // Binary mode with the default truncation: an existing file is replaced whole, which the test
  // that edits config.txt relies on.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
}

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Directories are written on their own as well as through the files, so that a tree's empty
// directories exist too.
void WriteTree(const std::string& root, const testing::TestTree& tree) {
  fs::create_directories(root);
  for (const std::string& directory : tree.directories)
    fs::create_directories(root + "/" + directory);
  for (const auto& [path, content] : tree.files) WriteFile(root + "/" + path, content);
}

// Makes a snapshot that two roots can be compared by: keys are relative to the root, and the
// sorted map hides the order in which the file system lists entries.
std::map<std::string, std::string> ReadTree(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string path = fs::relative(item.path(), root).string();
    const Bytes content = item.is_directory() ? Bytes() : ReadFileBytes(item.path());
    // The "d" and "f " marks keep an empty file apart from a directory; without them both would be
    // empty strings.
    tree[path] = item.is_directory() ? "d" : "f " + std::string(content.begin(), content.end());
  }
  return tree;
}

// Each row gives the arguments, the exit code and a piece of text that must appear. The same
// overview is expected with exit 2 for no arguments and with exit 0 for --help.
TEST(Cli, UsageAndHelp) {
  const struct {
    std::vector<std::string> args;
    int code;
    const char* mentions;
  } kCases[] = {
      {{}, kExitUsage, "commands:"},
      {{"--help"}, kExitOk, "build [--old DIR[=NAME]]... [OLD_DIR] NEW_DIR"},
      {{"help", "apply"}, kExitOk, "journal"},
      {{"help", "nothing"},
       kExitUsage,
       "no command named 'nothing'; the commands are: build, apply, check, show, package, "
       "version"},
      {{"help", "build", "apply"}, kExitUsage, "give one command name"},
      {{"frobnicate"}, kExitUsage, "no command named 'frobnicate'; the commands are: build"},
      {{"--version"}, kExitOk, "patch format 9\n"},
      {{"version"}, kExitOk, "tilv2patch "},
      {{"version", "extra"}, kExitUsage, "usage: tilv2patch version\n"},
      {{"build", "a", "b", "-o", "-", "--json"},
       kExitUsage,
       "--json and -o - would both write to standard output"},
      {{"build", "a", "b"}, kExitUsage, "usage: tilv2patch build"},
      {{"build", "a", "b", "-o", "p", "--threads", "0"}, kExitUsage, "--threads takes"},
      {{"build", "a", "b", "-o", "p", "--level", "99"}, kExitUsage, "--level takes"},
      {{"build", "a", "b", "-o", "p", "--fast"}, kExitUsage, "unknown option --fast"},
      {{"build", "a", "b", "-o"}, kExitUsage, "build: -o takes the file to write"},
      {{"build", "a", "b", "-o", "p", "--exclude"}, kExitUsage, "build: --exclude takes a pattern"},
      {{"build", "a", "-o", "p"}, kExitUsage, "build: give an old tree (OLD_DIR or --old DIR)"},
      {{"build", "a", "b", "c", "-o", "p"}, kExitUsage, "build: more trees than OLD_DIR and"},
      {{"build", "a", "b", "--json"},
       kExitUsage,
       "\"error\": \"tilv2patch build: give the file to write with -o PATCH\""},
      {{"apply", "onlyone"}, kExitUsage, "usage: tilv2patch apply PATCH DIR"},
      {{"show", "/nonexistent/patch"}, kExitFailed, "cannot open"},
      {{"apply", "--help"}, kExitOk, "usage: tilv2patch apply"},
  };
  for (const auto& testCase : kCases) {
    const Outcome outcome = RunCli(testCase.args);
    EXPECT_EQ(outcome.code, testCase.code) << testCase.mentions;
    // The streams are joined because the table does not say which one holds the text: help goes to
    // out, usage errors to err.
    EXPECT_NE((outcome.out + outcome.err).find(testCase.mentions), std::string::npos)
        << testCase.mentions << "\n"
        << outcome.out << outcome.err;
  }
}

// Every command names an option it does not know, and prints its usage.
TEST(Cli, UnknownOptionsAreNamedOnEveryCommand) {
  // The unknown option stands at different places: right after the command for check, last for the
  // others. In the show row it follows the known --json, which must not be the one named.
  const std::vector<std::vector<std::string>> kCases = {
      {"build", "a", "b", "-o", "p", "--fast"},
      {"apply", "p", "d", "--frob"},
      {"check", "-x", "p", "d"},
      {"show", "p", "--json", "--all"},
      {"package", "u", "d", "-o", "out", "-z"},
      {"version", "--short"},
  };
  for (const std::vector<std::string>& args : kCases) {
    const Outcome outcome = RunCli(args);
    // Finds the option the message should name by skipping those the commands know. For {"show",
    // "p", "--json", "--all"} it is "--all". Each row must hold such an option, since the iterator
    // is dereferenced without a test.
    const std::string& option =
        *std::find_if(args.begin() + 1, args.end(), [](const std::string& arg) {
          return arg.size() > 1 && arg[0] == '-' && arg != "-o" && arg != "--json";
        });
    EXPECT_EQ(outcome.code, kExitUsage) << args[0];
    EXPECT_NE(outcome.err.find("tilv2patch " + args[0] + ": unknown option " + option + "\n"),
              std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find("usage: tilv2patch " + args[0]), std::string::npos) << outcome.err;
  }
}

// "help NAME" for every command: its usage line, its paragraph and the exit codes.
TEST(Cli, HelpForEveryCommand) {
  for (const Command& command : Commands()) {
    const Outcome outcome = RunCli({"help", std::string(command.name)});
    EXPECT_EQ(outcome.code, kExitOk) << command.name;
    // rfind with position 0 is a prefix test: the usage line must be the very first output.
    EXPECT_EQ(outcome.out.rfind("usage: tilv2patch " + std::string(command.name), 0), 0u)
        << outcome.out;
    EXPECT_NE(outcome.out.find(command.help), std::string::npos) << command.name;
    EXPECT_NE(outcome.out.find("\nexit codes:\n"), std::string::npos) << command.name;
  }
}

// Every help text reads on an 80-column terminal: no line of it is wider.
TEST(Cli, HelpFitsEightyColumns) {
  // Besides the overview and each command's help, 'build a b' is asked for because it lacks -o and
  // so prints an error with the usage line.
  std::vector<std::vector<std::string>> requests = {{"--help"}, {"build", "a", "b"}};
  for (const Command& command : Commands()) requests.push_back({"help", std::string(command.name)});
  for (const std::vector<std::string>& args : requests) {
    const Outcome outcome = RunCli(args);
    std::istringstream lines(outcome.out + outcome.err);
    for (std::string line; std::getline(lines, line);) {
      // Counts bytes, which equals columns as long as the texts stay plain ASCII.
      EXPECT_LE(line.size(), 80u) << args.back() << ": " << line;
    }
  }
}

TEST(Cli, VersionNamesTheToolTheFormatAndTheLibraries) {
  const Outcome outcome = RunCli({"--version"});
  ASSERT_EQ(outcome.code, kExitOk);
  std::istringstream lines(outcome.out);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    // "NAME VERSION", with a version that starts with a digit (libcrypto's with its vendor).
    const size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    names.push_back(line.substr(0, space));
    const std::string version = line.substr(space + 1);
    // The split is at the first space, so the line "patch format 9" gives the name "patch" and the
    // version "format 9"; that is why "format " is accepted beside a leading digit.
    EXPECT_TRUE(!version.empty() &&
                (std::isdigit(static_cast<unsigned char>(version[0])) ||
                 version.starts_with("OpenSSL ") || version.starts_with("format ")))
        << line;
  }
  // Compares the order as well as the names, so a new library line has to be added here at its
  // place.
  EXPECT_EQ(names, (std::vector<std::string>{"tilv2patch", "patch", "zstd", "liblzma", "zlib",
                                             "libcrypto"}));
  EXPECT_NE(outcome.out.find("\npatch format " + std::to_string(kPatchFormatVersion) + "\n"),
            std::string::npos);
  // Run maps --version to the "version" entry, so both spellings must print the same text.
  EXPECT_EQ(RunCli({"version"}).out, outcome.out);
}

TEST(Cli, HelpListsEveryExitCode) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"help", "build"}, {"check", "--help"}}) {
    const Outcome outcome = RunCli(args);
    EXPECT_EQ(outcome.code, kExitOk);
    const size_t table = outcome.out.find("\nexit codes:\n");
    ASSERT_NE(table, std::string::npos) << outcome.out;
    for (const int code : {kExitOk, kExitFailed, kExitUsage}) {
      // The search starts at the table's heading, so a number in the help text above it cannot
      // pass for an exit code. The pattern is the one PrintExitCodes writes: two spaces, the code,
      // two spaces.
      EXPECT_NE(outcome.out.find("\n  " + std::to_string(code) + "  ", table), std::string::npos)
          << code << "\n"
          << outcome.out;
    }
  }
}

TEST(Cli, ReleaseFlowBareAndPackaged) {
  testing::TestTree old, next;
  testing::MakeDemoTrees(old, next);
  TempDirectory temp;
  WriteTree(temp / "old", old);
  WriteTree(temp / "new", next);
  // A second copy of the old tree is the one to be updated; "old" stays untouched as the reference
  // for the comparison after check.
  WriteTree(temp / "install", old);

  const Outcome built = RunCli({"build", temp / "old", temp / "new", "-o", temp / "game.tlp",
                                "--threads", "3", "--level", "3"});
  ASSERT_EQ(built.code, kExitOk) << built.err;
  // The counts must add up: 3 deltas and 2 whole contents make the 5 changed files. The check
  // below reports the same files as 3 patched and 2 added.
  EXPECT_NE(built.out.find("5 changed (3 deltas, 0 copies, 2 whole), 2 unchanged, 1 deleted"),
            std::string::npos)
      << built.out;
  EXPECT_NE(built.out.find("verified"), std::string::npos);
  EXPECT_FALSE(fs::exists(temp / "game.tlp.partial"));

  // A packaged updater: an image, the patch data, the trailer.
  const Bytes data = ReadFileBytes(temp / "game.tlp");
  Bytes updater(4096, 'M');
  // Has to be made before the data is appended: updater.size() is still 4096 here, the offset at
  // which the patch data will begin. After the insert it would point past the data.
  const Bytes trailer =
      WriteTrailer({uint32_t(data.size()), Crc32(data), uint32_t(updater.size())});
  updater.insert(updater.end(), data.begin(), data.end());
  updater.insert(updater.end(), trailer.begin(), trailer.end());
  WriteFile(temp / "updater.exe", updater);

  // Both forms hold the same patch data, so show and check must give the same results for each,
  // apart from the words "bare" and "packaged".
  for (const std::string& patch : {temp / "game.tlp", temp / "updater.exe"}) {
    const Outcome shown = RunCli({"show", patch});
    ASSERT_EQ(shown.code, kExitOk) << shown.err;
    EXPECT_NE(shown.out.find("file TLBin/tilv2.exe"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("delta from TLBin/tilv2.exe"), std::string::npos) << shown.out;
    // The build names are the folder names, as no --old-name or --new-name was given.
    EXPECT_NE(shown.out.find("builds: new, from 1 old builds: old"), std::string::npos);
    EXPECT_NE(shown.out.find("rmdir TLData/Old"), std::string::npos);
    EXPECT_NE(shown.out.find(patch.ends_with(".exe") ? "packaged" : "bare"), std::string::npos);
    const Outcome checked = RunCli({"check", patch, temp / "install"});
    EXPECT_EQ(checked.code, kExitOk) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("would change: 3 patched, 0 replaced, 2 added, 0 copied, 1 deleted"),
              std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("TLBin/tilv2.exe: delta from TLBin/tilv2.exe"), std::string::npos);
  }
  EXPECT_EQ(ReadTree(temp / "install"), ReadTree(temp / "old"));  // check changed nothing

  // The directory the user names may be a link; it is resolved first.
  fs::create_directory_symlink(temp / "install", temp / "install-link");
  const Outcome applied = RunCli({"apply", temp / "updater.exe", temp / "install-link"});
  ASSERT_EQ(applied.code, kExitOk) << applied.out << applied.err;
  EXPECT_EQ(ReadTree(temp / "install"), ReadTree(temp / "new"));
  // The first run used the packaged form and this one the bare patch; the updated tree must be
  // recognised all the same. The 5 files are the 5 changed ones of the build summary.
  const Outcome again = RunCli({"apply", temp / "game.tlp", temp / "install"});
  EXPECT_EQ(again.code, kExitOk);
  EXPECT_NE(again.out.find("already up to date: 5 files"), std::string::npos) << again.out;
}

TEST(Cli, RefusalsLeaveTheDirectoryAsItWas) {
  testing::TestTree old, next;
  testing::MakeDemoTrees(old, next);
  TempDirectory temp;
  WriteTree(temp / "old", old);
  WriteTree(temp / "new", next);
  ASSERT_EQ(RunCli({"build", temp / "old", temp / "new", "-o", temp / "p", "--level", "3"}).code,
            kExitOk);

  WriteTree(temp / "edited", old);
  // Gives the file a content that neither tree holds, so the patch has no way to start from it.
  WriteFile(temp / "edited/TLData/config.txt", testing::ToBytes("edited by the player"));
  // Taken after the edit: the refusal has to keep the player's version, not bring back the old
  // one.
  const auto before = ReadTree(temp / "edited");
  const Outcome refused = RunCli({"apply", temp / "p", temp / "edited"});
  EXPECT_EQ(refused.code, kExitFailed);
  EXPECT_NE(refused.out.find("TLData/config.txt"), std::string::npos) << refused.out;
  EXPECT_EQ(ReadTree(temp / "edited"), before);

  Bytes corrupt = ReadFileBytes(temp / "p");
  // Flipping one bit always changes the byte, whatever its value, and leaves the file's length as
  // it was.
  corrupt[corrupt.size() / 2] ^= 0x01;
  WriteFile(temp / "corrupt", corrupt);
  WriteTree(temp / "install", old);
  EXPECT_EQ(RunCli({"apply", temp / "corrupt", temp / "install"}).code, kExitFailed);
  // Also the starting point of the journal case below, which goes on with the same directory.
  EXPECT_EQ(ReadTree(temp / "install"), ReadTree(temp / "old"));

  // A damaged journal of an interrupted run: nothing is touched, and nothing is claimed.
  Journal journal;
  // One modify step makes a plan that is well formed until a bit of its bytes is flipped.
  journal.steps = {{StepKind::kModify, "TLData/config.txt", 1, {}, 2, {}}};
  Bytes damaged = WriteJournalPlan(journal);
  damaged[damaged.size() / 2] ^= 0x01;
  WriteFile(temp / "install/tilv2patch.journal", damaged);
  // The snapshot includes the damaged journal, so the last comparison also shows that the journal
  // was kept byte for byte.
  const auto withJournal = ReadTree(temp / "install");
  const Outcome recovery = RunCli({"apply", temp / "p", temp / "install"});
  EXPECT_EQ(recovery.code, kExitFailed);
  EXPECT_NE(recovery.out.find("kRecoveryFailed"), std::string::npos) << recovery.out;
  EXPECT_NE(recovery.out.find("journal is kept"), std::string::npos) << recovery.out;
  // Looks for the absence of the text: with an unreadable journal the tool cannot know what the
  // interrupted run had changed, so it must not say the directory is as it was.
  EXPECT_EQ(recovery.out.find("as it was"), std::string::npos) << recovery.out;
  EXPECT_EQ(ReadTree(temp / "install"), withJournal);
}

}  // namespace
}  // namespace tilv2::cli
