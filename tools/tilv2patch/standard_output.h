// "-o -": the output goes to standard output. It is first written whole into a private
// temporary directory, so that it can be verified (and signed) as a file would be, and only
// then copied out; nothing but the output is written to standard output.
#pragma once

#include <ostream>
#include <string>

namespace tilv2::cli {

inline constexpr std::string_view kStandardOutputName = "-";

// A directory of its own in the system's temporary directory (TMPDIR, or TEMP on Windows),
// removed with all it holds when this goes away.
class TemporaryDirectory {
 public:
  TemporaryDirectory() = default;
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory();
  // Where it is made: the system's temporary directory (UTF-8), or "" when there is none.
  static std::string Base();
  // Creates it; false with the reason in `problem` when that fails.
  bool Create(std::string& problem);
  // A name inside it (UTF-8).
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// Copies the file to `out` (standard output in binary mode on Windows); false with the reason
// in `problem` when the file cannot be read or `out` refuses the bytes (a closed pipe).
bool CopyFileToStream(const std::string& path, std::ostream& out, std::string& problem);

}  // namespace tilv2::cli
