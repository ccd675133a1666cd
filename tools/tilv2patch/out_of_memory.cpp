// The end of a command that ran out of memory (see out_of_memory.h).
#include "out_of_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <new>

#include "cli.h"
#include "json_writer.h"

namespace tilv2::cli {

bool IsThreadStartOutOfMemory(const std::system_error& error) {
  return error.code() == std::errc::resource_unavailable_try_again ||
         error.code() == std::errc::not_enough_memory;
}

namespace {

// What Run and the scopes above registered, for the line and the terminate handler.
struct Registry {
  std::mutex mutex;
  std::string_view command;
  bool asJson = false;
  Doing* innermost = nullptr;
  std::string leftWhile;  // what the innermost scope an exception left said (Said)
  std::vector<const PartialOutputs*> partials;
};

Registry& Registered() {
  static Registry registry;
  return registry;
}

std::terminate_handler previousHandler = nullptr;

[[noreturn]] void EndProcessOutOfMemory(std::string_view lacking) {
  Registry& registry = Registered();
  std::string_view command;
  bool asJson = false;
  {
    const std::lock_guard lock(registry.mutex);
    for (const PartialOutputs* partial : registry.partials) partial->Remove();
    command = registry.command;
    asJson = registry.asJson;
  }
  try {
    std::cout.flush();
    EndOutOfMemory(command, asJson, std::cout, std::cerr, lacking);
  } catch (...) {
    std::fputs("tilv2patch: not enough memory\n", stderr);  // no memory for the whole line
  }
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(kExitFailed);
}

[[noreturn]] void EndOnTerminate() {
  if (const std::exception_ptr thrown = std::current_exception()) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::bad_alloc&) {
      EndProcessOutOfMemory({});
    } catch (const std::system_error& error) {
      if (IsThreadStartOutOfMemory(error)) EndProcessOutOfMemory(kLackingThread);
    } catch (...) {
    }
  }
  if (previousHandler) previousHandler();
  std::abort();
}

}  // namespace

Doing::Doing(std::string what, std::function<std::string()> aftermath)
    : what_(std::move(what)),
      aftermath_(std::move(aftermath)),
      exceptions_(std::uncaught_exceptions()) {
  Registry& registry = Registered();
  const std::lock_guard lock(registry.mutex);
  outer_ = registry.innermost;
  registry.innermost = this;
}

Doing::~Doing() {
  // Left by an exception: the first scope it leaves is the innermost, which Run's line names.
  // What a failure leaves behind is asked now, once the work inside has been unwound.
  std::string said;
  if (std::uncaught_exceptions() > exceptions_) said = Said();
  Registry& registry = Registered();
  const std::lock_guard lock(registry.mutex);
  registry.innermost = outer_;
  if (!said.empty() && registry.leftWhile.empty()) registry.leftWhile.swap(said);
}

std::string Doing::Said() const noexcept {
  try {
    std::string said = " while " + what_;
    if (aftermath_) {
      if (const std::string aftermath = aftermath_(); !aftermath.empty()) said += "; " + aftermath;
    }
    return said;
  } catch (...) {
    return {};  // no memory for it either: the line names no work
  }
}

PartialOutputs::PartialOutputs(std::vector<std::filesystem::path> paths)
    : paths_(std::move(paths)), exceptions_(std::uncaught_exceptions()) {
  Registry& registry = Registered();
  const std::lock_guard lock(registry.mutex);
  registry.partials.push_back(this);
}

PartialOutputs::~PartialOutputs() {
  Registry& registry = Registered();
  {
    const std::lock_guard lock(registry.mutex);
    std::erase(registry.partials, this);
  }
  // Left by an exception: what the files held is unfinished. The files the command had open
  // are closed by now, as they belong to scopes inside this one.
  if (std::uncaught_exceptions() > exceptions_) Remove();
}

void PartialOutputs::Remove() const {
  for (const std::filesystem::path& path : paths_) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

std::string OutOfMemoryLine(std::string_view command, std::string_view lacking) {
  std::string line = "tilv2patch";
  if (!command.empty()) line.append(" ").append(command);
  line.append(": not enough memory").append(lacking);
  Registry& registry = Registered();
  const Doing* doing = nullptr;
  {
    const std::lock_guard lock(registry.mutex);
    doing = registry.innermost;
    if (!doing) line += registry.leftWhile;
  }
  if (doing) line += doing->Said();
  return line + "\n";
}

int EndOutOfMemory(std::string_view command, bool asJson, std::ostream& out, std::ostream& err,
                   std::string_view lacking) {
  const std::string line = OutOfMemoryLine(command, lacking);
  err << line;
  if (asJson) {
    JsonWriter json(out);
    json.BeginObject().Key("command").String(command).Key("ok").Bool(false).Key("error").String(
        std::string_view(line).substr(0, line.size() - 1));
    json.EndObject();
  }
  return kExitFailed;
}

void HandleOutOfMemoryOnEveryThread() { previousHandler = std::set_terminate(EndOnTerminate); }

void SetRunningCommand(std::string_view command, bool asJson) {
  Registry& registry = Registered();
  const std::lock_guard lock(registry.mutex);
  registry.command = command;
  registry.asJson = asJson;
  registry.leftWhile.clear();
}

}  // namespace tilv2::cli
