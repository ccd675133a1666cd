// tilv2patch show PATCH [--json]: the header and manifest of a patch, and the builds it
// updates, as text or as JSON.
#include <algorithm>
#include <sstream>
#include <vector>

#include "cli.h"
#include "engine/format/patch_format.h"
#include "json_writer.h"
#include "patch_input.h"
#include "stop_request.h"

namespace tilv2::cli {
namespace {

// The content's hash as the manifest knows it: whole, or its first kShortHashBytes.
std::string HashHex(const ContentId& content) {
  const std::string hex = ToHex(content.hash);
  return content.shortHash ? hex.substr(0, 2 * kShortHashBytes) : hex;
}

std::string Describe(const ContentId& content) {
  return std::to_string(content.size) + " bytes xxh128 " + HashHex(content) +
         (content.shortHash ? "..." : "");
}

// A stream without extents returns before its block number is used, so that number matters only
// for streams that hold data. For the others it must be a valid index into manifest.blocks.
std::string DescribeStream(const Manifest& manifest, const StreamRef& stream) {
  if (stream.extents.empty()) return "empty";
  return std::to_string(stream.Size()) + " bytes in block " + std::to_string(stream.block) + " (" +
         std::string(CodecName(manifest.blocks[stream.block].codec)) + ", " +
         std::to_string(stream.extents.size()) + " extents)";
}

// Writes one unindented line for the entry, then indented lines for its contents and recipes. Each
// line break is written before its item, and the last one ends the entry, so an entry with no
// contents or recipes still takes exactly one line. Content numbers are indexes into
// manifest.contents and must be valid; newContent is looked up for kFile alone.
void ShowEntry(const Manifest& manifest, const ManifestEntry& entry, std::ostream& out) {
  out << OperationName(entry.op) << " " << entry.path;
  if (entry.fallback) out << " (fallback for any installed content)";
  if (entry.op == Operation::kFile) {
    out << "\n    new " << Describe(manifest.contents[entry.newContent]);
  }
  for (uint32_t old : entry.oldContents) out << "\n    old " << Describe(manifest.contents[old]);
  for (const Recipe& recipe : entry.recipes) {
    // The names go by position: stream 0 is control, 1 is diff and 2 is extra. JsonEntry has the
    // same list, and the two must stay in step.
    static constexpr const char* kDeltaStreams[] = {"control", "diff", "extra"};
    out << "\n    " << MethodName(recipe.method);
    switch (recipe.method) {
      case Method::kCopy:
        out << " of " << recipe.sourcePath;
        break;
      case Method::kDelta:
        // An empty sourcePath stands for the entry's own path: an entry "a.dll" with no source
        // path prints "from a.dll".
        out << " from " << (recipe.sourcePath.empty() ? entry.path : recipe.sourcePath) << " ("
            << Describe(manifest.contents[recipe.sourceContent]) << ")";
        for (size_t i = 0; i < recipe.streams.size(); ++i) {
          out << "\n        " << kDeltaStreams[i] << ": "
              << DescribeStream(manifest, recipe.streams[i]);
        }
        break;
      case Method::kLz:
        out << " from " << (recipe.sourcePath.empty() ? entry.path : recipe.sourcePath) << " ("
            << Describe(manifest.contents[recipe.sourceContent])
            << "): " << DescribeStream(manifest, recipe.streams[0]);
        break;
      case Method::kWhole:
        out << " content: " << DescribeStream(manifest, recipe.streams[0]);
        break;
    }
  }
  out << "\n";
}

void JsonContent(JsonWriter& json, const ContentId& content) {
  json.BeginObject().Key("size").Number(content.size);
  json.Key(content.shortHash ? "xxh128Prefix" : "xxh128").String(HashHex(content));
  json.EndObject();
}

// Appends one object to the array the caller has open. "new" is left out for operations other than
// kFile, while "old" and "recipes" are present even when empty, so a reader can loop over them
// without a check.
void JsonEntry(JsonWriter& json, const Manifest& manifest, const ManifestEntry& entry) {
  json.BeginObject().Key("op").String(OperationName(entry.op)).Key("path").String(entry.path);
  json.Key("fallback").Bool(entry.fallback);
  if (entry.op == Operation::kFile) {
    json.Key("new");
    JsonContent(json, manifest.contents[entry.newContent]);
  }
  json.Key("old").BeginArray();
  for (uint32_t old : entry.oldContents) JsonContent(json, manifest.contents[old]);
  json.EndArray().Key("recipes").BeginArray();
  for (const Recipe& recipe : entry.recipes) {
    json.BeginObject().Key("method").String(MethodName(recipe.method));
    if (recipe.method != Method::kWhole) {
      json.Key("source").String(recipe.sourcePath.empty() ? entry.path : recipe.sourcePath);
    }
    // sourceContent is looked up only if the recipe reads a source; otherwise the key is left out.
    if (recipe.ReadsSource()) {
      json.Key("sourceContent");
      JsonContent(json, manifest.contents[recipe.sourceContent]);
    }
    static constexpr const char* kDeltaStreams[] = {"control", "diff", "extra"};
    json.Key("streams").BeginArray();
    for (size_t i = 0; i < recipe.streams.size(); ++i) {
      const StreamRef& stream = recipe.streams[i];
      // The role depends on method and position: a delta's streams 0, 1 and 2 become control, diff
      // and extra, and the i < 3 test keeps the lookup inside the array. An LZ stream is "frames";
      // anything else is "content".
      json.BeginObject()
          .Key("role")
          .String(recipe.method == Method::kDelta && i < 3 ? kDeltaStreams[i]
                  : recipe.method == Method::kLz           ? "frames"
                                                           : "content")
          .Key("size")
          .Number(stream.Size())
          .Key("block")
          .Number(stream.block)
          .Key("extents")
          .Number(stream.extents.size())
          .EndObject();
    }
    json.EndArray().EndObject();
  }
  json.EndArray().EndObject();
}

// Writes the whole listing even if the data hash check failed; "ok" and "intact" are then both
// false, and the caller returns the matching exit code. The "manifest" object holds just the codec
// and sizes and is closed early, so builds, blocks and entries are keys of the top-level object.
void ShowJson(const PatchInput& input, const PatchIndex& index, Status intact, std::ostream& out) {
  const PatchHeader& header = index.header;
  const Manifest& manifest = index.manifest;
  JsonWriter json(out);
  json.BeginObject()
      .Key("command")
      .String("show")
      .Key("ok")
      .Bool(intact == Status::kOk)
      .Key("packaged")
      .Bool(input.packaged)
      .Key("dataOffset")
      .Number(input.dataOffset)
      .Key("formatVersion")
      .Number(header.formatVersion)
      .Key("totalSize")
      .Number(header.totalSize)
      .Key("patchId")
      .String(ToHex(header.dataHash))
      .Key("intact")
      .Bool(intact == Status::kOk)
      .Key("manifest")
      .BeginObject()
      .Key("codec")
      .String(CodecName(header.manifestCodec))
      .Key("storedSize")
      .Number(header.manifestStoredSize)
      .Key("decodedSize")
      .Number(header.manifestDecodedSize)
      .EndObject();
  // The first build is the new one and the rest are old, which is why the loop below starts at 1.
  // With no builds, newBuild is an empty string and oldBuilds an empty array.
  json.Key("newBuild").String(manifest.builds.empty() ? "" : manifest.builds[0]);
  json.Key("oldBuilds").BeginArray();
  for (size_t i = 1; i < manifest.builds.size(); ++i) json.String(manifest.builds[i]);
  json.EndArray().Key("blocks").BeginArray();
  for (const BlockRef& block : manifest.blocks) {
    json.BeginObject()
        .Key("codec")
        .String(CodecName(block.codec))
        .Key("storedSize")
        .Number(block.storedSize)
        .Key("decodedSize")
        .Number(block.decodedSize)
        .EndObject();
  }
  json.EndArray().Key("entries").BeginArray();
  for (const ManifestEntry& entry : manifest.entries) JsonEntry(json, manifest, entry);
  json.EndArray().EndObject();
}

}  // namespace

int RunShow(Arguments args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> positional(args.begin(), args.end());
  const auto jsonFlag = std::find(positional.begin(), positional.end(), "--json");
  const bool asJson = jsonFlag != positional.end();
  if (asJson) positional.erase(jsonFlag);
  if (const int refused = RefuseOptions("show", positional, err); refused != kExitOk) {
    return refused;
  }
  if (positional.size() != 1) return UsageError("show", err);
  std::ostringstream problem;
  std::unique_ptr<PatchInput> input = OpenPatchInput(positional[0], problem);
  Result<PatchIndex> index = input ? ReadPatchIndex(*input->data) : Status::kIoError;
  if (input && !index.ok()) {
    problem << "tilv2patch show: " << StatusDescription(index.status()) << " ("
            << StatusName(index.status()) << ")\n";
  }
  if (!input || !index.ok()) {
    err << problem.str();
    // With --json a failure is a JSON object too, so a pipeline always parses.
    if (asJson) {
      std::string text = problem.str();
      while (!text.empty() && text.back() == '\n') text.pop_back();
      JsonWriter json(out);
      json.BeginObject().Key("command").String("show").Key("ok").Bool(false).Key("error");
      json.String(text).EndObject();
    }
    return kExitFailed;
  }
  const Status intact =
      CheckDataHash(*input->data, index->header, [](uint64_t) { return !StopRequested(); });
  if (intact == Status::kStopped) {
    err << StoppedMessage("show", "nothing was shown");
    return kExitFailed;
  }
  const PatchHeader& header = index->header;
  const Manifest& manifest = index->manifest;
  if (asJson) {
    ShowJson(*input, *index, intact, out);
    return intact == Status::kOk ? kExitOk : kExitFailed;
  }
  out << (input->packaged
              ? "packaged updater, patch data at offset " + std::to_string(input->dataOffset)
              : std::string("bare patch data"))
      << "\nformat version " << header.formatVersion << ", " << header.totalSize
      << " bytes: manifest " << header.manifestStoredSize << " bytes ("
      << CodecName(header.manifestCodec) << ", " << header.manifestDecodedSize << " decoded), "
      << manifest.blocks.size() << " blocks, " << manifest.entries.size() << " entries\n"
      << "patch id " << ToHex(header.dataHash) << "\n"
      << "checksums: " << (intact == Status::kOk ? "all sections intact" : "DATA CORRUPT") << "\n";
  out << "builds: " << manifest.builds[0] << ", from " << manifest.builds.size() - 1
      << " old builds:";
  for (size_t i = 1; i < manifest.builds.size(); ++i)
    out << (i > 1 ? ", " : " ") << manifest.builds[i];
  out << "\n";
  for (size_t i = 0; i < manifest.blocks.size(); ++i) {
    const BlockRef& block = manifest.blocks[i];
    out << "block " << i << ": " << CodecName(block.codec) << ", " << block.storedSize << " -> "
        << block.decodedSize << " bytes\n";
  }
  for (const ManifestEntry& entry : manifest.entries) ShowEntry(manifest, entry, out);
  return intact == Status::kOk ? kExitOk : kExitFailed;
}

}  // namespace tilv2::cli
