// The temporary directory and the copy to standard output of "-o -".
#include "standard_output.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <vector>

#include "native_files.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace tilv2::cli {

namespace fs = std::filesystem;

TemporaryDirectory::~TemporaryDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(NativePath(path_), ignored);
}

std::string TemporaryDirectory::Base() {
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  return error ? std::string() : PathText(base);
}

bool TemporaryDirectory::Create(std::string& problem) {
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error) {
    // The path refused, from the variable the library took it from (as it looks them up).
    std::string where;
#ifndef _WIN32
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
      if (const char* value = std::getenv(name)) {
        where = std::string(value) + " (from " + name + ")";
        break;
      }
    }
#endif
    problem = "no temporary directory: " + (where.empty() ? "" : where + ": ") + error.message();
    return false;
  }
  // create_directory fails on a name that exists: the directory is new and ours alone.
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path candidate = base / ("tilv2patch-" + std::to_string(random()));
    if (fs::create_directory(candidate, error) && !error) {
      fs::permissions(candidate, fs::perms::owner_all, error);
      path_ = PathText(candidate);
      return true;
    }
    if (error && error != std::errc::file_exists) break;
  }
  problem = "cannot create a directory in " + PathText(base) +
            (error ? ": " + error.message() : std::string());
  return false;
}

std::string TemporaryDirectory::File(const std::string& name) const {
  return PathText(NativePath(path_) / NativePath(name));
}

bool CopyFileToStream(const std::string& path, std::ostream& out, std::string& problem) {
  std::ifstream in(NativePath(path), std::ios::binary);
  if (!in) {
    problem = "cannot open " + path;
    return false;
  }
#ifdef _WIN32
  if (&out == &std::cout) {
    std::cout.flush();
    _setmode(_fileno(stdout), _O_BINARY);  // no "\r" before every "\n" byte
  }
#else
  // A reader that goes away makes the write fail rather than end the process, so the
  // temporary directory is still removed.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
#endif
  std::vector<char> chunk(1 << 20);
  while (in && out) {
    in.read(chunk.data(), std::streamsize(chunk.size()));
    if (in.gcount() > 0) out.write(chunk.data(), in.gcount());
  }
  out.flush();
#ifndef _WIN32
  std::signal(SIGPIPE, previous);
#endif
  if (in.bad()) {
    problem = "cannot read " + path;
    return false;
  }
  if (!out) {
    problem = "standard output refused the bytes (a closed pipe, or a full disk)";
    return false;
  }
  return true;
}

}  // namespace tilv2::cli
