// Incremental decoding of stored, zstd and LZMA blocks with a bounded window. Stored bytes are
// read from the file in blocks of up to kInputChunk, whatever the sizes the caller reads in.
#include "engine/format/stream_reader.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDCtx_advanced, for counting allocations
#include <zstd.h>
#include <zstd_errors.h>

#include "engine/format/lzma_decode.h"

namespace tilv2 {
namespace {

constexpr size_t kInputChunk = 64 * 1024;
constexpr size_t kSkipChunk = 64 * 1024;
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

ZSTD_DCtx* CreateMeteredDecoder(MemoryMeter* meter) {
  return meter ? ZSTD_createDCtx_advanced({MeteredAlloc, MeteredFree, meter}) : ZSTD_createDCtx();
}

struct StreamReader::Decoder {
  ZSTD_DCtx* context = nullptr;
  std::unique_ptr<LzmaDecoder> lzma;  // created from the block's first stored bytes
  std::array<uint8_t, kMaxLzmaPropertyBytes> lzmaProperties{};
  size_t lzmaPropertiesRead = 0;
  bool lzmaFinished = false;
  bool zstdFrameEnded = false;  // the last zstd call ended a frame
  Bytes input;
  ZSTD_inBuffer in{nullptr, 0, 0};
  Bytes scratch;  // where the bytes between extents are decoded and dropped
  ~Decoder() { ZSTD_freeDCtx(context); }
};

StreamReader::StreamReader(ReadFile& file, const BlockRef& block, const StreamRef& stream,
                           MemoryMeter* meter)
    : file_(file), block_(block), extents_(stream.extents), size_(stream.Size()) {
  if (extents_.empty()) return;
  if (block_.codec != Codec::kStored && block_.codec != Codec::kZstd &&
      block_.codec != Codec::kLzma && block_.codec != Codec::kLzma2) {
    return;
  }
  // Every codec reads its stored bytes ahead through one buffer, at most the block's size.
  decoder_ = std::make_unique<Decoder>();
  decoder_->input.resize(size_t(std::min<uint64_t>(kInputChunk, block_.storedSize)));
  decoder_->in.src = decoder_->input.data();
  if (meter) {
    meter->current += decoder_->input.size() + kSkipChunk;
    meter->peak = std::max(meter->peak, meter->current);
  }
  if (block_.codec != Codec::kZstd) return;
  decoder_->context = CreateMeteredDecoder(meter);
  if (decoder_->context) {
    ZSTD_DCtx_setParameter(decoder_->context, ZSTD_d_windowLogMax, kMaxWindowLog);
  }
}

StreamReader::~StreamReader() = default;

Status StreamReader::Refill() {
  const size_t take =
      size_t(std::min<uint64_t>(decoder_->input.size(), block_.storedSize - consumed_));
  std::span<uint8_t> chunk(decoder_->input.data(), take);
  if (Status status = file_.ReadAt(block_.offset + consumed_, chunk); status != Status::kOk) {
    return status;
  }
  consumed_ += take;
  decoder_->in.size = take;
  decoder_->in.pos = 0;
  return work_ && !work_(take) ? Status::kStopped : Status::kOk;
}

Status StreamReader::DecodeNext(std::span<uint8_t> out) {
  if (out.size() > block_.decodedSize - position_) return Status::kBadPatch;
  if (block_.codec == Codec::kStored) return ReadStored(out);
  if (block_.codec == Codec::kLzma || block_.codec == Codec::kLzma2) {
    if (Status status = DecodeLzma(out); status != Status::kOk) return status;
    position_ += out.size();
    return position_ == block_.decodedSize ? CheckCodecEnd() : Status::kOk;
  }
  if (block_.codec != Codec::kZstd) return Status::kUnsupported;
  if (!decoder_->context) return Status::kOutOfMemory;
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  while (output.pos < output.size) {
    ZSTD_inBuffer& in = decoder_->in;
    if (in.pos == in.size && consumed_ < block_.storedSize) {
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
    decoder_->zstdFrameEnded = result == 0;
    if (output.pos == before && in.pos == inBefore && consumed_ == block_.storedSize &&
        in.pos == in.size) {
      return Status::kBadPatch;  // the stored bytes end before the decoded size is reached
    }
  }
  position_ += out.size();
  return position_ == block_.decodedSize ? CheckCodecEnd() : Status::kOk;
}

// The block's last byte is decoded: its coded data must end here, at the codec's own end (the
// end of a zstd frame, LZMA2's end marker, raw LZMA's last symbol), with no stored byte after.
// Whatever followed would be data no reader looks at, in a patch taken for good.
Status StreamReader::CheckCodecEnd() {
  Decoder& decoder = *decoder_;
  ZSTD_inBuffer& in = decoder.in;
  const bool lzma = block_.codec == Codec::kLzma || block_.codec == Codec::kLzma2;
  uint8_t beyond = 0;  // a byte decoded past the declared size would land here
  while (lzma ? !decoder.lzmaFinished : !decoder.zstdFrameEnded) {
    if (in.pos == in.size && consumed_ < block_.storedSize) {
      if (Status status = Refill(); status != Status::kOk) return status;
    }
    const size_t inBefore = in.pos;
    size_t produced = 0;
    if (lzma) {
      size_t consumed = 0;
      const ByteView input(static_cast<const uint8_t*>(in.src) + in.pos, in.size - in.pos);
      if (Status status = decoder.lzma->Decode(input, std::span<uint8_t>(&beyond, 1), consumed,
                                               produced, decoder.lzmaFinished);
          status != Status::kOk) {
        return status;
      }
      in.pos += consumed;
    } else {
      ZSTD_outBuffer output{&beyond, 1, 0};
      const size_t result = ZSTD_decompressStream(decoder.context, &output, &in);
      if (ZSTD_isError(result)) return Status::kBadPatch;
      decoder.zstdFrameEnded = result == 0;
      produced = output.pos;
    }
    if (produced != 0) return Status::kBadPatch;  // more bytes than the block declares
    if (in.pos == inBefore && !(lzma ? decoder.lzmaFinished : decoder.zstdFrameEnded)) {
      return Status::kBadPatch;  // the stored bytes end (or stall) before the codec's end
    }
  }
  if (in.pos != in.size || consumed_ != block_.storedSize) return Status::kBadPatch;
  return Status::kOk;
}

// Stored bytes at position_: from the buffer read ahead when it holds them; a read at least a
// buffer long goes straight to the file, a shorter one refills the buffer from position_.
Status StreamReader::ReadStored(std::span<uint8_t> out) {
  ZSTD_inBuffer& in = decoder_->in;
  for (size_t done = 0; done < out.size();) {
    const uint64_t at = position_ + done;
    if (at >= bufferStart_ && at < bufferStart_ + in.size) {
      const size_t from = size_t(at - bufferStart_);
      const size_t take = std::min(in.size - from, out.size() - done);
      std::memcpy(out.data() + done, decoder_->input.data() + from, take);
      done += take;
      continue;
    }
    if (out.size() - done >= decoder_->input.size()) {
      if (Status s = file_.ReadAt(block_.offset + at, out.subspan(done)); s != Status::kOk)
        return s;
      break;
    }
    const size_t take = size_t(std::min<uint64_t>(decoder_->input.size(), block_.storedSize - at));
    if (Status s =
            file_.ReadAt(block_.offset + at, std::span<uint8_t>(decoder_->input.data(), take));
        s != Status::kOk) {
      return s;
    }
    bufferStart_ = at;
    in.size = take;
  }
  position_ += out.size();
  return Status::kOk;
}

// Fills `out` from the LZMA decoder; the stream may not end before the last byte asked.
Status StreamReader::DecodeLzma(std::span<uint8_t> out) {
  Decoder& decoder = *decoder_;
  ZSTD_inBuffer& in = decoder.in;
  size_t done = 0;
  while (done < out.size()) {
    if (in.pos == in.size && consumed_ < block_.storedSize) {
      if (Status status = Refill(); status != Status::kOk) return status;
    }
    if (!decoder.lzma) {
      if (in.pos == in.size) return Status::kBadPatch;
      decoder.lzmaProperties[decoder.lzmaPropertiesRead++] =
          static_cast<const uint8_t*>(in.src)[in.pos++];
      const LzmaForm form = block_.codec == Codec::kLzma ? LzmaForm::kRaw : LzmaForm::kLzma2;
      if (decoder.lzmaPropertiesRead < LzmaPropertyBytes(form)) continue;
      Result<std::unique_ptr<LzmaDecoder>> created = LzmaDecoder::Create(
          form, std::span(decoder.lzmaProperties).first(LzmaPropertyBytes(form)),
          block_.decodedSize);
      if (!created.ok()) return created.status();
      decoder.lzma = std::move(*created);
      continue;
    }
    if (decoder.lzmaFinished) return Status::kBadPatch;  // the end came before the size
    size_t consumed = 0, produced = 0;
    const ByteView input(static_cast<const uint8_t*>(in.src) + in.pos, in.size - in.pos);
    if (Status status = decoder.lzma->Decode(input, out.subspan(done), consumed, produced,
                                             decoder.lzmaFinished);
        status != Status::kOk) {
      return status;
    }
    in.pos += consumed;
    done += produced;
    if (consumed == 0 && produced == 0 && !decoder.lzmaFinished && consumed_ == block_.storedSize &&
        in.pos == in.size) {
      return Status::kBadPatch;  // the stored bytes end early
    }
  }
  return Status::kOk;
}

Status StreamReader::Read(std::span<uint8_t> out) {
  if (out.size() > Remaining()) return Status::kBadPatch;
  if (out.empty()) return Status::kOk;
  if (!decoder_) return Status::kUnsupported;  // a codec this reader does not know
  while (!out.empty()) {
    const Extent& extent = extents_[extent_];
    if (block_.codec == Codec::kStored) {
      position_ = extent.offset + intoExtent_;  // stored bytes are read in place
    } else if (intoExtent_ == 0 && position_ < extent.offset) {
      // Decode and drop the bytes before the extent (other streams of the block).
      decoder_->scratch.resize(kSkipChunk);
      while (position_ < extent.offset) {
        const size_t take = size_t(std::min<uint64_t>(kSkipChunk, extent.offset - position_));
        if (Status s = DecodeNext(std::span<uint8_t>(decoder_->scratch.data(), take));
            s != Status::kOk) {
          return s;
        }
        if (work_ && !work_(take)) return Status::kStopped;
      }
    }
    const size_t take = size_t(std::min<uint64_t>(out.size(), extent.length - intoExtent_));
    if (Status s = DecodeNext(out.first(take)); s != Status::kOk) return s;
    out = out.subspan(take);
    intoExtent_ += take;
    delivered_ += take;
    if (intoExtent_ == extent.length) {
      ++extent_;
      intoExtent_ = 0;
    }
  }
  return Status::kOk;
}

Status StreamReader::Finish() const {
  return delivered_ == size_ ? Status::kOk : Status::kBadPatch;
}

Result<Bytes> ReadWholeStream(ReadFile& file, const BlockRef& block, const StreamRef& stream,
                              const WorkHook& onWork) {
  if (stream.Size() > (64u << 20)) return Status::kBadArgument;
  Bytes bytes(size_t(stream.Size()));
  StreamReader reader(file, block, stream);
  reader.SetWorkHook(onWork);
  // In pieces, so that a stop is seen while a long stream decodes.
  constexpr size_t kPiece = 1u << 20;
  for (size_t done = 0; done < bytes.size();) {
    const size_t take = std::min(kPiece, bytes.size() - done);
    if (Status s = reader.Read(std::span<uint8_t>(bytes).subspan(done, take)); s != Status::kOk) {
      return s;
    }
    done += take;
    if (onWork && !onWork(take)) return Status::kStopped;
  }
  if (Status status = reader.Finish(); status != Status::kOk) return status;
  return bytes;
}

}  // namespace tilv2
