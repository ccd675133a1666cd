// tilv2patch show PATCH: the header and manifest of a patch.
#include "cli.h"
#include "patch_format.h"
#include "patch_input.h"

namespace tilv2::cli {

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
  const Status payloads = VerifyPayloads(*input->data, index->manifest, {});
  const PatchHeader& header = index->header;
  out << (input->packaged ? "packaged updater, patch data at offset " +
                                std::to_string(input->file->Size() - 16 - header.totalSize)
                          : std::string("bare patch data"))
      << "\nformat version " << header.formatVersion << ", " << header.totalSize
      << " bytes, manifest " << header.manifestSize << " bytes, " << index->manifest.entries.size()
      << " entries\n"
      << "patch id " << ToHex(header.manifestSha256) << "\n"
      << "checksums: " << (payloads == Status::kOk ? "all sections intact" : "PAYLOAD CORRUPT")
      << "\n";
  static constexpr const char* kCodecs[] = {"stored", "zstd", "xz"};
  static constexpr const char* kRoles[] = {"?", "content", "control", "diff", "extra"};
  for (const ManifestEntry& entry : index->manifest.entries) {
    out << OperationName(entry.op) << " " << entry.path;
    if (entry.op == Operation::kPatchFile || entry.op == Operation::kReplaceFile ||
        entry.op == Operation::kDeleteFile) {
      out << "\n    old " << entry.oldSize << " bytes sha256 " << ToHex(entry.oldSha256);
    }
    if (entry.op == Operation::kPatchFile || entry.op == Operation::kReplaceFile ||
        entry.op == Operation::kAddFile) {
      out << "\n    new " << entry.newSize << " bytes sha256 " << ToHex(entry.newSha256);
    }
    for (const PayloadRef& payload : entry.payloads) {
      out << "\n    " << kRoles[size_t(payload.role) < 5 ? size_t(payload.role) : 0] << ": "
          << kCodecs[size_t(payload.codec) < 3 ? size_t(payload.codec) : 0] << " "
          << payload.storedSize << " -> " << payload.decodedSize << " bytes";
    }
    out << "\n";
  }
  return payloads == Status::kOk ? kExitOk : kExitFailed;
}

}  // namespace tilv2::cli
