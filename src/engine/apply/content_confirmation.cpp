// Proving presumed installed contents by their hashes, beside the staging.
#include "engine/apply/content_confirmation.h"

#include <algorithm>

#include "engine/apply/content_hash.h"
#include "engine/common/thread_cost.h"

namespace tilv2 {
namespace {

constexpr size_t kConfirmChunk = 256 * 1024;

}  // namespace

ContentConfirmation::~ContentConfirmation() { StopThread(); }

void ContentConfirmation::StopThread() {
  {
    MonitorLock lock(monitor_);
    stop_ = true;
  }
  monitor_.WakeAll();  // a thread waiting for its next file sees the stop
  if (thread_.joinable()) thread_.join();
}

void ContentConfirmation::Presume(std::string path, const ContentId& content) {
  files_.push_back({std::move(path), content, nullptr});
}

void ContentConfirmation::Start(FileSystem& fs, bool ownThread) {
  if (started_) return;
  started_ = true;
  fs_ = &fs;
  TopUp();
  if (!files_.empty() && ownThread && ThreadsRunAlongside()) {
    thread_ = std::thread([this] {
      HashAll(
          [this](uint64_t bytes) {
            {
              MonitorLock lock(monitor_);
              hashed_ += bytes;
            }
            monitor_.WakeAll();
            return !stop_;
          },
          true);
      {
        MonitorLock lock(monitor_);
        threadDone_ = true;
      }
      monitor_.WakeAll();
    });
  }
}

void ContentConfirmation::TopUp() {
  if (!started_ || finished_) return;
  size_t done = 0, opened = 0;
  {
    MonitorLock lock(monitor_);
    done = next_;
    opened = opened_;
    toppedAt_ = next_;
  }
  // The hashing has left these for good: files below next_ are never read again.
  for (; closed_ < done; ++closed_) files_[closed_].file.reset();
  const size_t until = std::min(files_.size(), done + kConfirmFilesOpenAtOnce);
  if (opened >= until) return;
  // Files at opened_ and above are the calling thread's until opened_ passes them.
  for (size_t i = opened; i < until; ++i) {
    Result<std::unique_ptr<ReadFile>> file = fs_->OpenRead(files_[i].path);
    if (file.ok()) files_[i].file = std::move(*file);
  }
  {
    MonitorLock lock(monitor_);
    opened_ = until;
  }
  monitor_.WakeAll();
}

bool ContentConfirmation::Confirmed() { return Wait({}) == Status::kOk; }

Status ContentConfirmation::Wait(const WorkHook& onWork) {
  if (!started_) return files_.empty() ? Status::kOk : Status::kOldContentMismatch;
  if (!finished_) {
    if (thread_.joinable()) {
      for (bool done = false; !done;) {
        uint64_t hashed = 0;
        bool moved = false;
        {
          MonitorLock lock(monitor_);
          while (!threadDone_ && hashed_ == 0 && next_ == toppedAt_) monitor_.Wait();
          hashed = hashed_;
          hashed_ = 0;
          done = threadDone_;
          moved = next_ != toppedAt_;
        }
        if (hashed > 0 && onWork && !onWork(hashed)) {
          stopped_ = true;
          break;
        }
        if (moved) TopUp();
      }
      StopThread();
    } else {
      HashAll(onWork, false);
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

void ContentConfirmation::HashAll(const WorkHook& onChunk, bool onThread) {
  Bytes buffer(kConfirmChunk);
  for (size_t i = 0; i < files_.size(); ++i) {
    if (onThread) {
      MonitorLock lock(monitor_);
      while (opened_ <= i && !stop_) monitor_.Wait();
      if (stop_) return;  // stopped from outside: nothing is proved, Wait says so
    } else {
      next_ = i;
      TopUp();
    }
    const Presumed& presumed = files_[i];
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
    if (onThread) {
      {
        MonitorLock lock(monitor_);
        next_ = i + 1;
      }
      monitor_.WakeAll();
    }
  }
}

}  // namespace tilv2
