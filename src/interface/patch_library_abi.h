// The interface between the updater and its patch library (the DLL carried as a resource).
//
// The library exports one entry point, PatchApply32, at ordinal 1. The updater finds it by
// ordinal only. It is a stdcall (WINAPI) function of three 32-bit arguments:
//
//   int PatchApply32(const char* commandLine, PatchCallbackFunction callback, int flag);
//
//   commandLine  /z "<updater path>" "<install directory in the OEM code page>"
//                (note the single trailing blank), at most 519 bytes: the updater does not
//                load the library when the line would be longer. The library reads its patch
//                data from the end of the named updater file, through the trailer
//                (updater_trailer.h).
//   callback     called on the caller's thread while the library works (see the notification
//                ids below); never called after PatchApply32 has returned.
//   flag         the updater passes 1; the library ignores other values' meaning and treats
//                every value alike.
//   result       0 when the installation is exactly the new build; any other value is a
//                failure, and the installation is then as it was before the call.
//
// Callback protocol. The library calls callback(id, parameter) and reads the reply, a pointer
// to a zero-terminated ANSI text or null. A null reply asks the library to stop: it stops at
// the next point where stopping is safe, rolls back every change and returns non-zero.
// Reply texts are constants with static lifetime in the updater. Once the updater has replied
// null it replies null to every later call, whatever the id.
//
// This header is shared by the updater and the library; it includes no system header.
#pragma once

#include <stdint.h>

#include "interface/game_files.h"

#if defined(_WIN32)
#define PATCH_API_CALL __stdcall
#else
#define PATCH_API_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef const char*(PATCH_API_CALL* PatchCallbackFunction)(uint32_t id, void* parameter);
typedef int(PATCH_API_CALL* PatchApply32Function)(const char* commandLine,
                                                  PatchCallbackFunction callback, int flag);

// The export ordinal of PatchApply32.
enum { kPatchApplyOrdinal = 1 };

// The game's executable, relative to the install directory: the updater reads its version to
// tell which build is installed, so the library puts it in place after every other file, and a
// run that stopped part-way never looks up to date.
#define PATCH_COMMITTED_LAST_PATH TILV2_GAME_EXECUTABLE

// Notification ids, with their parameter and the meaning of each reply.
enum PatchNotification {
  // A warning the player should see; patching goes on. Parameter: null or a zero-terminated
  // UTF-8 text that says what happened, for the updater's run log. Reply: empty text.
  kPatchNotifyWarning = 4,
  // Progress of the whole patch. Parameter: pointer to uint32_t whose low 16 bits are a
  // fraction of 32768 (32768 = done). The library never lets it go backwards. Reply: empty.
  // A null parameter is ignored (as it is for kPatchNotifyStatusText).
  kPatchNotifyProgress = 5,
  // A status text for the status line. Parameter: zero-terminated text, one byte per
  // character (ISO-8859-1; the library sends the file's relative path). The updater shows
  // at most the first 1023 characters. Reply: empty text.
  kPatchNotifyStatusText = 7,
  // A file starts: the status line is emptied and the bar set to 0. Parameter unused.
  kPatchNotifyFileStart = 8,
  // Question: which text encoding does the updater speak? Parameter unused.
  // Reply: "ANSI". The library sends it once, first.
  kPatchQueryEncoding = 12,
  // A fatal error: the library stops, rolls back and returns non-zero. Parameter: null or a
  // zero-terminated UTF-8 text that names the cause and, where there is one, the path, for
  // the updater's run log. Reply: null (the updater sets its abort flag).
  kPatchNotifyFatal = 13,
  // A second kind of warning (a recoverable error); patching goes on. Parameter: as for 4.
  kPatchNotifyError = 14,
  // Stop requests the updater answers with null without showing anything. Parameter unused.
  kPatchNotifyStop15 = 15,
  kPatchNotifyStop17 = 17,
  kPatchNotifyStop18 = 18,
  kPatchNotifyStop20 = 20,
  // Question: may the library begin to change the installation? Parameter unused.
  // Reply: "Y" to go on; null to stop. Sent once, after verification, before the first change.
  kPatchQueryProceed = 19,
  // Sets the bar to 0 without touching the status line. Parameter unused. Reply: empty text.
  kPatchNotifyResetProgress = 22,
};

#ifdef __cplusplus
}
#endif
