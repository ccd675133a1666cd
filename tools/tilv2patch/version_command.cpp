// tilv2patch version (and --version): the tool's version, the patch format it writes and reads,
// and the versions of the libraries it runs with, as those libraries report them.
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include "cli.h"
#include "engine/format/patch_format.h"

#ifndef _WIN32
#include <openssl/crypto.h>
#endif

#ifndef TILV2_TOOL_VERSION
#error "the build gives the tool's version"
#endif

namespace tilv2::cli {

int RunVersion(Arguments args, std::ostream& out, std::ostream& err) {
  if (const int refused = RefuseOptions("version", args, err); refused != kExitOk) return refused;
  if (!args.empty()) return UsageError("version", err);
  out << "tilv2patch " << TILV2_TOOL_VERSION << "\n"
      << "patch format " << kPatchFormatVersion << "\n"
      << "zstd " << ZSTD_versionString() << "\n"
      << "liblzma " << lzma_version_string() << "\n"
      << "zlib " << zlibVersion() << "\n";
#ifndef _WIN32
  out << "libcrypto " << OpenSSL_version(OPENSSL_VERSION) << " (SHA-256)\n";
#endif
  return kExitOk;
}

}  // namespace tilv2::cli
