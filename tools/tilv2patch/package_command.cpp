// tilv2patch package UPDATER PATCH_DATA -o OUTPUT [signing options]: the linked updater + the
// patch data → the shipped updater file, signed when asked (signing.h).
#include "package_command.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/apply/patch_apply.h"
#include "engine/common/crc32.h"
#include "engine/format/trailer.h"
#include "native_files.h"
#include "out_of_memory.h"
#include "output_guard.h"
#include "pe_image.h"
#include "progress_line.h"
#include "signing.h"
#include "standard_output.h"
#include "stop_request.h"
#include "tool_messages.h"

namespace tilv2 {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyChunkBytes = 1 << 20;

struct PackagePaths {
  fs::path updater, data, output;
  bool force = false;           // --force: an existing OUTPUT is replaced
  bool standardOutput = false;  // -o -: OUTPUT is a file in a temporary directory, then copied
  fs::path temporary;           // OUTPUT.partial: written first, renamed over OUTPUT when complete
  std::optional<cli::Signer> signing;
  fs::path signedTemporary;  // OUTPUT.signed.partial: the signer's output
};

// ": Permission denied (errno 13)": what the C library said about the call that just failed, or
// "" when it said nothing.
std::string ErrnoSuffix() {
  const int error = errno;
  if (error == 0) return {};
  return std::string(": ") + std::strerror(error) + " (errno " + std::to_string(error) + ")";
}

// The file's bytes; nothing on failure, with errno set by the call that failed.
std::optional<std::vector<std::uint8_t>> ReadWholeFile(const fs::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

int Fail(std::ostream& err, const std::string& message, int code = cli::kExitFailed) {
  err << "tilv2patch package: " << message << "\n";
  return code;
}

// An error text when the updater cannot carry patch data, or "".
std::string CheckUpdater(const std::vector<std::uint8_t>& updater, const fs::path& path) {
  const ImageLayoutResult read = ReadImageLayout(updater);
  if (!read.layout) return PathText(path) + " is not a Windows executable: " + read.error;
  const ImageLayout& layout = *read.layout;
  // A shipped updater given again: its patch data would be followed by a second one.
  MemoryReadFile file(updater);
  if (HasTrailerMagic(file)) {
    Result<uint64_t> trailerEnd = TrailerEnd(file);
    const bool signedAfter = trailerEnd.ok() && *trailerEnd < updater.size();
    return PathText(path) + " is a packaged updater already: it carries patch data and its " +
           "trailer" + (signedAfter ? ", and is signed" : "") +
           ". Give the updater as linked (build/win32/updater.exe).";
  }
  // A signature covers the file as it is; the patch data appended after it would break it.
  if (layout.certificateSize != 0) {
    return PathText(path) +
           " is signed: the patch data appended after its signature would break it. Give the "
           "updater as linked, and sign the packaged file with --sign-cert and --sign-key.";
  }
  if (updater.size() > layout.imageEnd) {
    return PathText(path) + " is " + std::to_string(updater.size()) +
           " bytes, but its image ends at byte " + std::to_string(layout.imageEnd) +
           ": something follows its last section (a COFF symbol table, or patch data appended "
           "before). Package the updater as linked with -s, so that the patch data follows the "
           "image directly.";
  }
  if (!layout.libraryOffset) {
    return PathText(path) +
           " carries no patch library resource (type 20530, name 19274, language 1033); build "
           "it together with the patch library.";
  }
  if (!IsWellFormedLibraryResource(updater, layout)) {
    return PathText(path) +
           " carries a malformed patch library resource: it must be a length word and then "
           "exactly that many bytes of a DLL.";
  }
  if (updater.size() > std::numeric_limits<std::uint32_t>::max()) {
    return "the updater is larger than the trailer's 32-bit offset can describe";
  }
  return {};
}

// An error text when the library would refuse the patch data, or "": the data is read with
// the checks the library makes before it looks at the install directory.
std::string CheckPatchData(const fs::path& path) {
  auto failures = std::make_shared<IoFailureLog>();
  Result<std::unique_ptr<ReadFile>> file = OpenNativeRead(PathText(path), failures);
  if (!file.ok()) {
    return "cannot open the patch data " + PathText(path) + ": " +
           cli::SystemReason(*failures, file.status());
  }
  const PatchDataCheck check = VerifyPatchData(**file);
  if (check.status == Status::kOk) return {};
  return PathText(path) + " is not patch data the library accepts: its " + check.part + " fails (" +
         std::string(StatusDescription(check.status)) + ", " +
         std::string(StatusName(check.status)) + "). Pass the file that 'tilv2patch build' wrote.";
}

// Writes the updater, the patch data and the trailer into `temporary`; an error text or "".
std::string WritePackage(const std::vector<std::uint8_t>& updater, const fs::path& dataPath,
                         const fs::path& temporary, TrailerInfo& trailer) {
  errno = 0;
  std::ifstream data(dataPath, std::ios::binary);
  if (!data) return "cannot open the patch data " + PathText(dataPath) + ErrnoSuffix();
  // A partial file of an earlier run is removed first: no write goes through a link it is.
  std::error_code ignored;
  fs::remove(temporary, ignored);
  errno = 0;
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  if (!out) return "cannot create " + PathText(temporary) + ErrnoSuffix();
  out.write(reinterpret_cast<const char*>(updater.data()),
            static_cast<std::streamsize>(updater.size()));

  std::vector<char> chunk(kCopyChunkBytes);
  std::uint64_t length = 0;
  std::uint32_t crc = 0;
  while (data && !cli::StopRequested()) {
    data.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(data.gcount());
    if (got == 0) break;
    crc = Crc32(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), got), crc);
    length += got;
    if (length > std::numeric_limits<std::uint32_t>::max()) {
      return "the patch data is larger than 4 GiB - 1 bytes, which the trailer cannot describe";
    }
    out.write(chunk.data(), static_cast<std::streamsize>(got));
  }
  if (data.bad()) return "cannot read the patch data " + PathText(dataPath) + ErrnoSuffix();

  trailer = {static_cast<std::uint32_t>(length), crc, static_cast<std::uint32_t>(updater.size())};
  const Bytes trailerBytes = WriteTrailer(trailer);
  out.write(reinterpret_cast<const char*>(trailerBytes.data()),
            static_cast<std::streamsize>(trailerBytes.size()));
  out.close();
  if (!out) return "cannot write " + PathText(temporary);
  return {};
}

// Signs `temporary` with Authenticode through osslsigncode, then checks that the patch data
// is still found where it was written; an error text or "". The signer writes zero padding
// and the certificate table after the trailer and changes only the header's checksum and
// certificate table entry; the signature covers the patch data and the trailer.
std::string SignPackage(const PackagePaths& paths, const cli::SignerPassword& password,
                        const TrailerInfo& trailer) {
  std::error_code ignored;
  fs::remove(paths.signedTemporary, ignored);
  if (std::string error = cli::SignWithOsslsigncode(*paths.signing, password, paths.temporary,
                                                    paths.signedTemporary);
      !error.empty()) {
    return error;
  }
  Result<std::unique_ptr<ReadFile>> file = OpenNativeRead(PathText(paths.signedTemporary));
  if (!file.ok()) return "cannot open the signed file " + PathText(paths.signedTemporary);
  Result<TrailerInfo> found = FindPatchData(**file);
  if (!found.ok() || !(*found == trailer)) {
    return "the signed file no longer leads to its patch data: the signer laid it out in a way "
           "the library cannot read";
  }
  file->reset();
  std::error_code renamed;
  fs::rename(paths.signedTemporary, paths.temporary, renamed);
  if (renamed) return "cannot rename the signed file: " + renamed.message();
  return {};
}

// Gives the finished file the updater's permissions and its final name; an error text or "".
std::string MoveIntoPlace(const PackagePaths& paths) {
  std::error_code ignored;
  fs::permissions(paths.temporary, fs::status(paths.updater, ignored).permissions(), ignored);
  std::error_code renamed;
  fs::rename(paths.temporary, paths.output, renamed);
  if (renamed) {
    return "cannot move the finished file to " + PathText(paths.output) + ": " + renamed.message();
  }
  return {};
}

// Reads UPDATER PATCH_DATA -o OUTPUT [--sign-cert CERT --sign-key KEY | --sign-pkcs12 FILE]
// [--sign-password-file FILE] [--sign-timestamp URL] (options anywhere); false on a usage
// error.
bool ParsePackageArguments(cli::Arguments args, PackagePaths& paths, std::string& problem) {
  std::vector<std::string> inputs;
  std::optional<std::string> output;
  cli::SigningOptions signing;
  const struct {
    std::string_view name;
    std::optional<std::string>* value;
  } kOptions[] = {{"-o", &output},
                  {"--sign-cert", &signing.certificate},
                  {"--sign-key", &signing.key},
                  {"--sign-pkcs12", &signing.pkcs12},
                  {"--sign-password-file", &signing.passwordFile},
                  {"--sign-timestamp", &signing.timestampUrl}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--force") {
      paths.force = true;
      continue;
    }
    const auto option = std::find_if(std::begin(kOptions), std::end(kOptions),
                                     [&](const auto& known) { return known.name == args[i]; });
    if (option == std::end(kOptions)) {
      if (args[i].size() > 1 && args[i][0] == '-') {
        problem = "unknown option " + args[i];
        return false;
      }
      inputs.push_back(args[i]);
      continue;
    }
    if (i + 1 == args.size() || *option->value) {
      problem = std::string(option->name) + " needs one " +
                (option->value == &signing.timestampUrl ? "URL" : "path");
      return false;
    }
    *option->value = args[++i];
  }
  paths.signing = cli::MakeSigner(signing, problem);
  if (!problem.empty()) return false;
  if (inputs.size() != 2 || !output) return false;
  paths.updater = NativePath(inputs[0]);
  paths.data = NativePath(inputs[1]);
  paths.standardOutput = *output == cli::kStandardOutputName;
  paths.output = NativePath(*output);
  paths.temporary = paths.output;
  paths.temporary += ".partial";
  paths.signedTemporary = paths.output;
  paths.signedTemporary += ".signed.partial";
  return true;
}

// Places the output in `temporary` for -o -.
void UseTemporaryOutput(PackagePaths& paths, const cli::TemporaryDirectory& temporary) {
  paths.output = NativePath(temporary.File("package.exe"));
  paths.temporary = paths.output;
  paths.temporary += ".partial";
  paths.signedTemporary = paths.output;
  paths.signedTemporary += ".signed.partial";
}

// An error text when a file the command writes is one of its inputs, or OUTPUT is a
// directory or exists without --force; "" when all is well.
std::string CheckOutputIsNew(const PackagePaths& paths) {
  std::vector<cli::GuardedInput> inputs = {{PathText(paths.updater), "the updater"},
                                           {PathText(paths.data), "the patch data"}};
  if (paths.signing) {
    for (const cli::SignerInput& input : cli::SignerInputs(*paths.signing)) {
      inputs.push_back({PathText(input.path), std::string(input.role)});
    }
  }
  const std::string role = paths.standardOutput ? "the temporary file" : "the partial output";
  const std::vector<cli::WrittenFile> written = {
      {PathText(paths.output), paths.standardOutput ? role : "the output"},
      {PathText(paths.temporary), role},
      {PathText(paths.signedTemporary), role}};
  if (std::string refused = cli::CheckWrittenFiles(written, inputs); !refused.empty()) {
    return refused;
  }
  return paths.standardOutput ? "" : cli::CheckOutputIsFree(PathText(paths.output), paths.force);
}

}  // namespace

namespace cli {

int RunPackage(Arguments args, std::ostream& out, std::ostream& err) {
  PackagePaths paths;
  std::string problem;
  if (!ParsePackageArguments(args, paths, problem)) return UsageError("package", err, problem);
  TemporaryDirectory temporary;
  if (paths.standardOutput) {
    if (IsTerminal(out)) {
      return UsageError("package", err,
                        "-o - writes the shipped updater to standard output, which is a terminal "
                        "here; redirect it to a file or a pipe");
    }
    if (!temporary.Create(problem)) return Fail(err, "-o -: " + problem);
    UseTemporaryOutput(paths, temporary);
  }
  if (std::string error = CheckOutputIsNew(paths); !error.empty()) {
    return Fail(err, error, kExitUsage);
  }
  const cli::PartialOutputs partials({paths.temporary, paths.signedTemporary});
  const cli::Doing doing("packaging the updater");
  std::ostream& report = paths.standardOutput ? err : out;  // standard output carries the file

  const auto updater = ReadWholeFile(paths.updater);
  if (!updater) {
    return Fail(err, "cannot read the updater " + PathText(paths.updater) + ErrnoSuffix());
  }
  if (std::string error = CheckUpdater(*updater, paths.updater); !error.empty()) {
    return Fail(err, error);
  }
  if (std::string error = CheckPatchData(paths.data); !error.empty()) return Fail(err, error);
  // The password is had before anything is written: a refusal or a stop at the prompt leaves
  // nothing behind.
  cli::SignerPassword password;
  if (paths.signing) {
    if (std::string error = cli::ObtainSignerPassword(*paths.signing, password); !error.empty()) {
      return Fail(err, error);
    }
  }

  TrailerInfo trailer;
  std::string error = WritePackage(*updater, paths.data, paths.temporary, trailer);
  std::error_code ignored;
  const std::uint64_t unsignedSize = fs::file_size(paths.temporary, ignored);
  if (error.empty() && paths.signing && !StopRequested()) {
    error = SignPackage(paths, password, trailer);
  }
  const std::uint64_t finalSize = fs::file_size(paths.temporary, ignored);
  // The last moment a stop leaves everything as it was: past it, OUTPUT is complete.
  const bool stopped = StopRequested();
  if (error.empty() && !stopped) error = MoveIntoPlace(paths);
  if (!error.empty() || stopped) {
    fs::remove(paths.temporary, ignored);
    fs::remove(paths.signedTemporary, ignored);
    if (stopped) {
      err << StoppedMessage(
          "package", paths.standardOutput
                         ? std::string("nothing went to standard output")
                         : "nothing was written; " + PathText(paths.output) + " is as it was");
      return kExitFailed;
    }
    return Fail(err, error);
  }
  if (paths.standardOutput && !CopyFileToStream(PathText(paths.output), out, problem)) {
    return Fail(err, "cannot write the shipped updater to standard output: " + problem);
  }
  char crcText[9];
  std::snprintf(crcText, sizeof crcText, "%08x", trailer.dataCrc32);
  report << "packaged " << (paths.standardOutput ? "to standard output" : PathText(paths.output))
         << ": image " << updater->size() << " bytes, patch data " << trailer.dataLength
         << " bytes (CRC-32 " << crcText << ")\n";
  if (paths.signing) {
    report << "signed with " << cli::SignerName(*paths.signing) << " (Authenticode, SHA-256"
           << (paths.signing->timestampUrl.empty()
                   ? std::string()
                   : ", time-stamped by " + paths.signing->timestampUrl)
           << "): the signature adds " << finalSize - unsignedSize << " bytes after the trailer\n";
  }
  return kExitOk;
}

}  // namespace cli
}  // namespace tilv2
