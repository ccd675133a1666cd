// Signing through osslsigncode. The password never goes on the signer's command line, where
// other users could read it (ps, /proc): a password file given by the user is passed by name,
// one typed at the terminal goes through a private temporary file (mode 0600) that is removed
// once the signing is done. The signer runs without a terminal (RunProgram), so it cannot ask
// for anything itself.
#include "signing.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "native_files.h"
#include "run_program.h"

namespace tilv2::cli {
namespace {

namespace fs = std::filesystem;

// The first bytes of a key file, enough for its PEM header or its DER structure.
std::string KeyFileStart(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string start(64 * 1024, '\0');
  in.read(start.data(), static_cast<std::streamsize>(start.size()));
  start.resize(static_cast<std::size_t>(in.gcount()));
  return start;
}

// The password file's content is checked only for being readable and within bounds: the
// signer reads the file itself. An empty file stands for "no password" (the signer refuses an
// empty password file, but a PKCS#12 file may be unprotected). An error text or "".
std::string ReadPasswordFile(const fs::path& path, bool& empty) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read the password file " + PathText(path);
  std::string content(kMaxPasswordBytes + 3, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  const auto got = static_cast<std::size_t>(in.gcount());
  const Secret held(content.substr(0, got));
  std::fill(content.begin(), content.end(), '\0');
  if (in.bad()) return "cannot read the password file " + PathText(path);
  std::string_view text = held.text();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.size() > kMaxPasswordBytes) {
    return "the password in " + PathText(path) + " is longer than " +
           std::to_string(kMaxPasswordBytes) + " bytes";
  }
  empty = text.empty();
  return {};
}

}  // namespace

std::optional<Signer> MakeSigner(const SigningOptions& options, std::string& problem) {
  const bool pair = options.certificate || options.key;
  if (options.pkcs12 && pair) {
    problem = "give either --sign-pkcs12 or --sign-cert with --sign-key, not both";
    return std::nullopt;
  }
  if (pair && !(options.certificate && options.key)) {
    problem = "signing needs both --sign-cert and --sign-key";
    return std::nullopt;
  }
  if (!options.pkcs12 && !pair) {
    if (options.passwordFile || options.timestampUrl) {
      problem = std::string(options.passwordFile ? "--sign-password-file" : "--sign-timestamp") +
                " needs a signer: --sign-pkcs12 FILE, or --sign-cert CERT with --sign-key KEY";
    }
    return std::nullopt;
  }
  if (options.timestampUrl && !IsTimestampUrl(*options.timestampUrl)) {
    problem =
        "--sign-timestamp needs the http:// or https:// URL of an RFC 3161 time-stamp "
        "server, not '" +
        *options.timestampUrl + "'";
    return std::nullopt;
  }
  Signer signer;
  if (options.pkcs12) {
    signer.pkcs12 = NativePath(*options.pkcs12);
  } else {
    signer.certificate = NativePath(*options.certificate);
    signer.key = NativePath(*options.key);
  }
  if (options.passwordFile) signer.passwordFile = NativePath(*options.passwordFile);
  if (options.timestampUrl) signer.timestampUrl = *options.timestampUrl;
  return signer;
}

std::vector<SignerInput> SignerInputs(const Signer& signer) {
  std::vector<SignerInput> inputs;
  for (const SignerInput& input :
       {SignerInput{signer.certificate, "the certificate"}, SignerInput{signer.key, "the key"},
        SignerInput{signer.pkcs12, "the PKCS#12 file"}}) {
    if (!input.path.empty()) inputs.push_back(input);
  }
  if (signer.passwordFile) inputs.push_back({*signer.passwordFile, "the password file"});
  return inputs;
}

std::string SignerName(const Signer& signer) {
  return PathText(signer.pkcs12.empty() ? signer.certificate : signer.pkcs12);
}

bool KeyIsEncrypted(std::string_view key) {
  if (key.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
      key.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) {
    return true;
  }
  // DER: EncryptedPrivateKeyInfo is SEQUENCE { AlgorithmIdentifier (a SEQUENCE), OCTET
  // STRING }; the plain forms (PKCS#8, PKCS#1, SEC1) begin their SEQUENCE with an INTEGER.
  if (key.size() < 4 || static_cast<unsigned char>(key[0]) != 0x30) return false;
  const auto first = static_cast<unsigned char>(key[1]);
  std::size_t contentAt = 2;
  if (first & 0x80) {
    const std::size_t lengthBytes = first & 0x7F;
    if (lengthBytes == 0 || lengthBytes > 4) return false;
    contentAt += lengthBytes;
  }
  return contentAt < key.size() && static_cast<unsigned char>(key[contentAt]) == 0x30;
}

bool IsTimestampUrl(std::string_view url) {
  std::string_view rest;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (url.substr(0, scheme.size()) == scheme) rest = url.substr(scheme.size());
  }
  if (rest.empty() || rest.front() == '/') return false;
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string ObtainSignerPassword(const Signer& signer, SignerPassword& password) {
  const bool pkcs12 = !signer.pkcs12.empty();
  // A PKCS#12 file is always sealed with a password (an empty one when unprotected); a key
  // only when it is encrypted. An unreadable key is left to the signer to report.
  const bool needsPassword = pkcs12 || KeyIsEncrypted(KeyFileStart(signer.key));
  const std::string what =
      pkcs12 ? "the PKCS#12 file " + PathText(signer.pkcs12) : "the key " + PathText(signer.key);
  if (signer.passwordFile) {
    bool empty = false;
    if (std::string error = ReadPasswordFile(*signer.passwordFile, empty); !error.empty()) {
      return error;
    }
    if (empty && needsPassword && !pkcs12) {
      return "the password file " + PathText(*signer.passwordFile) + " is empty, and " + what +
             " is encrypted";
    }
    if (!empty) password.file = *signer.passwordFile;
    return {};
  }
  if (!needsPassword) return {};
  std::string problem;
  const std::optional<Secret> typed = AskPasswordOnTerminal("Password for " + what + ": ", problem);
  if (!typed) {
    return what + " needs its password, and it is not asked: " + problem +
           ". Give it with --sign-password-file FILE" +
           (pkcs12 ? " (an empty file for a PKCS#12 file without a password)." : ".");
  }
  if (typed->text().empty()) return {};
  if (!password.typed.Create(*typed, problem)) return problem;
  password.file = password.typed.path();
  return {};
}

namespace {

// The first line of `text` that is not an entry of OpenSSL's error queue ("HEX:error:..."),
// with its line break; "" when there is none.
std::string FirstOwnLine(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    const std::size_t colon = line.find(':');
    const bool queued = colon != std::string_view::npos && colon > 0 &&
                        line.substr(0, colon).find_first_not_of("0123456789ABCDEFabcdef") ==
                            std::string_view::npos &&
                        line.substr(colon).starts_with(":error:");
    if (!queued && !line.empty()) return std::string(line) + "\n";
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return {};
}

}  // namespace

std::string SignWithOsslsigncode(const Signer& signer, const SignerPassword& password,
                                 const fs::path& input, const fs::path& output) {
  const bool pkcs12 = !signer.pkcs12.empty();
  std::vector<std::string> command = {"osslsigncode", "sign"};
  if (pkcs12) {
    command.insert(command.end(), {"-pkcs12", PathText(signer.pkcs12)});
  } else {
    command.insert(command.end(),
                   {"-certs", PathText(signer.certificate), "-key", PathText(signer.key)});
  }
  command.insert(command.end(), {"-h", "sha256"});
  if (password.file) command.insert(command.end(), {"-readpass", PathText(*password.file)});
  if (!signer.timestampUrl.empty()) command.insert(command.end(), {"-ts", signer.timestampUrl});
  command.insert(command.end(), {"-in", PathText(input), "-out", PathText(output)});

  std::string problem;
  const std::optional<ProgramRun> run = RunProgram(command, problem);
  if (!run) return "cannot sign: " + problem + " (osslsigncode signs; Debian package osslsigncode)";
  if (run->exitCode != 0) {
    const std::string with = pkcs12 ? PathText(signer.pkcs12)
                                    : PathText(signer.certificate) + " and " + PathText(signer.key);
    const std::string stamp =
        signer.timestampUrl.empty() ? "" : ", time stamp from " + signer.timestampUrl;
    // OpenSSL falls back to its own prompt when a password does not fit; with no terminal it
    // asked nobody, so its prompt lines are left out, and a wrong password is said first.
    std::string details;
    std::string_view rest = run->output;
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      const std::string_view line = rest.substr(0, end);
      if (line != "Enter PEM pass phrase:") details.append(line).append("\n");
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    std::string reason;
    // The signer's own words, or OpenSSL's reasons beneath them.
    const bool wrongPassword = details.find("(Wrong password?)") != std::string::npos ||
                               details.find("mac verify failure") != std::string::npos ||
                               details.find("bad decrypt") != std::string::npos;
    if (wrongPassword) {
      const std::string what = pkcs12 ? "the PKCS#12 file " + PathText(signer.pkcs12)
                                      : "the key " + PathText(signer.key);
      reason = password.file ? ": the password does not open " + what
                             : ": " + what + " needs a password (--sign-password-file FILE)";
      // That says it all: of the rest only the signer's first line of its own is kept, not
      // the two dozen lines of OpenSSL's error queue ("40B0...:error:...") beneath it.
      details = FirstOwnLine(details);
    }
    while (!details.empty() && details.back() == '\n') details.pop_back();  // one is added
    return "osslsigncode could not sign with " + with + stamp + " (exit " +
           std::to_string(run->exitCode) + ")" + reason + ":\n" + details;
  }
  return {};
}

}  // namespace tilv2::cli
