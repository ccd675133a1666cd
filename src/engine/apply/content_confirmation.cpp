// Proving presumed installed contents by their hashes, beside the staging.
#include "engine/apply/content_confirmation.h"

#include <algorithm>

#include "engine/apply/content_hash.h"
#include "engine/rebuild/background_decoder.h"

namespace tilv2 {
namespace {

constexpr size_t kConfirmChunk = 256 * 1024;

}  // namespace

ContentConfirmation::~ContentConfirmation() {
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
    if (file.ok()) presumed.file = std::move(*file);
  }
  if (!files_.empty() && ownThread && DecodingAheadHelps()) {
    thread_ = std::thread([this] {
      HashAll([this](uint64_t bytes) {
        {
          MonitorLock lock(monitor_);
          hashed_ += bytes;
        }
        monitor_.WakeAll();
        return !stop_;
      });
      {
        MonitorLock lock(monitor_);
        threadDone_ = true;
      }
      monitor_.WakeAll();
    });
  }
}

bool ContentConfirmation::Confirmed() { return Wait({}) == Status::kOk; }

Status ContentConfirmation::Wait(const WorkHook& onWork) {
  if (!started_) return files_.empty() ? Status::kOk : Status::kOldContentMismatch;
  if (!finished_) {
    if (thread_.joinable()) {
      for (bool done = false; !done;) {
        uint64_t hashed = 0;
        {
          MonitorLock lock(monitor_);
          while (!threadDone_ && hashed_ == 0) monitor_.Wait();
          hashed = hashed_;
          hashed_ = 0;
          done = threadDone_;
        }
        if (hashed > 0 && onWork && !onWork(hashed)) {
          stop_ = true;
          stopped_ = true;
          break;
        }
      }
      thread_.join();
    } else {
      HashAll(onWork);
    }
    Finished();
  }
  if (stopped_) return Status::kStopped;
  return proved_ ? Status::kOk : Status::kOldContentMismatch;
}

// Closed before the commit renames them: Windows renames no file that is open without delete
// sharing.
void ContentConfirmation::Finished() {
  finished_ = true;
  for (Presumed& presumed : files_) presumed.file.reset();
}

void ContentConfirmation::HashAll(const WorkHook& onChunk) {
  Bytes buffer(kConfirmChunk);
  for (const Presumed& presumed : files_) {
    Result<ContentDigest> hash = presumed.file && presumed.file->Size() == presumed.content.size
                                     ? HashOpenFile(*presumed.file, buffer, onChunk)
                                     : Result<ContentDigest>(Status::kOldContentMismatch);
    if (!hash.ok() && hash.status() == Status::kStopped && !stop_) {
      stopped_ = true;  // asked to on this thread
      return;
    }
    if (!hash.ok() || !presumed.content.Matches(presumed.content.size, *hash)) {
      proved_ = false;
      unproved_ = presumed.path;
      return;
    }
  }
}

}  // namespace tilv2
