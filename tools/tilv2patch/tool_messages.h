// What the commands say about failures: the system's reason for a failed file operation, in
// text and as a JSON member, shared by every command.
#pragma once

#include <memory>
#include <string>

#include "engine/common/file_system.h"
#include "json_writer.h"

namespace tilv2::cli {

// {operation, path, target, code, codeKind, text}: the `reason` member of --json output.
// codeKind is "errno" for the POSIX tool, "win32" for the Windows one.
void WriteIoFailureJson(const IoFailure& failure, JsonWriter& json);

// The reason a failed call gave, from `failures`, for a message: ": create x: No space left on
// device (errno 28)", or "" when nothing of that status was recorded.
std::string ReasonSuffix(const IoFailureLog& failures, Status status);

// What the system said about the failure of that status ("No such file or directory (errno
// 2)"), or the status's description when nothing was recorded.
std::string SystemReason(const IoFailureLog& failures, Status status);

}  // namespace tilv2::cli
