// The installation lines of check and apply.
#include "installation_report.h"

#include "build_name.h"

namespace tilv2::cli {
namespace {

// The ProductVersion of the installed game executable, or "".
std::string InstalledVersion(FileSystem& install) {
  Result<EntryInfo> info = install.Stat(kGameExecutable);
  if (!info.ok() || info->kind != EntryKind::kFile || info->size > (256u << 20)) return {};
  Result<std::unique_ptr<ReadFile>> file = install.OpenRead(kGameExecutable);
  if (!file.ok()) return {};
  Bytes bytes(size_t((*file)->Size()));
  if ((*file)->ReadAt(0, bytes) != Status::kOk) return {};
  return ProductVersionOf(bytes);
}

}  // namespace

std::optional<InstallationReport> ReportInstallation(const Manifest& manifest,
                                                     FileSystem& install) {
  Result<InstallationSurvey> survey = SurveyInstallation(manifest, install);
  if (!survey.ok()) return std::nullopt;
  InstallationReport report{std::move(*survey), {}, {}, {}};
  if (report.survey.holdsNewBuild && !manifest.builds.empty()) {
    report.build = manifest.builds[0];
    report.namedBy = "the new build";
    return report;
  }
  const std::string version = InstalledVersion(install);
  for (const std::string& build : manifest.builds) {
    if (!version.empty() && build == version) {
      report.build = build;
      report.namedBy = std::string(kGameExecutable);
    }
  }
  if (report.build.empty() && manifest.builds.size() == 2) {
    report.build = manifest.builds[1];
    report.namedBy = "the only old build";
  }
  if (report.NoneMatch()) {  // no build at all
    report.build.clear();
    report.namedBy.clear();
  }
  for (size_t i = 1; i < manifest.builds.size() && report.build.empty(); ++i) {
    report.candidates += (i > 1 ? ", " : "") + manifest.builds[i];
  }
  return report;
}

std::string NotAnInstallation(const InstallationReport& report) {
  return "this folder is not an installation of any build the patch knows: 0 of " +
         std::to_string(report.survey.filesRead) + " files match";
}

void PrintInstallation(const InstallationReport& report, std::ostream& out) {
  const InstallationSurvey& survey = report.survey;
  if (survey.holdsNewBuild) {
    out << "installation: already the new build " << report.build << "; nothing to do\n";
    return;
  }
  if (report.NoneMatch()) {
    out << NotAnInstallation(report) << "\n";
  } else {
    const bool all = survey.filesMatching == survey.filesRead;
    out << "installation: " << (all ? "build " : "nearest build ");
    if (report.build.empty()) {
      out << "one of " << report.candidates;
    } else {
      out << report.build << " (" << (report.namedBy == kGameExecutable ? "the version of " : "")
          << report.namedBy << ")";
    }
    out << "; " << survey.filesMatching << " of " << survey.filesRead
        << " files the patch reads match" << (all ? "\n" : ", these differ:\n");
  }
  if (report.NoneMatch()) return;
  for (const DifferingFile& file : survey.differing) {
    out << "  " << file.path << ": " << file.found << "\n";
  }
}

void WriteInstallationJson(const InstallationReport& report, JsonWriter& json) {
  json.BeginObject().Key("build");
  if (report.build.empty()) {
    json.Null();
  } else {
    json.String(report.build);
  }
  json.Key("namedBy");
  if (report.namedBy.empty()) {
    json.Null();
  } else {
    json.String(report.namedBy);
  }
  json.Key("newBuild").Bool(report.survey.holdsNewBuild);
  json.Key("filesRead").Number(report.survey.filesRead);
  json.Key("filesMatching").Number(report.survey.filesMatching);
  json.Key("differing").BeginArray();
  for (const DifferingFile& file : report.survey.differing) {
    json.BeginObject().Key("path").String(file.path).Key("found").String(file.found).EndObject();
  }
  json.EndArray().EndObject();
}

}  // namespace tilv2::cli
