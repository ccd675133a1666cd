// The x64 transform's readers over an old image: a byte of shift, then the image. The layout
// (PE32+ or ELF; a section's extent within the file), the reference scan and a prediction of
// the whole image moved by the shift must stay within the file, and the references must be sorted,
// disjoint and hold the values the file holds.
#include "engine/format/x64_layout.h"
#include "engine/rebuild/x86_predictor.h"
#include "engine/rebuild/x86_references.h"
#include "fuzz_support.h"

using namespace tilv2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t shift = data[0];
  const ByteView image(data + 1, size - 1);
  MemoryReadFile file(image);
  Result<PeLayout> layout = ParseX64Layout(file);
  if (!layout.ok()) return 0;
  for (const PeSection& section : layout->sections) {
    if (section.extent != 0 && uint64_t(section.rawOffset) + section.extent > image.size()) {
      fuzz::Broken("extent beyond the file");
    }
  }
  Result<std::vector<X86Reference>> references = FindX86References(file, *layout);
  if (!references.ok()) return 0;
  for (size_t i = 0; i < references->size(); ++i) {
    const X86Reference& reference = (*references)[i];
    if (uint64_t(reference.Field()) + 4 > image.size()) fuzz::Broken("field beyond the file");
    if (i > 0 && reference.Field() < (*references)[i - 1].Field() + 4) fuzz::Broken("overlap");
    if (reference.value != LoadLe32(image.data() + reference.Field())) fuzz::Broken("value");
  }
  if (image.size() <= shift) return 0;
  const std::vector<Equivalence> equivalences = {{0, shift, image.size() - shift},
                                                 {shift, 0, image.size() - shift}};
  const X86Predictor predictor(*layout, *layout, std::move(*references), equivalences);
  for (const Equivalence& e : equivalences) {
    Bytes bytes(image.begin() + ptrdiff_t(e.oldStart),
                image.begin() + ptrdiff_t(e.oldStart + e.length));
    predictor.Predict(e.oldStart, e.newStart, bytes);
  }
  return 0;
}
