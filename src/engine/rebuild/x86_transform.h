// The x86 transform: predicts how the references of a 32-bit PE image change when its code
// and data move, so a delta only pays for what really changed.
//
// A reference is a 4-byte field that names another place of the image:
//   rel32  the displacement of CALL (E8), JMP (E9) and Jcc (0F 80..8F) into executable code,
//          found by a linear scan of the executable sections
//   abs32  an absolute address listed in the image's base relocation table (HIGHLOW entries)
// When the delta copies a stretch of old content to a new position (an "add" record), each
// old reference in the stretch is rewritten as it would read if its target had moved the way
// the delta moved the content around it: the target's old file offset is carried through the
// delta's own records (the equivalences) to the new file offset, and from there, through the
// new image's section table, to a new address. The diff then holds only the references that
// did not move with their targets. The builder and the applier run the same code on the same
// input (the old file, the new section table carried in the patch, the decoded control
// records), so they predict the same bytes.
//
// In a patch, a delta with this transform carries the new image's layout (WritePeLayout) at
// the head of its control stream, before the control records.
//
// Memory: 8 bytes per old reference and 24 per equivalence (32 while the predictor is made),
// and two search tables of at most 256 KiB each; both counts are capped so the applier stays
// bounded (kMaxX86References, kMaxEquivalences; for x86-64 images kMaxX64References,
// kMaxX64Equivalences).
//
// The layout is pe_layout.h's, the references x86_references.h's, the predictor
// x86_predictor.h's; here is what an applier sets up for one delta.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/common/byte_io.h"
#include "engine/common/file_system.h"
#include "engine/common/result.h"
#include "engine/format/pe_layout.h"
#include "engine/rebuild/x86_predictor.h"
#include "engine/rebuild/x86_references.h"

namespace tilv2 {

inline constexpr uint64_t kMaxX86ControlSize = 16u << 20;  // the decoded control stream
inline constexpr uint64_t kMaxX64ControlSize = 64u << 20;  // the same for x86-64 images

// The images a transform covers: 32-bit PE (pe_layout.h) or x86-64 PE32+ and ELF
// (x64_layout.h). The x64 transform is the x86 one over those images, with their references
// (x64_references.h) and larger caps.
enum class CodeTransform : uint8_t { kX86, kX64 };
inline uint64_t MaxControlSize(CodeTransform transform) {
  return transform == CodeTransform::kX86 ? kMaxX86ControlSize : kMaxX64ControlSize;
}
// The layout of an old or new image the transform covers; kUnsupported for any other file.
Result<PeLayout> ParseTransformLayout(ReadFile& file, CodeTransform transform);

// What the applier needs for a delta with the x86 transform: the predictor, built from the
// old image and the whole decoded control stream (layout, then records), and where the
// records start in it. kUnsupported when the old file is not an image the transform covers.
struct X86Apply {
  std::unique_ptr<X86Predictor> predictor;
  size_t recordsOffset = 0;
};
// The old image of such a delta, looked at before its control stream is decoded: its layout
// and, given `scanFile` (the old file opened once more) where the layout allows, the scan of
// its references, already running while the control stream decodes and the delta runs.
struct X86OldImage {
  Result<PeLayout> layout = Status::kUnsupported;
  std::unique_ptr<ReferenceScan> scan;
};
X86OldImage OpenX86OldImage(ReadFile& old, std::unique_ptr<ReadFile> scanFile,
                            CodeTransform transform = CodeTransform::kX86);
// Where the references are found here, `onScanned` hears of the scan (FindX86References).
Result<X86Apply> PrepareX86Apply(ReadFile& old, ByteView control, uint64_t newSize,
                                 X86OldImage image,
                                 const std::function<bool(uint64_t bytes)>& onScanned = {});
// The same with the references found first.
Result<X86Apply> PrepareX86Apply(ReadFile& old, ByteView control, uint64_t newSize,
                                 CodeTransform transform = CodeTransform::kX86);

}  // namespace tilv2
