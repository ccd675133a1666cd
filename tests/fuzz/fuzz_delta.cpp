// The delta decoder: u16 new size, u16 control length, u16 diff length, then the control, diff
// and extra streams (stored), against a fixed 4 KiB old content.
#include <algorithm>

#include "engine/rebuild/delta_apply.h"
#include "fuzz_support.h"

using namespace tilv2;

namespace {

class CountingSink final : public ByteSink {
 public:
  Status Write(std::span<const uint8_t> data) override {
    written += data.size();
    return Status::kOk;
  }
  uint64_t written = 0;
};

// An empty stream gets no extent at all, rather than one of zero length.
StreamRef Stored(uint64_t offset, uint64_t size) {
  StreamRef stream;
  if (size != 0) stream.extents.push_back({offset, size});
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Bytes old = testing::TextBytes(4096, 7);
  if (size < 6) return 0;
  const uint64_t newSize = LoadLe16(data);
  // Each length is cut to what is left after the 6-byte header, so the three streams exactly cover
  // the rest of the input. With 20 bytes, control 10 and diff 9, diff is cut to 4 and extra gets
  // 0.
  const size_t control = std::min<size_t>(LoadLe16(data + 2), size - 6);
  const size_t diff = std::min<size_t>(LoadLe16(data + 4), size - 6 - control);
  MemoryReadFile input(ByteView(data, size)), oldFile(old);
  // The whole input is one stored block, so stream offsets are input offsets and start at 6.
  const BlockRef block{Codec::kStored, size, size, 0};
  StreamReader controlStream(input, block, Stored(6, control));
  StreamReader diffStream(input, block, Stored(6 + control, diff));
  StreamReader extraStream(input, block, Stored(6 + control + diff, size - 6 - control - diff));
  CountingSink sink;
  const Status status =
      ApplyDelta(oldFile, controlStream, diffStream, extraStream, newSize, sink, {});
  // Errors are fine for malformed input; success must have written exactly newSize bytes.
  if (status == Status::kOk && sink.written != newSize) fuzz::Broken("wrong output size");
  return 0;
}
