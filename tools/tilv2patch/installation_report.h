// What check and apply say about the directory they were given: the build it is an
// installation of, or the nearest one and the files that differ.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "engine/apply/installation_survey.h"
#include "engine/common/file_system.h"
#include "engine/format/patch_format.h"
#include "json_writer.h"

namespace tilv2::cli {

struct InstallationReport {
  InstallationSurvey survey;
  std::string build;       // the build named, or empty
  std::string namedBy;     // "TLBin/tilv2.exe" (its version), "the only old build", or empty
  std::string candidates;  // when no build is named: the old builds, ", "-separated
  // No file the patch reads holds a content it knows: not an installation of its builds.
  bool NoneMatch() const {
    return !survey.holdsNewBuild && survey.filesRead > 0 && survey.filesMatching == 0;
  }
};

// Surveys `install` against the patch's manifest; nothing when the survey cannot be made.
std::optional<InstallationReport> ReportInstallation(const Manifest& manifest, FileSystem& install);

// "this folder is not an installation of any build the patch knows: 0 of 7 files match"
std::string NotAnInstallation(const InstallationReport& report);

// The lines of the text output: the build, then the files that differ; or that the directory
// holds the new build already.
void PrintInstallation(const InstallationReport& report, std::ostream& out);

// {build, namedBy, newBuild, filesRead, filesMatching, differing [{path, found}]}
void WriteInstallationJson(const InstallationReport& report, JsonWriter& json);

}  // namespace tilv2::cli
