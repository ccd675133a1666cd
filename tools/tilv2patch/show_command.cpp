// tilv2patch show PATCH: the header and manifest of a patch, and the builds it updates.
#include "cli.h"
#include "patch_format.h"
#include "patch_input.h"

namespace tilv2::cli {
namespace {

std::string_view CodecName(Codec codec) {
  switch (codec) {
    case Codec::kStored:
      return "stored";
    case Codec::kZstd:
      return "zstd";
    case Codec::kXz:
      return "xz";
  }
  return "?";
}

std::string Describe(const ContentId& content) {
  return std::to_string(content.size) + " bytes sha256 " + ToHex(content.sha256);
}

std::string DescribeStream(const Manifest& manifest, const StreamRef& stream) {
  if (stream.extents.empty()) return "empty";
  return std::to_string(stream.Size()) + " bytes in block " + std::to_string(stream.block) + " (" +
         std::string(CodecName(manifest.blocks[stream.block].codec)) + ", " +
         std::to_string(stream.extents.size()) + " extents)";
}

void ShowEntry(const Manifest& manifest, const ManifestEntry& entry, std::ostream& out) {
  out << OperationName(entry.op) << " " << entry.path;
  if (entry.fallback) out << " (fallback for any installed content)";
  if (entry.op == Operation::kFile) {
    out << "\n    new " << Describe(manifest.contents[entry.newContent]);
  }
  for (uint32_t old : entry.oldContents) out << "\n    old " << Describe(manifest.contents[old]);
  for (const Recipe& recipe : entry.recipes) {
    static constexpr const char* kDeltaStreams[] = {"control", "diff", "extra"};
    out << "\n    " << MethodName(recipe.method);
    switch (recipe.method) {
      case Method::kCopy:
        out << " of " << recipe.sourcePath;
        break;
      case Method::kDelta:
        out << " from " << (recipe.sourcePath.empty() ? entry.path : recipe.sourcePath) << " ("
            << Describe(manifest.contents[recipe.sourceContent]) << ")";
        for (size_t i = 0; i < recipe.streams.size(); ++i) {
          out << "\n        " << kDeltaStreams[i] << ": "
              << DescribeStream(manifest, recipe.streams[i]);
        }
        break;
      case Method::kWhole:
        out << " content: " << DescribeStream(manifest, recipe.streams[0]);
        break;
    }
  }
  out << "\n";
}

}  // namespace

int RunShow(Arguments args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1) return UsageError("show", err);
  std::unique_ptr<PatchInput> input = OpenPatchInput(args[0], err);
  if (!input) return kExitFailed;
  Result<PatchIndex> index = ReadPatchIndex(*input->data);
  if (!index.ok()) {
    err << "tilv2patch show: " << StatusDescription(index.status()) << " ("
        << StatusName(index.status()) << ")\n";
    return kExitFailed;
  }
  const Status intact = CheckDataHash(*input->data, index->header, {});
  const PatchHeader& header = index->header;
  const Manifest& manifest = index->manifest;
  out << (input->packaged ? "packaged updater, patch data at offset " +
                                std::to_string(input->file->Size() - 16 - header.totalSize)
                          : std::string("bare patch data"))
      << "\nformat version " << header.formatVersion << ", " << header.totalSize
      << " bytes: manifest " << header.manifestStoredSize << " bytes ("
      << CodecName(header.manifestCodec) << ", " << header.manifestDecodedSize << " decoded), "
      << manifest.blocks.size() << " blocks, " << manifest.entries.size() << " entries\n"
      << "patch id " << ToHex(header.dataSha256) << "\n"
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
