// build --json.
#include "build_report.h"

#include "engine/format/patch_format.h"
#include "json_writer.h"

namespace tilv2::cli {
namespace {

void TreeJson(const BuildTreeReport& tree, JsonWriter& json) {
  uint64_t bytes = 0;
  for (const TreeFile& file : tree.tree->files) bytes += file.size;
  json.BeginObject().Key("name").String(tree.name).Key("directory").String(tree.directory);
  json.Key("files").Number(tree.tree->files.size()).Key("bytes").Number(bytes);
  json.Key("excluded")
      .BeginObject()
      .Key("files")
      .Number(tree.excludedFiles)
      .Key("directories")
      .Number(tree.excludedDirectories)
      .EndObject()
      .EndObject();
}

}  // namespace

Status WriteBuildJson(const std::vector<BuildTreeReport>& oldTrees, const BuildTreeReport& newTree,
                      const BuildSummary& summary, ReadFile& patch, const std::string& output,
                      const std::vector<std::string>& excludePatterns, double seconds,
                      std::ostream& out) {
  Result<PatchIndex> index = ReadPatchIndex(patch);
  if (!index.ok()) return index.status();
  const Manifest& manifest = index->manifest;
  JsonWriter json(out);
  json.BeginObject().Key("command").String("build").Key("ok").Bool(true);
  json.Key("output").String(output).Key("formatVersion").Number(index->header.formatVersion);
  json.Key("newBuild");
  TreeJson(newTree, json);
  json.Key("oldBuilds").BeginArray();
  for (const BuildTreeReport& tree : oldTrees) TreeJson(tree, json);
  json.EndArray();
  json.Key("exclude").BeginArray();
  for (const std::string& pattern : excludePatterns) json.String(pattern);
  json.EndArray();
  json.Key("files")
      .BeginObject()
      .Key("changed")
      .Number(summary.changed)
      .Key("deltas")
      .Number(summary.deltas)
      .Key("copies")
      .Number(summary.copies)
      .Key("wholes")
      .Number(summary.wholes)
      .Key("unchanged")
      .Number(summary.unchanged)
      .Key("deleted")
      .Number(summary.deleted)
      .EndObject();
  json.Key("directories")
      .BeginObject()
      .Key("created")
      .Number(summary.directoriesCreated)
      .Key("removed")
      .Number(summary.directoriesRemoved)
      .EndObject();
  json.Key("fallback")
      .BeginObject()
      .Key("files")
      .Number(summary.fallbackFiles)
      .Key("bytes")
      .Number(summary.fallbackBytes)
      .EndObject();
  json.Key("bytes")
      .BeginObject()
      .Key("old")
      .Number(summary.oldBytes)
      .Key("new")
      .Number(summary.newBytes)
      .Key("patch")
      .Number(summary.patchBytes)
      .EndObject();
  json.Key("entries").BeginArray();
  for (const ManifestEntry& entry : manifest.entries) {
    json.BeginObject().Key("path").String(entry.path).Key("op").String(OperationName(entry.op));
    if (entry.op == Operation::kFile) {
      json.Key("newSize").Number(manifest.contents[entry.newContent].size);
      json.Key("recipes").BeginArray();
      for (const Recipe& recipe : entry.recipes) {
        uint64_t streamBytes = 0;
        for (const StreamRef& stream : recipe.streams) streamBytes += stream.Size();
        json.BeginObject().Key("method").String(MethodName(recipe.method)).Key("source");
        if (recipe.sourcePath.empty()) {
          json.Null();
        } else {
          json.String(recipe.sourcePath);
        }
        json.Key("streamBytes").Number(streamBytes).EndObject();
      }
      json.EndArray();
    }
    json.EndObject();
  }
  json.EndArray();
  // Milliseconds as a whole number: the writer has no fractions.
  json.Key("milliseconds").Number(uint64_t(seconds * 1000.0 + 0.5)).EndObject();
  return Status::kOk;
}

void WriteBuildFailureJson(const std::string& error, std::ostream& out) {
  std::string text = error;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  JsonWriter json(out);
  json.BeginObject().Key("command").String("build").Key("ok").Bool(false).Key("error").String(text);
  json.EndObject();
}

ErrorCapture::ErrorCapture(std::ostream& err) : std::ostream(this), err_(err) {}

int ErrorCapture::overflow(int c) {
  if (c == std::streambuf::traits_type::eof()) return std::streambuf::traits_type::not_eof(c);
  err_.put(char(c));
  if (c == '\n') {
    if (line_.starts_with("tilv2patch")) last_ = line_;
    line_.clear();
  } else if (c != '\r') {
    line_ += char(c);
  }
  return c;
}

std::streamsize ErrorCapture::xsputn(const char* text, std::streamsize count) {
  for (std::streamsize i = 0; i < count; ++i) overflow(static_cast<unsigned char>(text[i]));
  return count;
}

int ErrorCapture::sync() {
  err_.flush();
  return 0;
}

}  // namespace tilv2::cli
