// Incremental decoding of stored and zstd payloads with a bounded window. Stored bytes are read
// from the file in blocks of up to kInputChunk, whatever the sizes the caller reads in.
#include "payload_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDCtx_advanced, for counting allocations
#include <zstd.h>
#include <zstd_errors.h>

#include "lzma_decode.h"

namespace tilv2 {
namespace {

constexpr size_t kInputChunk = 256 * 1024;
constexpr size_t kAllocationHeader = 16;  // keeps the returned blocks 16-byte aligned

void* MeteredAlloc(void* opaque, size_t size) {
  auto* meter = static_cast<MemoryMeter*>(opaque);
  auto* block = static_cast<uint8_t*>(std::malloc(size + kAllocationHeader));
  if (!block) return nullptr;
  *reinterpret_cast<size_t*>(block) = size;
  meter->current += size;
  meter->peak = std::max(meter->peak, meter->current);
  return block + kAllocationHeader;
}

void MeteredFree(void* opaque, void* address) {
  if (!address) return;
  auto* meter = static_cast<MemoryMeter*>(opaque);
  uint8_t* block = static_cast<uint8_t*>(address) - kAllocationHeader;
  meter->current -= *reinterpret_cast<size_t*>(block);
  std::free(block);
}

}  // namespace

struct PayloadReader::Decoder {
  ZSTD_DCtx* context = nullptr;
  std::unique_ptr<LzmaDecoder> lzma;  // xz: created from the first stored byte
  bool lzmaFinished = false;
  Bytes input;
  ZSTD_inBuffer in{nullptr, 0, 0};
  size_t lastResult = 1;  // 0 once a frame has been fully decoded and flushed
  ~Decoder() { ZSTD_freeDCtx(context); }
};

PayloadReader::PayloadReader(ReadFile& file, const PayloadRef& payload, MemoryMeter* meter)
    : file_(file), payload_(payload) {
  if (payload_.codec != Codec::kStored && payload_.codec != Codec::kZstd &&
      payload_.codec != Codec::kXz) {
    return;
  }
  // Every codec reads its stored bytes ahead through one block, at most the payload's size.
  decoder_ = std::make_unique<Decoder>();
  decoder_->input.resize(size_t(std::min<uint64_t>(kInputChunk, payload_.storedSize)));
  decoder_->in.src = decoder_->input.data();
  if (meter) {
    meter->current += decoder_->input.size();
    meter->peak = std::max(meter->peak, meter->current);
  }
  if (payload_.codec != Codec::kZstd) return;
  decoder_->context =
      meter ? ZSTD_createDCtx_advanced({MeteredAlloc, MeteredFree, meter}) : ZSTD_createDCtx();
  if (decoder_->context) {
    ZSTD_DCtx_setParameter(decoder_->context, ZSTD_d_windowLogMax, kMaxWindowLog);
  }
}

PayloadReader::~PayloadReader() = default;

Status PayloadReader::Refill() {
  const size_t take =
      size_t(std::min<uint64_t>(decoder_->input.size(), payload_.storedSize - consumed_));
  std::span<uint8_t> chunk(decoder_->input.data(), take);
  if (Status status = file_.ReadAt(payload_.offset + consumed_, chunk); status != Status::kOk) {
    return status;
  }
  consumed_ += take;
  decoder_->in.size = take;
  decoder_->in.pos = 0;
  return Status::kOk;
}

Status PayloadReader::Read(std::span<uint8_t> out) {
  if (out.size() > DecodedRemaining()) return Status::kBadPatch;
  if (payload_.codec == Codec::kStored) return ReadStored(out);
  if (payload_.codec == Codec::kXz) {
    if (Status status = ReadLzma(out); status != Status::kOk) return status;
    decoded_ += out.size();
    return Status::kOk;
  }
  if (payload_.codec != Codec::kZstd) return Status::kUnsupported;
  if (!decoder_->context) return Status::kOutOfMemory;
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  while (output.pos < output.size) {
    ZSTD_inBuffer& in = decoder_->in;
    if (in.pos == in.size && consumed_ < payload_.storedSize) {
      if (Status status = Refill(); status != Status::kOk) return status;
    }
    const size_t before = output.pos;
    const size_t inBefore = in.pos;
    const size_t result = ZSTD_decompressStream(decoder_->context, &output, &in);
    if (ZSTD_isError(result)) {
      return ZSTD_getErrorCode(result) == ZSTD_error_frameParameter_windowTooLarge
                 ? Status::kUnsupported
                 : Status::kBadPatch;
    }
    decoder_->lastResult = result;
    if (output.pos == before && in.pos == inBefore && consumed_ == payload_.storedSize &&
        in.pos == in.size) {
      return Status::kBadPatch;  // the stored bytes end before the decoded size is reached
    }
  }
  decoded_ += out.size();
  return Status::kOk;
}

// Stored bytes: a read at least a block long goes straight to the file, shorter ones come from
// the block read ahead.
Status PayloadReader::ReadStored(std::span<uint8_t> out) {
  ZSTD_inBuffer& in = decoder_->in;
  if (out.size() > (in.size - in.pos) + (payload_.storedSize - consumed_)) {
    return Status::kBadPatch;  // a descriptor whose sizes disagree
  }
  if (in.pos == in.size && out.size() >= decoder_->input.size()) {
    if (Status status = file_.ReadAt(payload_.offset + consumed_, out); status != Status::kOk) {
      return status;
    }
    consumed_ += out.size();
  } else {
    for (size_t done = 0; done < out.size();) {
      if (in.pos == in.size) {
        if (Status status = Refill(); status != Status::kOk) return status;
      }
      const size_t take = std::min(out.size() - done, in.size - in.pos);
      std::memcpy(out.data() + done, decoder_->input.data() + in.pos, take);
      in.pos += take;
      done += take;
    }
  }
  decoded_ += out.size();
  return Status::kOk;
}

// Fills `out` from the LZMA2 decoder; `out` may be empty (then it only decodes up to the end
// marker, which must come before any further byte).
Status PayloadReader::ReadLzma(std::span<uint8_t> out) {
  Decoder& decoder = *decoder_;
  ZSTD_inBuffer& in = decoder.in;
  uint8_t scratch = 0;
  const bool toEnd = out.empty();
  std::span<uint8_t> target = toEnd ? std::span<uint8_t>(&scratch, 1) : out;
  size_t done = 0;
  while (toEnd ? !decoder.lzmaFinished : done < target.size()) {
    if (in.pos == in.size && consumed_ < payload_.storedSize) {
      if (Status status = Refill(); status != Status::kOk) return status;
    }
    if (!decoder.lzma) {
      if (in.pos == in.size) return Status::kBadPatch;
      Result<std::unique_ptr<LzmaDecoder>> created =
          LzmaDecoder::Create(static_cast<const uint8_t*>(in.src)[in.pos++]);
      if (!created.ok()) return created.status();
      decoder.lzma = std::move(*created);
      continue;
    }
    if (decoder.lzmaFinished) return Status::kBadPatch;  // the end came before the size
    size_t consumed = 0, produced = 0;
    const ByteView input(static_cast<const uint8_t*>(in.src) + in.pos, in.size - in.pos);
    if (Status status = decoder.lzma->Decode(input, target.subspan(done), consumed, produced,
                                             decoder.lzmaFinished);
        status != Status::kOk) {
      return status;
    }
    in.pos += consumed;
    done += produced;
    if (toEnd && produced != 0) return Status::kBadPatch;
    if (consumed == 0 && produced == 0 && !decoder.lzmaFinished &&
        consumed_ == payload_.storedSize && in.pos == in.size) {
      return Status::kBadPatch;  // the stored bytes end early
    }
  }
  return Status::kOk;
}

Status PayloadReader::Finish() {
  if (decoded_ != payload_.decodedSize) return Status::kBadPatch;
  if (payload_.codec == Codec::kStored) return Status::kOk;
  if (payload_.codec == Codec::kXz) {
    if (Status status = ReadLzma({}); status != Status::kOk) return status;
    if (consumed_ != payload_.storedSize || decoder_->in.pos != decoder_->in.size) {
      return Status::kBadPatch;
    }
    return Status::kOk;
  }
  if (payload_.codec != Codec::kZstd) return Status::kUnsupported;
  if (!decoder_->context) return Status::kOutOfMemory;
  // The frame's end (last block flag, checksum) may follow the last decoded byte: decode on
  // with a one-byte window that must stay empty until the frame reports its end.
  uint8_t scratch = 0;
  ZSTD_inBuffer& in = decoder_->in;
  while (decoder_->lastResult != 0) {
    if (in.pos == in.size) {
      if (consumed_ == payload_.storedSize) return Status::kBadPatch;
      if (Status status = Refill(); status != Status::kOk) return status;
    }
    ZSTD_outBuffer output{&scratch, 1, 0};
    const size_t inBefore = in.pos;
    const size_t result = ZSTD_decompressStream(decoder_->context, &output, &in);
    if (ZSTD_isError(result) || output.pos != 0) return Status::kBadPatch;
    decoder_->lastResult = result;
    if (result != 0 && in.pos == inBefore && consumed_ == payload_.storedSize) {
      return Status::kBadPatch;
    }
  }
  if (consumed_ != payload_.storedSize || in.pos != in.size) {
    return Status::kBadPatch;  // more stored bytes than the decoded size accounts for
  }
  return Status::kOk;
}

Result<Bytes> ReadWholePayload(ReadFile& file, const PayloadRef& payload) {
  if (payload.decodedSize > (64u << 20)) return Status::kBadArgument;
  Bytes bytes(size_t(payload.decodedSize));
  PayloadReader reader(file, payload);
  if (Status status = reader.Read(bytes); status != Status::kOk) return status;
  if (Status status = reader.Finish(); status != Status::kOk) return status;
  return bytes;
}

}  // namespace tilv2
