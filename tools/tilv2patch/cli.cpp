// Dispatch of the tilv2patch command line and its help texts.
#include "cli.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "out_of_memory.h"

namespace tilv2::cli {
namespace {

// Turns a command line into one call of a command's function, or into a help text or a usage
// error. Run serves the general help first, then looks the name up in the table behind Commands(),
// answers a --help found after the name, and last calls the command with the remaining arguments.
// Help that was asked for goes to out with kExitOk; the overview printed for an empty command line
// goes to err with kExitUsage. Commands call back into RefuseOptions and UsageError to report
// their own mistakes. Find gives null for an unknown name, so its callers test the pointer.
const Command* Find(std::string_view name) {
  for (const Command& command : Commands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

void PrintExitCodes(std::ostream& out) {
  out << "\nexit codes:\n";
  for (const ExitCode& exit : kExitCodes) out << "  " << exit.code << "  " << exit.meaning << "\n";
}

void PrintOverview(std::ostream& out) {
  out << "tilv2patch: builds, inspects and applies patches of The Tilv 2 game.\n\n"
         "usage: tilv2patch COMMAND [ARGUMENTS]\n\ncommands:\n";
  for (const Command& command : Commands()) {
    out << "  " << command.name << (command.usage.empty() ? "" : " ") << command.usage << "\n      "
        << command.summary << "\n";
  }
  out << "\nA typical release: 'tilv2patch build OLD_BUILD NEW_BUILD -o game.tlp', then\n"
         "'tilv2patch check game.tlp OLD_BUILD' to see what it would do.\n"
         "'tilv2patch help COMMAND' tells more about one command.\n";
  PrintExitCodes(out);
}

// "no command named 'bogus'; the commands are: build, apply, ..."
void PrintNoSuchCommand(std::string_view name, std::ostream& err) {
  err << "tilv2patch: no command named '" << name << "'; the commands are:";
  bool first = true;
  for (const Command& command : Commands()) {
    err << (first ? " " : ", ") << command.name;
    first = false;
  }
  err << "\n'tilv2patch help' tells what each does, 'tilv2patch help COMMAND' more about one\n";
}

void PrintCommandHelp(const Command& command, std::ostream& out) {
  out << "usage: tilv2patch " << command.name << (command.usage.empty() ? "" : " ") << command.usage
      << "\n\n"
      << command.help << "\n";
  PrintExitCodes(out);
}

}  // namespace

int RefuseOptions(std::string_view name, Arguments args, std::ostream& err) {
  for (const std::string& arg : args) {
    if (arg.size() > 1 && arg[0] == '-') return UsageError(name, err, "unknown option " + arg);
  }
  return kExitOk;
}

// A name that is not in the table still gets a usage line, just without arguments, because command
// may be null here. An empty problem leaves out the first line.
int UsageError(std::string_view name, std::ostream& err, std::string_view problem) {
  if (!problem.empty()) err << "tilv2patch " << name << ": " << problem << "\n";
  const Command* command = Find(name);
  err << "usage: tilv2patch " << name << (command && !command->usage.empty() ? " " : "")
      << (command ? command->usage : "") << "\n";
  return kExitUsage;
}

int Run(Arguments args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    PrintOverview(err);
    return kExitUsage;
  }
  const std::string& name = args[0];
  if (name == "--help" || name == "-h" || name == "help") {
    if (name == "help" && args.size() > 2) {
      err << "tilv2patch help: give one command name\nusage: tilv2patch help [COMMAND]\n";
      return kExitUsage;
    }
    if (name == "help" && args.size() > 1) {
      const Command* command = Find(args[1]);
      if (!command) {
        PrintNoSuchCommand(args[1], err);
        return kExitUsage;
      }
      PrintCommandHelp(*command, out);
      return kExitOk;
    }
    PrintOverview(out);
    return kExitOk;
  }
  // Both option spellings become the table's "version"; an error below still quotes the name as it
  // was typed.
  const Command* command = Find(name == "--version" || name == "-V" ? "version" : name);
  if (!command) {
    PrintNoSuchCommand(name, err);
    return kExitUsage;
  }
  // Starts at 1, past the command name. Help wins over the other arguments, so 'apply --help' is
  // no usage error although PATCH and DIR are not given.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      PrintCommandHelp(*command, out);
      return kExitOk;
    }
  }
  // A command that runs out of memory ends as a failure: its scopes remove their partial
  // outputs as the allocation's exception passes them.
  const bool asJson = std::find(args.begin() + 1, args.end(), "--json") != args.end();
  SetRunningCommand(command->name, asJson);
  try {
    // The command name is dropped, so a command finds its own first argument at index 0.
    return command->run(args.subspan(1), out, err);
  } catch (const std::bad_alloc&) {
    return EndOutOfMemory(command->name, asJson, out, err);
  } catch (const std::system_error& error) {
    // A system error that is not a thread failing to start for lack of memory goes on to the
    // caller unchanged.
    if (!IsThreadStartOutOfMemory(error)) throw;
    return EndOutOfMemory(command->name, asJson, out, err, kLackingThread);
  }
}

}  // namespace tilv2::cli
