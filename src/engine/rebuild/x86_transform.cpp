// Setting up the x86 transform for one delta: the old image's layout and references, the
// new layout and the equivalences from the control stream.
#include "engine/rebuild/x86_transform.h"

#include <utility>

#include "engine/format/x64_layout.h"

namespace tilv2 {

// Turns an old image and a decoded control stream into the predictor for one delta. The old image
// is opened first, which may start a reference scan; preparation then reads the new layout,
// settles the references and parses the equivalences. A failed parse of the old layout is not
// reported on opening but travels inside X86OldImage until PrepareX86Apply returns it.
Result<PeLayout> ParseTransformLayout(ReadFile& file, CodeTransform transform) {
  return transform == CodeTransform::kX86 ? ParsePeLayout(file) : ParseX64Layout(file);
}

X86OldImage OpenX86OldImage(ReadFile& old, std::unique_ptr<ReadFile> scanFile,
                            CodeTransform transform) {
  X86OldImage image;
  image.layout = ParseTransformLayout(old, transform);
  // The layout is tested first because Streams dereferences it. Without a scan, PrepareX86Apply
  // finds the references itself before it returns.
  if (image.layout.ok() && scanFile && scanFile->Size() == old.Size() &&
      ReferenceScan::Streams(*image.layout)) {
    image.scan = std::make_unique<ReferenceScan>(std::move(scanFile), *image.layout);
  }
  return image;
}

Result<X86Apply> PrepareX86Apply(ReadFile& old, ByteView control, uint64_t newSize,
                                 CodeTransform transform) {
  return PrepareX86Apply(old, control, newSize, OpenX86OldImage(old, nullptr, transform));
}

Result<X86Apply> PrepareX86Apply(ReadFile& old, ByteView control, uint64_t newSize,
                                 X86OldImage image,
                                 const std::function<bool(uint64_t bytes)>& onScanned) {
  ByteReader reader(control);
  PeLayout newLayout;
  if (!ReadPeLayout(reader, newLayout)) return Status::kBadPatch;
  Result<PeLayout>& oldLayout = image.layout;
  if (!oldLayout.ok()) return oldLayout.status();
  std::unique_ptr<ReferenceScan>& scan = image.scan;
  std::vector<X86Reference> references;
  // A running scan is not waited for, so its failure surfaces later, when the predictor filters
  // content.
  if (!scan) {
    Result<std::vector<X86Reference>> found = FindX86References(old, *oldLayout, onScanned);
    if (!found.ok()) return found.status();
    references = std::move(*found);
  }
  // Counted from the start of `control`: after a 60-byte layout the records begin at 60.
  const size_t recordsOffset = reader.Position();
  // The cap comes from the old layout, so this must precede the moves below, which empty `image`.
  Result<std::vector<Equivalence>> equivalences = EquivalencesOfControl(
      control.subspan(recordsOffset), old.Size(), newSize, MaxEquivalences(*oldLayout));
  if (!equivalences.ok()) return equivalences.status();
  X86Apply apply;
  if (scan) {
    apply.predictor = std::make_unique<X86Predictor>(std::move(*oldLayout), std::move(newLayout),
                                                     std::move(scan), std::move(*equivalences));
  } else {
    apply.predictor =
        std::make_unique<X86Predictor>(std::move(*oldLayout), std::move(newLayout),
                                       std::move(references), std::move(*equivalences));
  }
  apply.recordsOffset = recordsOffset;
  return apply;
}

}  // namespace tilv2
