// tilv2patch apply PATCH DIR and tilv2patch check PATCH DIR (either with --json): the engine
// over the native file layer.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "cli.h"
#include "engine/apply/patch_apply.h"
#include "engine/common/relative_path.h"
#include "engine/format/patch_format.h"
#include "installation_report.h"
#include "interface/patch_library_abi.h"
#include "json_writer.h"
#include "native_files.h"
#include "out_of_memory.h"
#include "output_guard.h"
#include "patch_input.h"
#include "progress_line.h"
#include "stop_request.h"
#include "tool_messages.h"

namespace tilv2::cli {
namespace {

// Progress to err on one line; a stop request (Ctrl-C, SIGTERM, a closed terminal) asks the
// engine to stop (it then rolls everything back).
class ConsoleObserver final : public ApplyObserver {
 public:
  ConsoleObserver(std::string_view stage, std::ostream& err, const OutputOptions& shown)
      : stage_(stage),
        err_(err),
        line_(err, IsTerminal(err), ProgressLine::Clock::now, TerminalColumns, shown.progress),
        quiet_(shown.quiet) {}
  bool OnStart() override {
    line_.Stage(stage_, kProgressScale, false);
    return !StopRequested();
  }
  bool OnConfirm() override { return !StopRequested(); }
  bool OnFileStart(std::string_view path) override {
    file_ = path;
    line_.Update(file_, fraction_);
    return !StopRequested();
  }
  bool OnProgress(uint32_t fraction) override {
    fraction_ = fraction;
    line_.Update(file_, fraction_);
    return !StopRequested();
  }
  bool OnWarning(std::string_view text) override {
    line_.Finish();
    if (!quiet_) err_ << "warning: " << text << "\n";
    return !StopRequested();
  }
  // Kept for the end of the run: the command may say more precisely what went wrong.
  void OnFatal(Status status, std::string_view text) override {
    line_.Finish();
    fatal_ = std::string(text) + " (" + std::string(StatusName(status)) + ")";
  }
  // Ends the progress line before the report.
  void Finish() { line_.Finish(); }
  // The failure the engine reported, or "".
  const std::string& Fatal() const { return fatal_; }

 private:
  std::string_view stage_;
  std::ostream& err_;
  ProgressLine line_;
  bool quiet_;
  std::string file_;
  uint32_t fraction_ = 0;
  std::string fatal_;
};

void PrintReport(const ApplyReport& report, std::ostream& out, bool wouldDo) {
  if (wouldDo) {
    // Per file: the recipe the run would use, or which file no recipe fits.
    for (const FileAction& action : report.actions) {
      out << "  " << action.path << ": " << action.action << "\n";
    }
  }
  out << (wouldDo ? "would change: " : "changed: ") << report.patched << " patched, "
      << report.replaced << " replaced, " << report.added << " added, " << report.copied
      << " copied, " << report.deleted << " deleted; " << report.directoriesCreated
      << " directories created";
  out << ", " << report.directoriesRemoved << " removed";
  out << "\nalready up to date: " << report.alreadyNew << " files\n";
  if (report.recovered) {
    out << "an interrupted earlier run was " << (report.recoveredForward ? "finished" : "undone")
        << " first\n";
  }
  for (const std::string& note : report.notes) out << "note: " << note << "\n";
}

// The outcome as JSON: what --help of check and apply lists.
void ReportJson(std::string_view name, bool apply, Status status, const ApplyReport& report,
                const std::optional<InstallationReport>& installation, const std::string& outcome,
                std::ostream& out) {
  JsonWriter json(out);
  json.BeginObject().Key("command").String(name).Key("ok").Bool(status == Status::kOk);
  json.Key("status")
      .BeginObject()
      .Key("name")
      .String(StatusName(status))
      .Key("value")
      .Number(uint64_t(status))
      .Key("description")
      .String(StatusDescription(status))
      .EndObject();
  json.Key("message");
  if (outcome.empty()) {
    json.Null();
  } else {
    json.String(outcome);
  }
  json.Key("failedPath");
  if (report.failedPath.empty()) {
    json.Null();
  } else {
    json.String(report.failedPath);
  }
  json.Key("reason");
  if (report.ioFailure) {
    WriteIoFailureJson(*report.ioFailure, json);
  } else {
    json.Null();
  }
  if (apply) {
    json.Key("unchanged")
        .Bool(status != Status::kOk && status != Status::kRollbackFailed &&
              status != Status::kRecoveryFailed);
  }
  json.Key("changes")
      .BeginObject()
      .Key("patched")
      .Number(report.patched)
      .Key("replaced")
      .Number(report.replaced)
      .Key("added")
      .Number(report.added)
      .Key("copied")
      .Number(report.copied)
      .Key("deleted")
      .Number(report.deleted)
      .Key("keptUnknown")
      .Number(report.keptUnknown)
      .Key("alreadyNew")
      .Number(report.alreadyNew)
      .Key("directoriesCreated")
      .Number(report.directoriesCreated)
      .Key("directoriesRemoved")
      .Number(report.directoriesRemoved)
      .Key("directoriesKept")
      .Number(report.directoriesKept)
      .EndObject();
  json.Key("actions").BeginArray();
  for (const FileAction& action : report.actions) {
    json.BeginObject().Key("path").String(action.path).Key("action").String(action.action);
    json.EndObject();
  }
  json.EndArray().Key("installation");
  if (installation) {
    WriteInstallationJson(*installation, json);
  } else {
    json.Null();
  }
  json.Key("recovered");
  if (report.recovered) {
    json.String(report.recoveredForward ? "finished" : "undone");
  } else {
    json.Null();
  }
  json.Key("notes").BeginArray();
  for (const std::string& note : report.notes) json.String(note);
  json.EndArray().EndObject();
}

// A status that says the patch does not fit the directory's files (rather than a damaged
// patch or a failed operation).
bool DoesNotFit(Status status) {
  return status == Status::kNotFound || status == Status::kOldContentMismatch ||
         status == Status::kUnexpectedFile;
}

// The first directory the run would write in that the system says this process may not add
// files to: DIR itself (its lock and journal), the folder of each file the run would change or
// delete, and of each directory it would make or remove. What apply would meet, found by check
// without changing anything; nothing when every answer is yes or unclear.
std::optional<IoFailure> UnwritableDirectory(const std::string& root, const Manifest& manifest,
                                             const ApplyReport& report, FileSystem& install) {
  std::set<std::string> asked;
  auto askParentOf = [&](const std::string& path) -> std::optional<IoFailure> {
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    if (!asked.insert(parent).second) return std::nullopt;
    return ProbeWritable(root, parent);
  };
  if (std::optional<IoFailure> denied = ProbeWritable(root, "")) return denied;
  asked.insert("");
  for (const FileAction& action : report.actions) {
    if (action.action.starts_with("kept")) continue;  // left as it is
    if (std::optional<IoFailure> denied = askParentOf(action.path)) return denied;
  }
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.op != Operation::kCreateDirectory && entry.op != Operation::kRemoveDirectory) {
      continue;
    }
    const Result<EntryInfo> info = install.Stat(entry.path);
    const bool there = info.ok() && info->kind == EntryKind::kDirectory;
    if (there == (entry.op == Operation::kCreateDirectory)) continue;  // nothing to do
    if (std::optional<IoFailure> denied = askParentOf(entry.path)) return denied;
  }
  return std::nullopt;
}

// With --json, a failure before the run is a JSON object too, so a pipeline always parses.
int FailedBeforeRun(std::string_view name, bool asJson, const std::string& error, std::ostream& out,
                    std::ostream& err, int code = kExitFailed) {
  err << error;
  if (asJson) {
    std::string text = error;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    JsonWriter json(out);
    json.BeginObject().Key("command").String(name).Key("ok").Bool(false).Key("error").String(text);
    json.EndObject();
  }
  return code;
}

int ApplyOrCheck(std::string_view name, bool apply, Arguments given, std::ostream& out,
                 std::ostream& err) {
  std::vector<std::string> args(given.begin(), given.end());
  const OutputOptions shown = TakeOutputOptions(args);
  const auto jsonFlag = std::find(args.begin(), args.end(), "--json");
  const bool asJson = jsonFlag != args.end();
  if (asJson) args.erase(jsonFlag);
  if (const int refused = RefuseOptions(name, args, err); refused != kExitOk) return refused;
  if (args.size() != 2) return UsageError(name, err);
  std::ostringstream problem;
  std::unique_ptr<PatchInput> input;
  {
    const Doing reading("reading " + args[0]);
    input = OpenPatchInput(args[0], problem);
  }
  if (!input) return FailedBeforeRun(name, asJson, problem.str(), out, err);
  // The directory the user names is resolved once, links and all; inside it no link is
  // followed.
  const std::optional<std::string> resolved = ResolveDirectory(args[1]);
  if (!resolved) {
    return FailedBeforeRun(
        name, asJson, "tilv2patch " + std::string(name) + ": " + args[1] + " is not a directory\n",
        out, err);
  }
  // A run that runs out of memory after its first change leaves its journal: the next run
  // finishes or undoes it, as after a kill.
  std::optional<Doing> doing;
  doing.emplace(
      std::string(apply ? "applying " : "checking ") + args[0] + (apply ? " to " : " against ") +
          args[1],
      [directory = *resolved, named = args[1]] {
        std::error_code error;
        return std::filesystem::exists(
                   NativePath(directory) / NativePath(std::string(kJournalName)), error)
                   ? named +
                         " holds an interrupted update, which the next apply to it finishes "
                         "or undoes"
                   : named + " is as it was";
      });
  // A patch kept inside DIR where it would replace or delete itself: refused by check too, so
  // that check says what apply would do. (A patch the engine cannot read is its to report.)
  if (Result<PatchIndex> index = ReadPatchIndex(*input->data); index.ok()) {
    if (std::string refused = CheckPatchIsNotChanged(args[0], args[1], index->manifest);
        !refused.empty()) {
      return FailedBeforeRun(name, asJson,
                             "tilv2patch " + std::string(name) + ": " + refused + "\n", out, err,
                             kExitUsage);
    }
  }
  NativeFileSystem install(*resolved);
  ConsoleObserver observer(apply ? "applying" : "checking", err, shown);
  ApplyReport report;
  ApplyOptions options;
  options.commitLast = {PATCH_COMMITTED_LAST_PATH};
  Status status = apply ? ApplyPatchData(*input->data, install, observer, report, options)
                        : CheckPatch(*input->data, install, observer, report, options);
  doing.reset();  // what the run did is reported from here on
  observer.Finish();
  // A patch that fits but a directory apply could not write in: check says so as apply would.
  std::string notWritable;
  if (!apply && status == Status::kOk) {
    Result<PatchIndex> index = ReadPatchIndex(*input->data);
    if (std::optional<IoFailure> denied =
            index.ok() ? UnwritableDirectory(*resolved, index->manifest, report, install)
                       : std::nullopt) {
      status = denied->status;
      report.failedPath = denied->path;
      IoFailure codeOnly;
      codeOnly.code = denied->code;
      notWritable = (denied->path == "." ? args[1] : args[1] + "/" + denied->path) +
                    " is not writable: " + denied->reason +
                    DescribeIoFailure(codeOnly);  // " (errno 30)"
      report.ioFailure = std::move(*denied);
      err << "error: " << notWritable << "\n";
    }
  }
  // Which build the directory is an installation of: check always says; a failed apply says
  // when the patch did not fit the directory.
  std::optional<InstallationReport> installation;
  if (!apply || DoesNotFit(status)) {
    Result<PatchIndex> index = ReadPatchIndex(*input->data);
    if (index.ok() && status != Status::kStopped) {
      installation = ReportInstallation(index->manifest, install);
    }
  }
  const bool noInstallation = DoesNotFit(status) && installation && installation->NoneMatch();
  if (!observer.Fatal().empty()) {
    err << "error: " << (noInstallation ? NotAnInstallation(*installation) : observer.Fatal())
        << "\n";
  }
  // A stop is said on err with --json too; the JSON then names kStopped.
  if (status == Status::kStopped) {
    err << StoppedMessage(
        name, apply ? "nothing was changed; " + args[1] + " is as it was" : "nothing was changed");
  }
  // A journal left after a good run (its removal failed) says so on stderr too, whatever the
  // output form; the run still succeeded: the next run finds it committed and only removes it.
  if (apply && status == Status::kOk) {
    const Result<EntryInfo> journal = install.Stat(kJournalName);
    if (journal.ok() && journal->kind != EntryKind::kNone) {
      err << "warning: the update is complete, but its journal could not be removed: " << *resolved
          << "/" << kJournalName << " (the next run removes it)\n";
    }
  }
  // What went wrong in one line, for the text and the JSON alike.
  std::string outcome;
  if (noInstallation) {
    outcome = NotAnInstallation(*installation);
    report.failedPath.clear();  // the path the engine met first may be one the patch makes
  } else if (!notWritable.empty()) {
    outcome = notWritable;
  } else if (status != Status::kOk) {
    outcome = std::string(StatusDescription(status)) +
              (report.failedPath.empty() ? "" : ": " + report.failedPath) + " (" +
              std::string(StatusName(status)) + ")";
  }
  if (asJson) {
    ReportJson(name, apply, status, report, installation, outcome, out);
    return status == Status::kOk ? kExitOk : kExitFailed;
  }
  if (status == Status::kStopped) return kExitFailed;
  if (!shown.quiet) {
    PrintReport(report, out, !apply);
    if (installation && !noInstallation) PrintInstallation(*installation, out);
  }
  if (status != Status::kOk) {
    out << (apply ? "not applied: " : "would not apply: ") << outcome << "\n";
    if (report.ioFailure) out << "reason: " << DescribeIoFailure(*report.ioFailure) << "\n";
    if (status == Status::kRecoveryFailed) {
      out << "an interrupted earlier run could not be finished or undone; its journal is kept "
             "and the files are left as they are\n";
    } else if (apply && status != Status::kRollbackFailed) {
      out << "the directory is as it was\n";
    }
    return kExitFailed;
  }
  if (!shown.quiet) {
    out << (apply ? "applied: the directory now holds the new build\n" : "the patch would apply\n");
  }
  return kExitOk;
}

}  // namespace

int RunApply(Arguments args, std::ostream& out, std::ostream& err) {
  return ApplyOrCheck("apply", true, args, out, err);
}

int RunCheck(Arguments args, std::ostream& out, std::ostream& err) {
  return ApplyOrCheck("check", false, args, out, err);
}

}  // namespace tilv2::cli
