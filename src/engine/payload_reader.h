// PayloadReader: the decoded bytes of one payload, read in order with bounded memory.
//
// It reads the stored bytes through a ReadFile in blocks of up to 256 KiB and decodes them
// incrementally; a zstd frame whose window exceeds 2^kMaxWindowLog, or an LZMA2 dictionary
// above kMaxLzmaDictionary, is refused, so a reader never holds more than that window plus
// fixed buffers, whatever the payload size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "file_system.h"
#include "patch_format.h"

namespace tilv2 {

// Counts the bytes the decoders allocate (current and peak), so memory bounds can be shown.
struct MemoryMeter {
  size_t current = 0;
  size_t peak = 0;
};

class PayloadReader {
 public:
  // `file` must outlive the reader. `meter` may be null.
  PayloadReader(ReadFile& file, const PayloadRef& payload, MemoryMeter* meter = nullptr);
  ~PayloadReader();
  PayloadReader(const PayloadReader&) = delete;
  PayloadReader& operator=(const PayloadReader&) = delete;

  // Fills `out` entirely; reading past the declared decoded size, or data that does not
  // decode, is kBadPatch.
  Status Read(std::span<uint8_t> out);
  // kOk when exactly decodedSize bytes were read and nothing is left in the payload.
  Status Finish();

  uint64_t DecodedRemaining() const { return payload_.decodedSize - decoded_; }

 private:
  Status Refill();
  Status ReadStored(std::span<uint8_t> out);
  Status ReadLzma(std::span<uint8_t> out);

  struct Decoder;
  ReadFile& file_;
  PayloadRef payload_;
  uint64_t decoded_ = 0;   // decoded bytes handed out so far
  uint64_t consumed_ = 0;  // stored bytes read from the file so far
  std::unique_ptr<Decoder> decoder_;
};

// Reads a whole payload into memory (for small payloads in tests and tools).
Result<Bytes> ReadWholePayload(ReadFile& file, const PayloadRef& payload);

}  // namespace tilv2
