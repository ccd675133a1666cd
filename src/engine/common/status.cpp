// Names and descriptions of the engine's status values.
#include "engine/common/status.h"

namespace tilv2 {
namespace {

// Turns a status value into its identifier or into a sentence for people. Both public functions
// look the value up through Find in one constant table and fall back to a fixed text when no row
// matches, so they return usable text for any value. The views they return point at string
// literals and stay valid for the whole run.
struct StatusText {
  Status status;
  std::string_view name;
  std::string_view description;
};

// Rows are matched by their status field, not by position, so their order is free. A status
// without a row still compiles and simply gets the fallback texts, so a new enumerator needs its
// row added here by hand.
constexpr StatusText kStatusTexts[] = {
    {Status::kOk, "kOk", "success"},
    {Status::kIoError, "kIoError", "a file operation failed"},
    {Status::kNotFound, "kNotFound", "a file or directory is missing"},
    {Status::kAlreadyExists, "kAlreadyExists", "a file or directory already exists"},
    {Status::kNoSpace, "kNoSpace", "not enough free disk space"},
    {Status::kLocked, "kLocked",
     "the install directory is being patched by another run, or a file in it is in use"},
    {Status::kBadPatch, "kBadPatch", "the patch data is malformed"},
    {Status::kChecksumMismatch, "kChecksumMismatch", "the patch data is corrupt"},
    {Status::kUnsupported, "kUnsupported", "the patch needs a feature this engine lacks"},
    {Status::kBadPath, "kBadPath",
     "a path in the patch is not allowed, or passes through a link"},
    {Status::kOldContentMismatch, "kOldContentMismatch",
     "an installed file is not the one the patch expects"},
    {Status::kNewContentMismatch, "kNewContentMismatch",
     "a patched file does not have the expected content"},
    {Status::kStopped, "kStopped", "stopped on request; nothing was changed"},
    {Status::kUnexpectedFile, "kUnexpectedFile", "a file to be added is already there"},
    {Status::kRecoveryFailed, "kRecoveryFailed", "an interrupted update could not be recovered"},
    {Status::kBadCommandLine, "kBadCommandLine", "the command line is malformed"},
    {Status::kBadTrailer, "kBadTrailer", "the file carries no valid patch data"},
    {Status::kOutOfMemory, "kOutOfMemory", "out of memory"},
    {Status::kInternal, "kInternal", "internal error"},
    {Status::kBadArgument, "kBadArgument", "invalid argument"},
    {Status::kRollbackFailed, "kRollbackFailed",
     "the update failed and could not be undone; the next run will recover it"},
    {Status::kNotDurable, "kNotDurable",
     "a change was made but could not be written through to the disk"},
};

// Scans from the top and returns the first match, so a second row for the same status would never
// be reached. kNotFound, for example, is found at the third comparison.
const StatusText* Find(Status status) {
  for (const StatusText& text : kStatusTexts) {
    if (text.status == status) return &text;
  }
  // Reached for a value with no row, such as an integer cast to Status; callers must test for null
  // before reading a field.
  return nullptr;
}

}  // namespace

std::string_view StatusName(Status status) {
  const StatusText* text = Find(status);
  return text ? text->name : "kUnknownStatus";
}

std::string_view StatusDescription(Status status) {
  const StatusText* text = Find(status);
  return text ? text->description : "unknown status";
}

}  // namespace tilv2
