// The shared failure messages of tool_messages.h.
#include "tool_messages.h"

namespace tilv2::cli {

// The members are the same for each failure: an empty target is written as null rather than left
// out, and code 0 gives the codeKind "none".
void WriteIoFailureJson(const IoFailure& failure, JsonWriter& json) {
  json.BeginObject().Key("operation").String(failure.operation).Key("path").String(failure.path);
  json.Key("target");
  if (failure.target.empty()) {
    json.Null();
  } else {
    json.String(failure.target);
  }
  json.Key("code").Number(uint64_t(failure.code));
#ifdef _WIN32
  json.Key("codeKind").String(failure.code ? "win32" : "none");
#else
  json.Key("codeKind").String(failure.code ? "errno" : "none");
#endif
  json.Key("text").String(failure.reason).EndObject();
}

// The suffix brings its own ": ", so a caller can append it unconditionally.
std::string ReasonSuffix(const IoFailureLog& failures, Status status) {
  const std::optional<IoFailure> cause = failures.CauseOf(status);
  return cause ? ": " + DescribeIoFailure(*cause) : std::string();
}

std::string SystemReason(const IoFailureLog& failures, Status status) {
  std::optional<IoFailure> cause = failures.CauseOf(status);
  if (!cause) return std::string(StatusDescription(status));
  // `cause` is a copy, so clearing these fields shortens this message and leaves the log's record
  // intact.
  cause->operation.clear();
  cause->path.clear();
  return DescribeIoFailure(*cause);
}

}  // namespace tilv2::cli
