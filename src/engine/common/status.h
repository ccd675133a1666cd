// The engine's status values: every failure is one of these, returned as a value.
//
// The numbers are pinned: they appear in logs, in the library's return value and in tests,
// so a value is never renumbered or reused. Add new values at the end.
#pragma once

#include <cstdint>
#include <string_view>

namespace tilv2 {

enum class Status : uint16_t {
  kOk = 0,
  kIoError = 1,              // a read, write, rename or delete failed
  kNotFound = 2,             // a file or directory that must exist does not
  kAlreadyExists = 3,        // a file or directory that must not exist does
  kNoSpace = 4,              // not enough free space for what will be staged
  kLocked = 5,               // the directory's lock, or a file in it, is held elsewhere
  kBadPatch = 6,             // the patch data breaks a rule of the format
  kChecksumMismatch = 7,     // a section of the patch data is corrupt
  kUnsupported = 8,          // a version, codec, transform or window the engine does not know
  kBadPath = 9,              // a path is malformed, or leaves the install directory (a link)
  kOldContentMismatch = 10,  // a file to patch or delete is neither the old nor the new build's
  kNewContentMismatch = 11,  // reconstructed content does not have the expected hash
  kStopped = 12,             // the caller asked to stop; everything was rolled back
  kUnexpectedFile = 13,      // a file to add is already there with other content
  kRecoveryFailed = 14,      // an interrupted run could not be finished or undone (or its
                             // journal is damaged: it is kept and nothing is touched)
  kBadCommandLine = 15,      // the command line is malformed
  kBadTrailer = 16,          // the updater file has no valid trailer
  kOutOfMemory = 17,         // an allocation failed
  kInternal = 18,            // a broken invariant inside the engine (a defect)
  kBadArgument = 19,         // a caller passed an invalid argument
  kRollbackFailed = 20,      // a failure, and undoing the changes failed too (journal kept)
  kNotDurable = 21,          // a change took place but could not be written through to disk
};

// The status's name, e.g. "kBadPatch"; "kUnknownStatus" for a number not listed above.
std::string_view StatusName(Status status);

// A one-line English description for messages.
std::string_view StatusDescription(Status status);

}  // namespace tilv2
