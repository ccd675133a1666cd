// Extracting the game data member from a zip archive (minizip, as the updater does), with the
// updater's file replacement done by rename. The input is the archive.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "disc/archive_extract.h"
#include "disc/file_copy.h"
#include "fuzz_support.h"

// The updater's replacing copy, natively.
bool ReplaceFile(const char* source, const char* destination) {
  return std::rename(source, destination) == 0;
}

namespace {

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string directory = [] {
    char name[] = "/tmp/tilv2-fuzz-zip-XXXXXX";
    if (!mkdtemp(name)) tilv2::fuzz::Broken("no temporary directory");
    return std::string(name) + "/";
  }();
  const std::string archive = directory + "disc.zip", target = directory + "objects.package";
  std::FILE* file = std::fopen(archive.c_str(), "wb");
  if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
    tilv2::fuzz::Broken("cannot write the archive");
  }
  const bool extracted =
      ExtractArchiveMember(archive.c_str(), "TLData\\Res\\Objects\\objects.package",
                           directory.c_str(), "objects.package");
  if (extracted != Exists(target)) tilv2::fuzz::Broken("result and final file disagree");
  if (Exists(directory + "tilv2update.tmp")) tilv2::fuzz::Broken("the temporary stayed");
  std::remove(target.c_str());
  return 0;
}
