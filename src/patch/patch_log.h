// The patch's part of the run log: what the library reported, file by file.
#pragma once

#include <cstdint>

// The most files named one by one; later ones are counted, and the last one is named at the
// end, so that a patch of many thousand files still gives a short log.
inline constexpr int kPatchLogFileLines = 1000;

// Starts the account of one library call.
void StartPatchLog();

// Notes one notification as the callback receives it, before acting on it: a file (id 7, with
// the progress reached), a warning (4, 14) or the failure (13) with the library's text, a stop
// request, the library's two questions. Progress (5) is only remembered.
void LogPatchNotification(std::uint32_t id, const void* parameter);

// Notes the first null reply: from there on the library is asked to stop.
void LogPatchStopReply();

// True when the library reported its failure (13) during this call.
bool PatchFailureReported();

// The summary once the library has returned: the files it worked on, the last of them, the
// progress reached and its result.
void EndPatchLog(int result);
