// Shared pieces of the disc restore's Windows tests: a recording progress function, a scratch
// directory and small file helpers.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The progress function the tests hand to the copy and the extraction: it records each value.
void RecordProgress(int percent);
// Every value passed to RecordProgress since the last ClearProgress.
const std::vector<int>& RecordedProgress();
void ClearProgress();

// A fresh directory under the system's temporary directory, removed with its content at the end.
// Its path ends with a backslash.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

bool WriteBytes(const std::string& path, const std::string& bytes);
// The file's whole content, or nothing when it cannot be read.
std::optional<std::string> ReadBytes(const std::string& path);
bool FileExists(const std::string& path);
// Makes a file of size bytes that holds only zeros but for marker written at each offset, without
// writing the zeros (the file is sparse where the file system allows it).
bool MakeSparseFile(const std::string& path, std::uint64_t size,
                    const std::vector<std::uint64_t>& offsets, const std::string& marker);
// Success when the file holds exactly expected; the failure names sizes and the first difference
// rather than printing megabytes.
::testing::AssertionResult HoldsBytes(const std::string& path, const std::string& expected);
// True when both files exist and hold the same bytes, compared a chunk at a time.
bool SameContent(const std::string& left, const std::string& right);

// The Windows path of a file the test fixtures made (the TILV2_DISC_FIXTURES directory).
std::string FixturePath(const std::string& name);
