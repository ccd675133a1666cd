// Tests of the signing options and of how a key file is recognised as encrypted, on keys of
// every form openssl writes.
#include "signing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "run_program.h"

namespace tilv2 {
namespace {

namespace fs = std::filesystem;

// Binary mode hands DER bytes over unchanged on every platform. A file that cannot be opened
// yields an empty string rather than an error, so the caller checks openssl's exit code first.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(KeyIsEncrypted, KnowsEveryFormOpensslWrites) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // key files.
  const fs::path dir =
      fs::temp_directory_path() / ("signing_unit_test_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The first row writes this file and later rows read it through "-in", so "plain.pem" must stay
  // the first case.
  const std::string plain = (dir / "plain.pem").string();
  const struct {
    const char* name;
    // Listed without its output option: the loop appends "-out" and the path, so the name stands
    // in one place only.
    std::vector<std::string> command;  // writes dir/<name>
    bool encrypted;
  } cases[] = {
      {"plain.pem",
       {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"},
       false},
      {"pkcs8-encrypted.pem",
       {"openssl", "pkcs8", "-topk8", "-in", plain, "-passout", "pass:pw"},
       true},
      {"traditional-encrypted.pem",
       {"openssl", "rsa", "-in", plain, "-traditional", "-aes128", "-passout", "pass:pw"},
       true},
      {"traditional.pem", {"openssl", "rsa", "-in", plain, "-traditional"}, false},
      {"pkcs8.der", {"openssl", "pkey", "-in", plain, "-outform", "DER"}, false},
      {"pkcs8-encrypted.der",
       {"openssl", "pkcs8", "-topk8", "-in", plain, "-outform", "DER", "-passout", "pass:pw"},
       true},
      {"traditional.der",
       {"openssl", "rsa", "-in", plain, "-traditional", "-outform", "DER"},
       false},
      {"ec.pem", {"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> command = c.command;
    // The row is const, hence the copy. The first command ends in "-out", "<dir>/plain.pem".
    command.insert(command.end(), {"-out", (dir / c.name).string()});
    std::string problem;
    const std::optional<cli::ProgramRun> run = cli::RunProgram(command, problem);
    // Fatal, because without its key file a row has nothing to check and later rows may lack their
    // input. The run is tested before its output is read, as it is empty when there is no result.
    ASSERT_TRUE(run && run->exitCode == 0) << problem << (run ? run->output : "");
    EXPECT_EQ(cli::KeyIsEncrypted(ReadText(dir / c.name)), c.encrypted);
  }
  EXPECT_FALSE(cli::KeyIsEncrypted(""));
  // 0x30 opens a DER SEQUENCE and 0x85 announces five length bytes, but only two bytes follow. The
  // explicit size 4 keeps the final zero byte, at which a plain C string would end.
  EXPECT_FALSE(cli::KeyIsEncrypted(std::string("\x30\x85\x30\x00", 4)));  // a bad length form
  // 0x82 announces two length bytes and the data ends right there, so a parser must check the size
  // before reading them.
  EXPECT_FALSE(cli::KeyIsEncrypted(std::string("\x30\x82", 2)));          // cut short
  fs::remove_all(dir);
}

TEST(IsTimestampUrl, TakesHttpUrlsOnly) {
  for (const char* good :
       {"http://127.0.0.1:8080/tsa", "https://timestamp.example.com", "http://ts.example/?a=b&c"}) {
    EXPECT_TRUE(cli::IsTimestampUrl(good)) << good;
  }
  for (const char* bad :
       {"", "-p", "http://", "https:///path", "ftp://ts.example", "http://ts.example/a b",
        "http://ts.example\n-verbose", "timestamp.example.com"}) {
    EXPECT_FALSE(cli::IsTimestampUrl(bad)) << bad;
  }
}

TEST(MakeSigner, ChecksWhichOptionsGoTogether) {
  using Options = cli::SigningOptions;
  // Options are filled by position: certificate, key, pkcs12, passwordFile, timestampUrl, with {}
  // for unset. All five share one type, so reordering the struct would still compile but shift
  // every row.
  const struct {
    const char* name;
    Options options;
    // False with an empty problem means no signing was asked for; false with a text means a usage
    // error.
    bool signs;
    const char* problem;  // "" when none
  } cases[] = {
      {"no signing", {}, false, ""},
      {"certificate and key", {"c.pem", "k.pem", {}, {}, {}}, true, ""},
      {"PKCS#12 with password and time stamp",
       {{}, {}, "s.p12", "pw.txt", "http://127.0.0.1/tsa"},
       true,
       ""},
      {"certificate alone",
       {"c.pem", {}, {}, {}, {}},
       false,
       "signing needs both --sign-cert and --sign-key"},
      {"key alone",
       {{}, "k.pem", {}, {}, {}},
       false,
       "signing needs both --sign-cert and --sign-key"},
      {"PKCS#12 and a key",
       {{}, "k.pem", "s.p12", {}, {}},
       false,
       "give either --sign-pkcs12 or --sign-cert with --sign-key, not both"},
      {"password file alone",
       {{}, {}, {}, "pw.txt", {}},
       false,
       "--sign-password-file needs a signer: --sign-pkcs12 FILE, or --sign-cert CERT with "
       "--sign-key KEY"},
      {"time stamp alone",
       {{}, {}, {}, {}, "http://127.0.0.1/tsa"},
       false,
       "--sign-timestamp needs a signer: --sign-pkcs12 FILE, or --sign-cert CERT with "
       "--sign-key KEY"},
      {"time stamp not a URL",
       {{}, {}, "s.p12", {}, "-verbose"},
       false,
       "--sign-timestamp needs the http:// or https:// URL of an RFC 3161 time-stamp server, "
       "not '-verbose'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, so a text from one case cannot show up in the next.
    std::string problem;
    const std::optional<cli::Signer> signer = cli::MakeSigner(c.options, problem);
    EXPECT_EQ(signer.has_value(), c.signs);
    EXPECT_EQ(problem, c.problem);
  }
  std::string problem;
  const std::optional<cli::Signer> pkcs12 =
      cli::MakeSigner({{}, {}, "s.p12", "pw.txt", "http://127.0.0.1/tsa"}, problem);
  ASSERT_TRUE(pkcs12);
  const std::vector<cli::SignerInput> inputs = cli::SignerInputs(*pkcs12);
  // Fatal, since the lines below index both entries. The time stamp is set too but adds no entry,
  // being a URL and not a file to protect from overwriting.
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].path, "s.p12");
  EXPECT_EQ(inputs[0].role, "the PKCS#12 file");
  EXPECT_EQ(inputs[1].path, "pw.txt");
  EXPECT_EQ(inputs[1].role, "the password file");
  EXPECT_EQ(cli::SignerName(*pkcs12), "s.p12");
  EXPECT_EQ(pkcs12->timestampUrl, "http://127.0.0.1/tsa");
}

}  // namespace
}  // namespace tilv2
