// Installed contents an apply takes from a file's size, proved by hashing while the run
// stages its new files.
//
// Where only one content the patch knows at a path has the installed file's size, a run may
// plan as if the file held it and hash the file meanwhile: the hash of an old build's file
// then overlaps the rebuilding instead of coming before it. Nothing is changed before the
// hashes are in: a file that turns out to hold other content makes the run plan again, this
// time from the hashes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/file_system.h"
#include "engine/common/monitor.h"
#include "engine/format/patch_format.h"
#include "engine/format/stream_reader.h"

namespace tilv2 {

// The most presumed files open at once: the files the hashing works on and the next ones,
// opened ahead of it so that it never waits for an open while the caller is busy.
inline constexpr size_t kConfirmFilesOpenAtOnce = 16;

class ContentConfirmation {
 public:
  ContentConfirmation() = default;
  // Stops the hashing wherever it is.
  ~ContentConfirmation();
  ContentConfirmation(const ContentConfirmation&) = delete;
  ContentConfirmation& operator=(const ContentConfirmation&) = delete;

  // The file at `path` is taken to hold `content` (added before Start).
  void Presume(std::string path, const ContentId& content);
  bool Empty() const { return files_.empty(); }

  // Hashes the files on a thread, when `ownThread` and the machine has more than one
  // processor; otherwise Confirmed hashes them. A file that cannot be opened fails the proof.
  // The files are opened and closed on the calling thread only, here, in TopUp and in Wait, at
  // most kConfirmFilesOpenAtOnce at a time: `fs` must outlive the confirmation's wait.
  void Start(FileSystem& fs, bool ownThread = true);
  // On the calling thread while the hashing runs on its own: closes the files it is done with
  // and opens the next ones, so that it goes on without waiting for Wait. Cheap when there is
  // nothing to do; nothing once the hashing is over.
  void TopUp();

  // Waits for the hashes: whether every file held the content presumed. Read errors count as
  // "not proved": the run then plans from the hashes and meets the error there.
  bool Confirmed();
  // Confirmed, telling `onWork` (on this thread) of the bytes hashed as they are: kOk when every
  // file held its content, kOldContentMismatch when one did not (or could not be read), kStopped
  // when `onWork` said to stop (the hashing stops; nothing is proved).
  Status Wait(const WorkHook& onWork);

  // The first file not proved, once Confirmed said false.
  const std::string& UnprovedPath() const { return unproved_; }

 private:
  struct Presumed {
    std::string path;
    ContentId content;
    std::unique_ptr<ReadFile> file;
  };
  // Hashes every file in turn, telling `onChunk` of each chunk (its false stops the hashing);
  // sets proved_ and unproved_, or stopped_. On the thread it waits for each file to be opened
  // (TopUp); on the calling thread it opens them itself.
  void HashAll(const WorkHook& onChunk, bool onThread);
  // Ends the thread: its hashing stops wherever it is.
  void StopThread();
  void Finished();

  std::vector<Presumed> files_;
  FileSystem* fs_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool started_ = false, finished_ = false, proved_ = true, stopped_ = false;
  size_t closed_ = 0;    // files_[0, closed_) are closed again (calling thread only)
  Monitor monitor_;      // guards the five below, between the thread and the calling thread
  uint64_t hashed_ = 0;  // bytes the thread hashed that Wait has not passed on
  bool threadDone_ = false;
  size_t opened_ = 0;    // files_[0, opened_) were opened (their `file` set, or null)
  size_t next_ = 0;      // files_[0, next_) are hashed: the hashing is done with them
  size_t toppedAt_ = 0;  // next_ when the calling thread last opened files
  std::string unproved_;
};

}  // namespace tilv2
