// The lz recipe's decoder, zstd and LZMA frames: u16 new size, then the lz stream (stored),
// against a fixed 4 KiB old content.
#include "engine/rebuild/lz_apply.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Bytes old = testing::TextBytes(4096, 7);
  if (size < 2) return 0;
  const uint64_t newSize = LoadLe16(data);
  MemoryReadFile input(ByteView(data, size)), oldFile(old);
  const BlockRef block{Codec::kStored, size, size, 0};
  StreamRef stream;
  if (size > 2) stream.extents.push_back({2, size - 2});
  StreamReader frames(input, block, stream);
  CountingSink sink;
  const Status status = ApplyLz(oldFile, frames, newSize, sink, {});
  if (status == Status::kOk && sink.written != newSize) fuzz::Broken("wrong output size");
  return 0;
}
