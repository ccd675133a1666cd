// Tests of the package command on small synthetic PE images and patch data built by the
// engine's builder: the shipped layout and trailer, and every input it must refuse.
#include "package_command.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "engine/format/patch_format.h"
#include "engine/format/trailer.h"
#include "engine/posix/posix_file_system.h"
#include "engine/testing/synthetic_pe.h"
#include "engine/testing/test_patches.h"
#include "run_program.h"

namespace tilv2 {
namespace {

namespace fs = std::filesystem;
using testing::FakePe;
using testing::Get32;
using testing::Put32;

// Patch data that adds one file of the given content to an empty tree.
Bytes PatchAdding(const Bytes& content) {
  // The old tree stays empty, so the built patch has to carry the whole content itself; there is
  // no earlier file it could be derived from.
  testing::TestTree empty, next;
  next.files["TLData/added.dat"] = content;
  return testing::BuildTestPatch(empty, next);
}

// A small real patch: the demo trees' update.
Bytes DemoPatch() {
  testing::TestTree old, next;
  testing::MakeDemoTrees(old, next);
  return testing::BuildTestPatch(old, next);
}

// The tests' own CRC-32, computed over the data in one call. The inner call with Z_NULL returns
// zlib's starting value, which the outer call then continues over the bytes.
uint32_t Crc32Of(const Bytes& data) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size())));
}

// Gives each test a private directory and drives RunPackage in-process, without starting the tool.
// Write puts the inputs there, Run or Package calls the command, and the checks then look at the
// exit code, the captured streams and the files left behind. A test that expects a refusal
// therefore also checks that neither the output nor its partial file exists.
class PackageCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes running at the same time out of each
    // other's files.
    dir_ = fs::temp_directory_path() /
           ("package_command_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so leftovers of an aborted run under the same name are
    // removed first. An old shipped.exe would otherwise make the command refuse with a usage
    // error.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces a file of the same name, which the case loops rely on when they write patch.bin or
  // updater.exe again for each case. The stream is a temporary, so it is flushed and closed before
  // the path is returned and the command can read the file at once.
  fs::path Write(const std::string& name, const Bytes& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // Stream buffer iterators take the bytes raw, whitespace included. A file that cannot be opened
  // yields empty bytes rather than an error, so a missing output shows up as a size mismatch.
  static Bytes Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  int Run(const std::vector<std::string>& args) {
    // Both streams are emptied before each call, so a message found afterwards comes from this run
    // and not from an earlier case. Text a test still needs must be copied out before the next
    // Run.
    out_.str("");
    err_.str("");
    return cli::RunPackage(args, out_, err_);
  }
  // UPDATER PATCH_DATA -o OUTPUT
  int Package(const fs::path& updater, const fs::path& data, const fs::path& output) {
    return Run({updater.string(), data.string(), "-o", output.string()});
  }
  // Packs and checks the shipped layout; returns the output.
  Bytes PackAndCheck(const Bytes& updater, const Bytes& data) {
    const fs::path output = dir_ / "shipped.exe";
    EXPECT_EQ(Package(Write("updater.exe", updater), Write("patch.bin", data), output), 0)
        << err_.str();
    const Bytes shipped = Read(output);
    EXPECT_EQ(shipped.size(), updater.size() + data.size() + 16);
    // The offsets below are computed from this size, so a wrong one must end the check here. A
    // plain return is used because gtest's ASSERT macros need a function that returns void, and
    // this one returns the bytes.
    if (shipped.size() != updater.size() + data.size() + 16) return shipped;
    EXPECT_TRUE(std::equal(updater.begin(), updater.end(), shipped.begin()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), shipped.begin() + updater.size()));
    // Offsets inside the 16 bytes: 0 is the data's length, 4 its CRC-32, 8 the data's offset and
    // 12 the four letters. The CRC-32 is left to the tests that call this, which compare it with
    // Crc32Of.
    const std::size_t trailer = shipped.size() - 16;
    EXPECT_EQ(Get32(shipped, trailer), data.size());
    EXPECT_EQ(Get32(shipped, trailer + 8), updater.size());
    EXPECT_EQ(std::string(shipped.begin() + trailer + 12, shipped.end()), "DKNJ");
    EXPECT_FALSE(fs::exists(dir_ / "shipped.exe.partial"));
    // The reader on the library's side finds the data and accepts its checksum.
    Result<std::unique_ptr<ReadFile>> file = OpenNativeRead(output.string());
    EXPECT_TRUE(file.ok());
    // EXPECT does not stop the function, so each result is tested again before it is dereferenced.
    if (file.ok()) {
      const Result<TrailerInfo> found = FindPatchData(**file);
      EXPECT_TRUE(found.ok());
      if (found.ok()) {
        // The offset equals the updater's size because the data starts right behind the image: for
        // the plain FakePe of 1536 bytes it is 1536.
        EXPECT_EQ(found->dataOffset, updater.size());
        EXPECT_EQ(found->dataLength, data.size());
      }
    }
    return shipped;
  }

  // Created by SetUp and removed with its whole content by TearDown.
  fs::path dir_;
  // These hold what the latest Run wrote, and nothing older.
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(PackageCommandTest, WritesImageThenDataThenTrailer) {
  const Bytes updater = FakePe{}.Build();
  const Bytes data = DemoPatch();
  const Bytes shipped = PackAndCheck(updater, data);
  // Twelve bytes before the end is offset 4 of the 16-byte trailer, the CRC-32 word.
  EXPECT_EQ(Get32(shipped, shipped.size() - 12), Crc32Of(data));
  // Eight hex digits and the terminating zero. The leading zeros of %08x matter: a sum of 0x1a2b
  // is looked for as 00001a2b.
  char crcText[9];
  std::snprintf(crcText, sizeof crcText, "%08x", Crc32Of(data));
  EXPECT_NE(out_.str().find("shipped.exe"), std::string::npos);
  EXPECT_NE(out_.str().find(crcText), std::string::npos) << out_.str();
}

TEST_F(PackageCommandTest, DashWritesTheSameFileToStandardOutput) {
  const Bytes shipped = PackAndCheck(FakePe{}.Build(), DemoPatch());
  // Works on the two inputs that PackAndCheck left in the directory, so the bytes on the stream
  // can be compared with the file it returned.
  ASSERT_EQ(Run({(dir_ / "updater.exe").string(), (dir_ / "patch.bin").string(), "-o", "-"}), 0)
      << err_.str();
  const std::string piped = out_.str();
  EXPECT_EQ(Bytes(piped.begin(), piped.end()), shipped);
  // With "-" the output stream carries the executable itself, so the summary must go to err; one
  // extra line in out would already fail the comparison above.
  EXPECT_NE(err_.str().find("packaged to standard output: image"), std::string::npos) << err_.str();
  EXPECT_FALSE(fs::exists(dir_ / "-"));
}

TEST_F(PackageCommandTest, LongPatchDataIsCopiedAndSummedWhole) {
  // Random content does not compress: the patch data is over two copy chunks long.
  const Bytes data = PatchAdding(testing::RandomBytes(2 * (1 << 20) + 123, 5));
  // Guards the premise of the test: 2u << 20 is 2097152, and the content alone has 2097275 bytes.
  // Should the builder ever shrink it, the test stops here instead of passing without reaching a
  // third chunk.
  ASSERT_GT(data.size(), 2u << 20);
  const Bytes shipped = PackAndCheck(FakePe{}.Build(), data);
  EXPECT_EQ(Get32(shipped, shipped.size() - 12), Crc32Of(data));
}

TEST_F(PackageCommandTest, RefusesPatchDataTheLibraryWouldRefuse) {
  const Bytes good = DemoPatch();
  MemoryReadFile goodFile(good);
  // The index of the intact patch supplies the real offsets of the manifest and the blocks, so the
  // damage below hits the intended part even if the builder's layout moves.
  Result<PatchIndex> index = ReadPatchIndex(goodFile);
  ASSERT_TRUE(index.ok());
  // Works on a copy, so the cases do not add up. XOR with a nonzero mask is sure to change the
  // byte, whatever its value was.
  auto flipped = [&good](uint64_t at) {
    Bytes bad = good;
    bad[size_t(at)] ^= 0x10;
    return bad;
  };
  // The last block: its last stored byte.
  ASSERT_FALSE(index->manifest.blocks.empty());
  const BlockRef& block = index->manifest.blocks.back();

  const struct {
    const char* name;
    Bytes data;
    std::string message;
  } cases[] = {
      {"not patch data at all", testing::ToBytes("123456789"), "its header fails"},
      {"empty", {}, "its header fails"},
      {"a packaged updater instead of its data", FakePe{}.Build(), "its header fails"},
      {"truncated", Bytes(good.begin(), good.end() - 1), "its header fails"},
      {"one byte appended",
       [&] {
         // The header states the exact size of the patch data, so one byte too many is reported as
         // a header failure, just like the byte missing in the case before.
         Bytes longer = good;
         longer.push_back(0);
         return longer;
       }(),
       "its header fails"},
      {"a byte of the header", flipped(20), "its header fails"},
      {"a byte of the manifest", flipped(index->header.manifestOffset + 7), "its manifest fails"},
      {"a byte of a block", flipped(block.offset + block.storedSize - 1), "its data fails"},
  };
  const fs::path updater = Write("updater.exe", FakePe{}.Build());
  // The cases share the name patch.bin and one output path. That works because a refused run
  // leaves no output, which the end of each round checks; a leftover would make the next round
  // fail with a usage error instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Package(updater, Write("patch.bin", c.data), dir_ / "shipped.exe"), 1);
    // The part named after the colon is what tells the cases apart: damage in the manifest or in a
    // block must not be reported as a bad header.
    EXPECT_NE(err_.str().find("is not patch data the library accepts: " + c.message),
              std::string::npos)
        << err_.str();
    EXPECT_FALSE(fs::exists(dir_ / "shipped.exe"));
    EXPECT_FALSE(fs::exists(dir_ / "shipped.exe.partial"));
  }
}

TEST_F(PackageCommandTest, RefusesSignedAndPackagedUpdaters) {
  // The certificate table belongs to the image (it is no overlay), but a signature would be
  // broken by the patch data appended after it.
  FakePe signedPe;
  signedPe.certificateSize = 0x48;
  // 0x600 bytes of image and 0x48 of certificate table make 0x648, so the file holds nothing
  // besides. The refusal below is then due to the signature and not to an overlay.
  ASSERT_EQ(signedPe.Build().size(), 0x648u);
  // Real output of the command serves as the packaged updater, so this case follows the trailer
  // format if that changes.
  const Bytes shipped = PackAndCheck(FakePe{}.Build(), DemoPatch());
  const fs::path data = Write("patch.bin", DemoPatch());
  const struct {
    const char* name;
    Bytes updater;
    const char* message;
  } cases[] = {
      {"signed", signedPe.Build(),
       "is signed: the patch data appended after its signature would break it"},
      {"packaged", shipped,
       "is a packaged updater already: it carries patch data and its trailer. Give the updater "
       "as linked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path updater = Write("given.exe", c.updater);
    EXPECT_EQ(Package(updater, data, dir_ / "again.exe"), cli::kExitFailed);
    // The message must begin with the path of the updater, so the user learns which of the two
    // inputs is at fault.
    EXPECT_NE(err_.str().find(updater.string() + " " + c.message), std::string::npos) << err_.str();
    EXPECT_FALSE(fs::exists(dir_ / "again.exe"));
    // Refusing must leave the input byte for byte as it was.
    EXPECT_EQ(Read(updater), c.updater);
  }
}

TEST_F(PackageCommandTest, RefusesUnfitUpdaters) {
  FakePe noLibrary;
  noLibrary.withLibrary = false;
  FakePe otherType;
  // The library is still in the image, filed under another resource type, so the search by type
  // has to miss it.
  otherType.resourceType = 20531;
  FakePe badLength;
  // The length word, little-endian, claims 9 bytes while two follow it.
  badLength.library = {9, 0, 0, 0, 'M', 'Z'};
  FakePe notADll;
  // Here the resource is built by the helper, and the fault lies in its content: a DLL starts with
  // the letters MZ, and this one starts with ZM.
  notADll.library = FakePe::LibraryResource({'Z', 'M', 1, 2});
  Bytes withSymbols = FakePe{}.Build();
  // The COFF header starts 4 bytes after the PE signature at 0x40, so 0x40 + 12 is the file offset
  // of the symbol table and 0x40 + 16 the number of symbols. The table is placed at the old end of
  // the file, where an unstripped link leaves it.
  Put32(withSymbols, 0x40 + 12, static_cast<std::uint32_t>(withSymbols.size()));
  Put32(withSymbols, 0x40 + 16, 1);
  withSymbols.resize(withSymbols.size() + 18 + 4, 0x11);  // one symbol and the string table size
  Bytes overlay = FakePe{}.Build();
  overlay.push_back(0);
  Bytes truncated = FakePe{}.Build();
  // 0x500 is 1280, short of the 1536 bytes the section table accounts for; the message must name
  // the latter.
  truncated.resize(0x500);
  FakePe certificateBeyondEnd;
  certificateBeyondEnd.certificateSize = 0x48;
  Bytes cutCertificate = certificateBeyondEnd.Build();
  // 0x610 is 1552: all sections are there, up to 1536, but the certificate table, which should
  // reach 1536 + 72 = 1608, is cut off.
  cutCertificate.resize(0x610);

  const struct {
    const char* name;
    Bytes updater;
    const char* message;
  } cases[] = {
      {"symbol table", withSymbols, "follows its last section"},
      {"one byte after the image", overlay, "follows its last section"},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, "not a Windows executable"},
      {"cut in a section", truncated, "image ends at byte 1536"},
      {"cut in the certificate table", cutCertificate, "image ends at byte 1608"},
      {"no library resource", noLibrary.Build(), "carries no patch library resource"},
      {"library under another type", otherType.Build(), "carries no patch library resource"},
      {"length word too large", badLength.Build(), "malformed patch library resource"},
      {"library is not a DLL", notADll.Build(), "malformed patch library resource"},
  };
  const fs::path data = Write("patch.bin", DemoPatch());
  // As in the patch data test, each round overwrites updater.exe and depends on the round before
  // having left no output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Package(Write("updater.exe", c.updater), data, dir_ / "shipped.exe"), 1);
    EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
    EXPECT_FALSE(fs::exists(dir_ / "shipped.exe"));
    EXPECT_FALSE(fs::exists(dir_ / "shipped.exe.partial"));
  }
}

TEST_F(PackageCommandTest, RefusesAnOutputThatIsAnInput) {
  const Bytes updaterBytes = FakePe{}.Build();
  const Bytes dataBytes = DemoPatch();
  const fs::path updater = Write("updater.exe", updaterBytes);
  const fs::path data = Write("patch.bin", dataBytes);
  // A hard link and a symbolic link give the inputs names that share no text with the originals.
  // Comparing path strings would miss both, so the command has to compare the files themselves.
  fs::create_hard_link(updater, dir_ / "hard.exe");
  fs::create_symlink(data, dir_ / "soft.bin");
  // Needed so that "sub/.." resolves at all; the end of the test uses it again as an output that
  // is a directory.
  fs::create_directory(dir_ / "sub");
  const fs::path outputs[] = {
      updater,
      data,
      dir_ / "sub" / ".." / "patch.bin",  // the same path, spelt differently
      dir_ / "hard.exe",                  // another name of the updater
      dir_ / "soft.bin",                  // a link to the patch data
  };
  for (const fs::path& output : outputs) {
    SCOPED_TRACE(output.string());
    // These outputs all exist, so the exit code alone could also come from the missing --force.
    // The message below shows that the clash with an input was the reason.
    EXPECT_EQ(Package(updater, data, output), cli::kExitUsage);
    EXPECT_NE(err_.str().find("the output " + output.string() + " is the "), std::string::npos)
        << err_.str();
    EXPECT_EQ(Read(updater), updaterBytes);
    EXPECT_EQ(Read(data), dataBytes);
  }
  // Nor may the file the output is first written to, OUTPUT.partial.
  const fs::path partialData = Write("new.exe.partial", dataBytes);
  EXPECT_EQ(Package(updater, partialData, dir_ / "new.exe"), cli::kExitUsage);
  EXPECT_NE(err_.str().find("the partial output " + partialData.string() + " is the patch data"),
            std::string::npos)
      << err_.str();
  EXPECT_EQ(Read(partialData), dataBytes);

  // An existing output is kept unless --force is given; a directory never is one.
  const fs::path existing = Write("existing.exe", Bytes{'k', 'e', 'p', 't'});
  EXPECT_EQ(Package(updater, data, existing), cli::kExitUsage);
  EXPECT_NE(err_.str().find("exists already; give --force"), std::string::npos) << err_.str();
  EXPECT_EQ(Read(existing), (Bytes{'k', 'e', 'p', 't'}));
  // The same call with --force succeeds, and the size shows that the four old bytes were replaced
  // rather than kept or appended to.
  EXPECT_EQ(Run({updater.string(), data.string(), "-o", existing.string(), "--force"}), 0)
      << err_.str();
  EXPECT_EQ(Read(existing).size(), updaterBytes.size() + dataBytes.size() + 16);
  // --force is given here on purpose: it permits replacing a file, not a directory.
  EXPECT_EQ(Run({updater.string(), data.string(), "-o", (dir_ / "sub").string(), "--force"}),
            cli::kExitUsage);
  EXPECT_NE(err_.str().find("is a directory"), std::string::npos) << err_.str();
  EXPECT_TRUE(fs::is_empty(dir_ / "sub"));
}

TEST_F(PackageCommandTest, UsageErrorsAndUnreadableInputs) {
  // In order: nothing at all, no output, three inputs, one input, -o without its value, and -o
  // given twice. None of the named files exists, so the arguments must be refused before a file is
  // opened.
  const std::vector<std::vector<std::string>> usageErrors = {
      {},
      {"a", "b"},
      {"a", "b", "c"},
      {"a", "-o", "c"},
      {"a", "b", "-o"},
      {"a", "b", "-o", "c", "-o", "d"},
  };
  for (const std::vector<std::string>& args : usageErrors) {
    EXPECT_EQ(Run(args), cli::kExitUsage) << args.size();
    EXPECT_NE(err_.str().find("usage: tilv2patch package UPDATER PATCH_DATA -o OUTPUT"),
              std::string::npos)
        << err_.str();
  }
  // The output may come first.
  const fs::path updater = Write("updater.exe", FakePe{}.Build());
  // Besides checking the order, this call writes the patch.bin that the table below uses as its
  // readable patch data.
  EXPECT_EQ(Run({"-o", (dir_ / "first.exe").string(), updater.string(),
                 Write("patch.bin", DemoPatch()).string()}),
            0)
      << err_.str();

  // Each names the path and the system's reason. (A directory at the partial name is one
  // that root cannot create either.)
  fs::create_directories(dir_ / "busy.exe.partial" / "held");
  const struct {
    fs::path updater, data, output;
    std::string message;
  } kUnreadable[] = {
      {dir_ / "missing.exe", dir_ / "patch.bin", dir_ / "o.exe",
       "cannot read the updater " + (dir_ / "missing.exe").string() +
           ": No such file or directory (errno 2)"},
      {updater, dir_ / "missing.bin", dir_ / "o.exe",
       "cannot open the patch data " + (dir_ / "missing.bin").string() +
           ": No such file or directory (errno 2)"},
      {updater, dir_ / "patch.bin", dir_ / "busy.exe",
       "cannot create " + (dir_ / "busy.exe.partial").string() + ": Is a directory (errno 21)"},
  };
  for (const auto& unreadable : kUnreadable) {
    err_.str("");
    EXPECT_EQ(Package(unreadable.updater, unreadable.data, unreadable.output), 1);
    // Compares the whole text, so the reason must be the system's own and nothing else may be
    // printed beside this one line.
    EXPECT_EQ(err_.str(), "tilv2patch package: " + unreadable.message + "\n");
    EXPECT_FALSE(fs::exists(unreadable.output));
  }
  // A run that fails on an input must not leave the beginning of an output behind.
  EXPECT_FALSE(fs::exists(dir_ / "o.exe.partial"));
}

// A throwaway self-signed code-signing certificate and its key, made for the test.
class SignedPackageTest : public PackageCommandTest {
 protected:
  void SetUp() override {
    // Must come first: it creates the directory that the two paths below lie in.
    PackageCommandTest::SetUp();
    certificate_ = dir_ / "cert.pem";
    key_ = dir_ / "key.pem";
    // With -nodes the key is stored without a password, so the signing tests run without a prompt.
    // A failed ASSERT in SetUp makes gtest skip the test body, so no test goes on without a
    // certificate.
    ASSERT_EQ(
        Tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
              "/CN=Tilv 2 test signer", "-keyout", key_.string(), "-out", certificate_.string()}),
        0);
  }
  // Runs a program; its exit code, or -1 when it could not be run.
  int Tool(const std::vector<std::string>& command) {
    std::string problem;
    const std::optional<cli::ProgramRun> run = cli::RunProgram(command, problem);
    EXPECT_TRUE(run) << problem;
    if (run && run->exitCode != 0) ADD_FAILURE() << command[0] << ": " << run->output;
    return run ? run->exitCode : -1;
  }
  // Unlike Tool it records no failure, since one test expects the verification to fail. The
  // self-signed certificate is passed as its own root, and it is read from certificate_, so a test
  // that signs with another one must set that field before calling this.
  int VerifySignature(const fs::path& file) {
    std::string problem;
    const std::optional<cli::ProgramRun> run =
        cli::RunProgram(std::vector<std::string>{"osslsigncode", "verify", "-CAfile",
                                                 certificate_.string(), "-in", file.string()},
                        problem);
    return run ? run->exitCode : -1;
  }
  // The certificate is fixed but the key is a parameter, which lets a test pass a file that is no
  // key, or one that is the output as well.
  int PackageSigned(const fs::path& updater, const fs::path& data, const fs::path& output,
                    const fs::path& key) {
    return Run({updater.string(), data.string(), "-o", output.string(), "--sign-cert",
                certificate_.string(), "--sign-key", key.string()});
  }

  fs::path certificate_, key_;
};

TEST_F(SignedPackageTest, SignatureFollowsTheTrailerAndCoversThePatchData) {
  const Bytes updater = FakePe{}.Build();
  const Bytes data = DemoPatch();
  const fs::path output = dir_ / "shipped.exe";
  ASSERT_EQ(PackageSigned(Write("updater.exe", updater), Write("patch.bin", data), output, key_), 0)
      << err_.str();
  EXPECT_NE(out_.str().find("signed with"), std::string::npos) << out_.str();
  EXPECT_EQ(VerifySignature(output), 0);
  // Signing goes through two intermediate files, the unsigned package and the signer's result;
  // neither may remain after a success.
  EXPECT_FALSE(fs::exists(dir_ / "shipped.exe.partial"));
  EXPECT_FALSE(fs::exists(dir_ / "shipped.exe.signed.partial"));

  const Bytes shipped = Read(output);
  const std::size_t trailerEnd = updater.size() + data.size() + 16;
  // Strictly greater, because the signature adds bytes behind the trailer. It also keeps the
  // ranges below inside the file.
  ASSERT_GT(shipped.size(), trailerEnd);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), shipped.begin() + updater.size()));
  EXPECT_EQ(std::string(shipped.begin() + trailerEnd - 4, shipped.begin() + trailerEnd), "DKNJ");
  // The certificate table entry names the table that ends the file, after the padding.
  const std::size_t entry = Get32(shipped, 0x3C) + 24 + 96 + 8 * 4;
  // This directory entry holds a file offset, not an address in memory. The table must start on a
  // multiple of 8, so a trailer ending at 2001 would put it at 2008, with seven bytes of padding
  // between.
  EXPECT_EQ(Get32(shipped, entry), (trailerEnd + 7) / 8 * 8);
  EXPECT_EQ(Get32(shipped, entry) + Get32(shipped, entry + 4), shipped.size());
  {
    MemoryReadFile file(shipped);
    // The trailer no longer ends the file, so the reader has to find it in front of the
    // certificate table and its padding.
    const Result<TrailerInfo> found = FindPatchData(file);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->dataOffset, updater.size());
    EXPECT_EQ(found->dataLength, data.size());
  }

  // The tool itself reads the signed file: show names where its patch data begins.
  std::ostringstream shown, shownErr;
  EXPECT_EQ(cli::Run(std::vector<std::string>{"show", output.string()}, shown, shownErr),
            cli::kExitOk)
      << shownErr.str();
  // The newline closes the number, so that 1536 cannot be matched by the beginning of 15360.
  EXPECT_NE(shown.str().find("patch data at offset " + std::to_string(updater.size()) + "\n"),
            std::string::npos)
      << shown.str();

  // One byte of patch data changed: the signature and the trailer's CRC-32 both catch it.
  Bytes damaged = shipped;
  // Half of the length lands inside the patch data, well clear of the image and the trailer, so
  // the stored CRC-32 stays intact and it is the data that no longer agrees with it.
  damaged[updater.size() + data.size() / 2] ^= 0x01;
  const fs::path damagedPath = Write("damaged.exe", damaged);
  EXPECT_NE(VerifySignature(damagedPath), 0);
  MemoryReadFile damagedFile(damaged);
  EXPECT_EQ(FindPatchData(damagedFile).status(), Status::kBadTrailer);
}

TEST_F(SignedPackageTest, DashWritesTheSignedFileToStandardOutput) {
  const Bytes updater = FakePe{}.Build();
  const Bytes data = DemoPatch();
  ASSERT_EQ(PackageSigned(Write("updater.exe", updater), Write("patch.bin", data), "-", key_), 0)
      << err_.str();
  // As in the unsigned case, the summary moves to err because out carries the file.
  EXPECT_NE(err_.str().find("signed with"), std::string::npos) << err_.str();
  const std::string piped = out_.str();
  // The verifier takes a file name, so the bytes caught from the stream are first written to disk.
  const fs::path written = Write("piped.exe", Bytes(piped.begin(), piped.end()));
  EXPECT_EQ(VerifySignature(written), 0);
  const Bytes bytes = Read(written);
  MemoryReadFile file(bytes);
  const Result<TrailerInfo> found = FindPatchData(file);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->dataOffset, updater.size());
  EXPECT_FALSE(fs::exists(dir_ / "-"));
}

TEST_F(SignedPackageTest, RefusesWhatCannotBeSigned) {
  const fs::path data = Write("patch.bin", DemoPatch());
  const fs::path updater = Write("updater.exe", FakePe{}.Build());
  FakePe signedPe;
  signedPe.certificateSize = 0x48;
  const struct {
    const char* name;
    fs::path updater, key;
    const char* message;
  } cases[] = {
      {"an updater signed already", Write("signed.exe", signedPe.Build()), key_, "is signed:"},
      {"a key that is not a key", updater, Write("garbage.pem", Bytes(64, 'x')),
       "osslsigncode could not sign"},
  };
  // The two cases fail at different stages: the signed updater is refused as an input, while the
  // bad key comes to light when the signer runs. The same three files must be absent after either.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PackageSigned(c.updater, data, dir_ / "shipped.exe", c.key), cli::kExitFailed);
    EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
    EXPECT_FALSE(fs::exists(dir_ / "shipped.exe"));
    EXPECT_FALSE(fs::exists(dir_ / "shipped.exe.partial"));
    EXPECT_FALSE(fs::exists(dir_ / "shipped.exe.signed.partial"));
  }
  // Half of the signing options, and a key that is also the output.
  EXPECT_EQ(Run({updater.string(), data.string(), "-o", (dir_ / "o.exe").string(), "--sign-cert",
                 certificate_.string()}),
            cli::kExitUsage);
  EXPECT_NE(err_.str().find("both --sign-cert and --sign-key"), std::string::npos) << err_.str();
  // The key serves as the output too. That must be refused before any work, or the package would
  // replace the user's key.
  EXPECT_EQ(PackageSigned(updater, data, key_, key_), cli::kExitUsage);
  EXPECT_NE(err_.str().find("is the key"), std::string::npos) << err_.str();
  // A shipped updater, packaged and signed, given again as the updater.
  ASSERT_EQ(PackageSigned(updater, data, dir_ / "first.exe", key_), 0) << err_.str();
  EXPECT_EQ(Package(dir_ / "first.exe", data, dir_ / "second.exe"), cli::kExitFailed);
  EXPECT_NE(err_.str().find("is a packaged updater already: it carries patch data and its "
                            "trailer, and is signed"),
            std::string::npos)
      << err_.str();
  EXPECT_FALSE(fs::exists(dir_ / "second.exe"));
}

TEST_F(SignedPackageTest, KeyWithAPassword) {
  // The password ends with a newline, as an editor would leave it. openssl reads the first line of
  // this file, so the key is locked with the six letters, and the package command must arrive at
  // the same ones.
  const fs::path password = Write("password.txt", Bytes{'s', 'e', 'c', 'r', 'e', 't', '\n'});
  const fs::path certificate = dir_ / "cert-locked.pem";
  const fs::path key = dir_ / "key-locked.pem";
  // Without -nodes the key is written encrypted under that password.
  ASSERT_EQ(Tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-subj",
                  "/CN=Tilv 2 test signer", "-passout", "file:" + password.string(), "-keyout",
                  key.string(), "-out", certificate.string()}),
            0);
  const fs::path updater = Write("updater.exe", FakePe{}.Build());
  const fs::path data = Write("patch.bin", DemoPatch());
  const fs::path output = dir_ / "shipped.exe";
  const std::vector<std::string> args = {updater.string(), data.string(), "-o",
                                         output.string(),  "--sign-cert", certificate.string(),
                                         "--sign-key",     key.string()};
  {
    // No password file and standard input not a terminal: refused before the signer runs,
    // whatever terminal the test itself was started from.
    const int saved = dup(STDIN_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    close(null);
    // An EXPECT and not an ASSERT, because an ASSERT would return at once and skip the two lines
    // that restore standard input.
    EXPECT_EQ(Run(args), cli::kExitFailed) << "no password given";
    dup2(saved, STDIN_FILENO);
    close(saved);
  }
  EXPECT_NE(err_.str().find("the key " + key.string() + " needs its password"), std::string::npos)
      << err_.str();
  EXPECT_FALSE(fs::exists(output));
  std::vector<std::string> withPassword = args;
  withPassword.insert(withPassword.end(), {"--sign-password-file", password.string()});
  // The refused run left no output, so the same arguments work here without --force; the password
  // file is the one difference.
  ASSERT_EQ(Run(withPassword), 0) << err_.str();
  // VerifySignature reads this field, which still names the certificate made in SetUp and not the
  // one used here.
  certificate_ = certificate;
  EXPECT_EQ(VerifySignature(output), 0);
}

TEST(RunProgram, ReportsExitCodeOutputAndAMissingProgram) {
  std::string problem;
  // The script writes to both streams and exits with 3, so one run shows that a nonzero exit is
  // still a result, and that both streams arrive in one text in the order written.
  const std::optional<cli::ProgramRun> run = cli::RunProgram(
      std::vector<std::string>{"sh", "-c", "echo out; echo err >&2; exit 3"}, problem);
  ASSERT_TRUE(run) << problem;
  EXPECT_EQ(run->exitCode, 3);
  EXPECT_EQ(run->output, "out\nerr\n");
  // A program that cannot be started gives no result at all, just a reason in problem; this keeps
  // it distinct from a program that ran and failed.
  EXPECT_FALSE(cli::RunProgram(std::vector<std::string>{"tilv2patch-no-such-program"}, problem));
  EXPECT_NE(problem.find("cannot start tilv2patch-no-such-program"), std::string::npos) << problem;
}

TEST(PackageCommand, IsInTheCommandTable) {
  // Goes through the tool's general entry point instead of calling RunPackage, so it fails if the
  // command is not registered under its name or has lost its usage text.
  const std::vector<std::string> args = {"help", "package"};
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(cli::Run(args, out, err), cli::kExitOk);
  EXPECT_NE(out.str().find("usage: tilv2patch package UPDATER PATCH_DATA -o OUTPUT"),
            std::string::npos);
}

}  // namespace
}  // namespace tilv2
