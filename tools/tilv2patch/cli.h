// The tilv2patch command line: a table of commands, each with a Run function that takes its
// arguments and two streams, so every command can be tested without a process.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tilv2::cli {

using Arguments = std::span<const std::string>;
using CommandFunction = int (*)(Arguments args, std::ostream& out, std::ostream& err);

struct Command {
  std::string_view name;
  std::string_view usage;    // the arguments, e.g. "PATCH DIR"
  std::string_view summary;  // one line for the command list
  std::string_view help;     // a paragraph for "tilv2patch help NAME"
  CommandFunction run;
};

// Exit codes, the same for every command; --help lists them (kExitCodes).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

struct ExitCode {
  int code;
  std::string_view meaning;
};
inline constexpr ExitCode kExitCodes[] = {
    {kExitOk,
     "done: the patch was built, applied, shown or packaged; for check, the patch\n"
     "     would apply"},
    {kExitFailed,
     "the work failed and the message says why (an unreadable or unfit input, a\n"
     "     damaged patch, an installation the patch does not fit, a full disk, a stop\n"
     "     by Ctrl-C); apply leaves the directory as it was unless the message says\n"
     "     otherwise"},
    {kExitUsage,
     "the command line was wrong: an unknown command or option, missing\n"
     "     arguments, or what it asks makes no sense: an output that is an input or\n"
     "     lies inside one, is a directory or exists already (without --force), the\n"
     "     same tree or build name twice"},
};

std::span<const Command> Commands();

// Runs the command named by args[0] with the rest; "--help", "help" and "help NAME" print
// usage, "--version" is the version command. Returns the exit code.
int Run(Arguments args, std::ostream& out, std::ostream& err);

// For commands: prints "usage: tilv2patch NAME USAGE" to err and returns kExitUsage.
int UsageError(std::string_view name, std::ostream& err, std::string_view problem = {});

// For commands, once they have taken the options they know: the first argument left that
// looks like an option ("-x", "--x"; "-" alone is a name) is refused as unknown, naming it
// (kExitUsage); kExitOk when there is none.
int RefuseOptions(std::string_view name, Arguments args, std::ostream& err);

}  // namespace tilv2::cli
