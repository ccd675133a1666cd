// Segment by segment: the segment's header, its source window (in place in the mapped source,
// or read in), then its frame, decoded as it is read.
#include "engine/rebuild/lz_apply.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <zstd.h>
#include <zstd_errors.h>

#include "engine/format/lzma_window_decode.h"

namespace tilv2 {
namespace {

constexpr size_t kChunk = 128 * 1024;
// Windows up to this size are read into memory, larger ones read in place from the mapped
// source: an 8 MiB window read in costs what its pages mapped would, and, read in, the windows
// that slide along a large source leave the pages they left behind out of the process's
// working set; a mapping serves the windows that reading in could not bound.
constexpr uint64_t kMaxReadInWindow = uint64_t(1) << kMaxWindowLog;
struct ContextFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// A varint of the stream, read a byte at a time (the headers are a few bytes per segment).
Status ReadVarint(ByteStream& stream, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    uint8_t byte = 0;
    if (stream.Remaining() == 0) return Status::kBadPatch;
    if (Status s = stream.Read(std::span<uint8_t>(&byte, 1)); s != Status::kOk) return s;
    if (shift == 63 && byte > 1) return Status::kBadPatch;
    value |= uint64_t(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return Status::kOk;
  }
  return Status::kBadPatch;
}

// Holds source[offset, offset + length) in memory, reading only what the last window lacked.
class SourceWindow {
 public:
  explicit SourceWindow(ReadFile& source) : source_(source) {}

  Status Move(uint64_t offset, uint64_t length) {
    if (capacity_ < length) {
      // Taken as it is, not zeroed: every byte the window shows is read in first.
      auto grown = std::make_unique_for_overwrite<uint8_t[]>(size_t(length));
      if (end_ > offset_) std::memcpy(grown.get(), bytes_.get(), size_t(end_ - offset_));
      bytes_ = std::move(grown);
      capacity_ = size_t(length);
    }
    const uint64_t end = offset + length;
    const uint64_t keepBegin = std::max(offset, offset_), keepEnd = std::min(end, end_);
    Status status = Status::kOk;
    if (keepBegin < keepEnd) {
      std::memmove(bytes_.get() + (keepBegin - offset), bytes_.get() + (keepBegin - offset_),
                   size_t(keepEnd - keepBegin));
      status = Read(offset, offset, keepBegin);
      if (status == Status::kOk) status = Read(offset, keepEnd, end);
    } else {
      status = Read(offset, offset, end);
    }
    offset_ = offset;
    end_ = status == Status::kOk ? end : offset;  // a failed read leaves nothing to keep
    return status;
  }
  ByteView View() const { return ByteView(bytes_.get(), size_t(end_ - offset_)); }
  // Frees the bytes held (a window read in place needs none).
  void Release() {
    bytes_.reset();
    capacity_ = 0;
    offset_ = end_ = 0;
  }

 private:
  // Reads source[from, to) into its place in the window that starts at `start`.
  Status Read(uint64_t start, uint64_t from, uint64_t to) {
    if (from >= to) return Status::kOk;
    return source_.ReadAt(from,
                          std::span<uint8_t>(bytes_.get() + (from - start), size_t(to - from)));
  }

  ReadFile& source_;
  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_ = 0;
  uint64_t offset_ = 0, end_ = 0;
};

// An LZMA frame's stream after its properties byte: the frame's bytes, a chunk at a time.
class FrameInput final : public LzmaInput {
 public:
  FrameInput(ByteStream& frames, Bytes& buffer, ByteView first, uint64_t left)
      : frames_(frames), buffer_(buffer), first_(first), left_(left) {}
  Status Next(ByteView& piece) override {
    if (!first_.empty()) {
      piece = first_;
      first_ = {};
      return Status::kOk;
    }
    const size_t take = size_t(std::min<uint64_t>(buffer_.size(), left_));
    if (Status s = frames_.Read(std::span<uint8_t>(buffer_.data(), take)); s != Status::kOk) {
      return s;
    }
    left_ -= take;
    piece = ByteView(buffer_.data(), take);
    return Status::kOk;
  }

 private:
  ByteStream& frames_;
  Bytes& buffer_;
  ByteView first_;
  uint64_t left_;
};

// zstd frames begin with their magic number, whose first byte is no valid LZMA properties
// byte (lc 4 with lp 4).
constexpr uint8_t kZstdMagicFirst = ZSTD_MAGICNUMBER & 0xff;
static_assert((kZstdMagicFirst % 9) + (kZstdMagicFirst / 9 % 5) > 4);

}  // namespace

Status ApplyLz(ReadFile& source, ByteStream& frames, uint64_t newSize, ByteSink& out,
               const ByteProgress& onBytes, MemoryMeter* meter) {
  // The zstd context is made at the first zstd frame; an LZMA frame's output and the zstd
  // context's window are never held at once.
  std::unique_ptr<ZSTD_DCtx, ContextFree> context;
  const uint64_t sourceSize = source.Size();
  Result<ByteView> mapped = Status::kUnsupported;  // mapped at the first window that needs it
  bool mapAsked = false;
  SourceWindow window(source);
  Bytes input(kChunk);
  Bytes segment;  // an LZMA frame's output, the second part of its dictionary
  auto keepSegment = [&](uint64_t length) {
    if (meter) meter->current -= segment.size();
    segment = Bytes();  // a larger buffer replaces the smaller, never beside it
    if (length != 0) segment.resize(size_t(length));
    if (meter) meter->peak = std::max(meter->peak, meter->current += segment.size());
  };
  OutputBlock output(out, onBytes, newSize);
  for (uint64_t done = 0; done < newSize;) {
    uint64_t offset = 0, windowLength = 0, length = 0, frameSize = 0;
    for (uint64_t* field : {&offset, &windowLength, &length, &frameSize}) {
      if (Status s = ReadVarint(frames, *field); s != Status::kOk) return s;
    }
    if (windowLength > kMaxLzWindow || offset > sourceSize || windowLength > sourceSize - offset ||
        length == 0 || length > newSize - done ||
        (length < kMinLzSegment && length != newSize - done) || frameSize == 0 ||
        frameSize > LzFrameBound(length) || frameSize > frames.Remaining()) {
      return Status::kBadPatch;
    }
    // The frame's first chunk tells its kind.
    const size_t first = size_t(std::min<uint64_t>(input.size(), frameSize));
    if (Status s = frames.Read(std::span<uint8_t>(input.data(), first)); s != Status::kOk) {
      return s;
    }
    const bool lzma = input[0] != kZstdMagicFirst;
    if (lzma && length > kMaxLzmaLzSegment) return Status::kBadPatch;
    // An LZMA frame reads its window in place wherever the source maps (its output takes the
    // memory a read-in window would); a zstd frame only a window larger than kMaxReadInWindow.
    const bool inPlace = lzma || windowLength > kMaxReadInWindow;
    if (inPlace && !mapAsked) {
      mapped = source.Map();
      mapAsked = true;
    }
    ByteView prefix;
    if (inPlace && mapped.ok() && mapped->size() == sourceSize) {
      prefix = mapped->subspan(size_t(offset), size_t(windowLength));
      if (lzma) window.Release();
    } else {
      if (Status s = window.Move(offset, windowLength); s != Status::kOk) return s;
      prefix = window.View();
    }
    if (lzma) {
      // Its dictionary is the window, then the segment, which it decodes whole.
      context.reset();
      if (segment.size() < length) keepSegment(length);
      const std::span<uint8_t> decoded(segment.data(), size_t(length));
      FrameInput coded(frames, input, ByteView(input.data() + 1, first - 1), frameSize - first);
      if (Status s = DecodeLzmaAfterWindow(input[0], prefix, coded, decoded); s != Status::kOk) {
        return s;
      }
      for (size_t at = 0; at < decoded.size();) {
        const std::span<uint8_t> room = output.Room(decoded.size() - at);
        std::copy_n(decoded.data() + at, room.size(), room.data());
        if (Status s = output.Commit(room.size()); s != Status::kOk) return s;
        at += room.size();
      }
      done += length;
      continue;
    }
    keepSegment(0);
    if (!context) {
      context.reset(CreateMeteredDecoder(meter));
      if (!context ||
          ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kMaxWindowLog))) {
        return Status::kOutOfMemory;
      }
    }
    if (ZSTD_isError(ZSTD_DCtx_reset(context.get(), ZSTD_reset_session_only)) ||
        ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), prefix.data(), prefix.size()))) {
      return Status::kOutOfMemory;
    }
    // The frame, fed a chunk at a time, must decode to exactly `length` bytes and end exactly
    // where its stored size says.
    uint64_t fed = first, produced = 0;
    ZSTD_inBuffer in{input.data(), first, 0};
    size_t pending = 1;  // zstd's hint: 0 once the frame is complete
    while (pending != 0) {
      if (in.pos == in.size && fed < frameSize) {
        const size_t take = size_t(std::min<uint64_t>(input.size(), frameSize - fed));
        if (Status s = frames.Read(std::span<uint8_t>(input.data(), take)); s != Status::kOk) {
          return s;
        }
        fed += take;
        in = {input.data(), take, 0};
      }
      // A byte of room past the segment's length shows a frame that decodes to more.
      const std::span<uint8_t> room = output.Room(length - produced + 1);
      ZSTD_outBuffer chunk{room.data(), room.size(), 0};
      pending = ZSTD_decompressStream(context.get(), &chunk, &in);
      if (ZSTD_isError(pending)) {
        return ZSTD_getErrorCode(pending) == ZSTD_error_frameParameter_windowTooLarge
                   ? Status::kUnsupported
                   : Status::kBadPatch;
      }
      if (chunk.pos > length - produced) return Status::kBadPatch;  // more than the segment
      // With all of its bytes fed and room for more output, a frame that neither ends nor
      // decodes more goes on past its size (zstd may still hold output of what it was fed).
      if (pending != 0 && fed == frameSize && in.pos == in.size && chunk.pos == 0) {
        return Status::kBadPatch;
      }
      if (Status s = output.Commit(chunk.pos); s != Status::kOk) return s;
      produced += chunk.pos;
    }
    if (produced != length || fed != frameSize || in.pos != in.size) return Status::kBadPatch;
    done += length;
  }
  if (Status s = output.Drain(); s != Status::kOk) return s;
  return frames.Finish();
}

}  // namespace tilv2
