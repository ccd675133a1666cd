// Letting the AutoPlay refusal message reach the updater's windows when it runs elevated.
#pragma once

#include <windows.h>

// What LetThroughMessageFilter did.
enum MessageFilterOutcome : int {
  FilterOpened = 0,           // the message now passes the filter
  FilterFunctionMissing = 1,  // the system has no message filter (nor the isolation it serves)
  FilterRefused = 2,          // the system refused; nothing changed
  FilterNoMessage = 3,        // no message number was given (its registration failed)
};

// An elevated process does not receive messages above WM_USER, a registered message among
// them, from processes of lower integrity such as the shell. Lets exactly this one message
// through that filter for the whole process, with ChangeWindowMessageFilter(message,
// MSGFLT_ADD), resolved at run time from USER32 (FindSystemFunction): a system without the
// function has no such filter either, and the run goes on unchanged.
//
// Process-wide rather than per window (ChangeWindowMessageFilterEx): the process-wide call
// exists on every system that filters messages, the per-window one only from Windows 7 on;
// one call made before the first pump covers the main window, the status dialog and the
// insert-disc prompt alike; and any other window of the process that receives the message
// answers it with the default 0 and changes nothing.
MessageFilterOutcome LetThroughMessageFilter(UINT message);
