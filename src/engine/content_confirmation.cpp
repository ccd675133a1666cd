// Proving presumed installed contents by their hashes, beside the staging.
#include "content_confirmation.h"

#include <algorithm>

#include "apply_content.h"
#include "background_io.h"

namespace tilv2 {
namespace {

// Presume collects files, Start opens them, and HashAll compares each with its presumed content,
// either on the thread or inside Confirmed. Confirmed joins or hashes once, closes the files and
// keeps the answer for later calls.
constexpr size_t kConfirmChunk = 256 * 1024;

}  // namespace

ContentConfirmation::~ContentConfirmation() {
  // Set before the join, so that a hash in progress ends at its next progress callback.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void ContentConfirmation::Presume(std::string path, const ContentId& content) {
  files_.push_back({std::move(path), content, nullptr});
}

void ContentConfirmation::Start(FileSystem& fs, bool ownThread) {
  if (started_) return;
  started_ = true;
  for (Presumed& presumed : files_) {
    Result<std::unique_ptr<ReadFile>> file = fs.OpenRead(presumed.path);
    // A failed open leaves `file` null, which HashAll counts as a mismatch.
    if (file.ok()) presumed.file = std::move(*file);
  }
  if (!files_.empty() && ownThread && DecodingAheadHelps()) {
    thread_ = std::thread([this] { HashAll(); });
  }
}

bool ContentConfirmation::Confirmed() {
  if (!started_) return files_.empty();
  if (!finished_) {
    if (thread_.joinable()) {
      // HashAll writes proved_ and unproved_ without a lock; the join makes them safe to read
      // here.
      thread_.join();
    } else {
      HashAll();
    }
    finished_ = true;
    // Closed before the commit renames them: Windows renames no file that is open without
    // delete sharing.
    for (Presumed& presumed : files_) presumed.file.reset();
  }
  return proved_;
}

void ContentConfirmation::HashAll() {
  Bytes buffer(kConfirmChunk);
  for (const Presumed& presumed : files_) {
    // A file of another size fails without being read.
    Result<Sha256Digest> hash =
        presumed.file && presumed.file->Size() == presumed.content.size
            ? HashOpenFile(*presumed.file, buffer, [this](uint64_t) { return !stop_; })
            : Result<Sha256Digest>(Status::kOldContentMismatch);
    if (!hash.ok() || !presumed.content.Matches(presumed.content.size, *hash)) {
      proved_ = false;
      unproved_ = presumed.path;
      return;
    }
  }
}

}  // namespace tilv2
