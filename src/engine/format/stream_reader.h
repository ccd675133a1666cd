// StreamReader: the decoded bytes of one stream (extents of one block), read in order with
// bounded memory.
//
// It reads the block's stored bytes through a ReadFile in blocks of up to 64 KiB and decodes them
// incrementally, decoding and dropping the bytes between the stream's extents; a zstd frame
// whose window exceeds 2^kMaxWindowLog, or an LZMA dictionary above kMaxLzmaDictionary, is
// refused, so a reader never holds more than that window plus fixed buffers, whatever the
// block size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/common/file_system.h"
#include "engine/common/streams.h"
#include "engine/format/patch_format.h"

struct ZSTD_DCtx_s;  // zstd's decoding context (ZSTD_DCtx of zstd.h)

namespace tilv2 {

// Counts the bytes the decoders allocate (current and peak), so memory bounds can be shown.
struct MemoryMeter {
  size_t current = 0;
  size_t peak = 0;
};

// A zstd decoding context whose allocations `meter` counts (a plain one when it is null); null
// when there is no memory for it. Freed with ZSTD_freeDCtx.
::ZSTD_DCtx_s* CreateMeteredDecoder(MemoryMeter* meter);

// Told of work a stream reader does that hands out no byte (stored bytes read, bytes of other
// streams decoded and dropped); false asks the reader to stop (kStopped).
using WorkHook = std::function<bool(uint64_t bytes)>;

class StreamReader final : public ByteStream {
 public:
  // `file` (the patch data) must outlive the reader; `block` and `stream` are copied.
  // `meter` may be null.
  StreamReader(ReadFile& file, const BlockRef& block, const StreamRef& stream,
               MemoryMeter* meter = nullptr);
  ~StreamReader() override;
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Fills `out` entirely; reading past the stream's size, or data that does not decode to
  // the block's declared size, is kBadPatch.
  Status Read(std::span<uint8_t> out) override;
  Status Finish() const override;

  uint64_t Remaining() const override { return size_ - delivered_; }

  // `hook` hears of every chunk of work that delivers nothing, so a reader that skips far into
  // its block, or reads many stored bytes for few decoded ones, can be stopped on the way.
  void SetWorkHook(WorkHook hook) { work_ = std::move(hook); }

 private:
  // Decodes the block's next `out.size()` bytes (from `position_` on).
  Status DecodeNext(std::span<uint8_t> out);
  Status ReadStored(std::span<uint8_t> out);
  Status DecodeLzma(std::span<uint8_t> out);
  Status CheckCodecEnd();
  Status Refill();

  struct Decoder;
  ReadFile& file_;
  BlockRef block_;
  std::vector<Extent> extents_;
  uint64_t size_ = 0;
  size_t extent_ = 0;         // the extent being read
  uint64_t intoExtent_ = 0;   // bytes of it already delivered
  uint64_t delivered_ = 0;    // stream bytes handed out so far
  uint64_t position_ = 0;     // block bytes decoded so far
  uint64_t consumed_ = 0;     // stored bytes read from the file so far
  uint64_t bufferStart_ = 0;  // stored blocks: where the bytes read ahead begin
  std::unique_ptr<Decoder> decoder_;
  WorkHook work_;
};

// Reads a whole stream into memory (small streams: at most 64 MiB). `onWork` (may be empty)
// hears of the work as it goes, the bytes read included; its false stops the read (kStopped).
Result<Bytes> ReadWholeStream(ReadFile& file, const BlockRef& block, const StreamRef& stream,
                              const WorkHook& onWork = {});

}  // namespace tilv2
