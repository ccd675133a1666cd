// One-shot zstd compression of a payload with pinned parameters.
#include "engine/builder/zstd_compress.h"

#include <zstd.h>

#include <algorithm>
#include <memory>

#include "engine/builder/build_meter.h"
#include "engine/format/patch_format.h"

namespace tilv2 {
namespace {

constexpr int kJobSize = 4 << 20;
constexpr size_t kFlushStep = 256 << 10;
// Each worker holds its own match tables (tens of MiB at the high levels): past this many,
// workers add memory faster than speed. The output is the same for any count >= 1.
constexpr unsigned kMaxWorkers = 4;

using ZstdContext = std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)>;

// A context with every parameter that shapes the output set explicitly; the thread count is
// not one.
Result<ZstdContext> MakeContext(uint64_t size, const CompressOptions& options) {
  if (options.windowLog > kMaxWindowLog || options.threads == 0) return Status::kBadArgument;
  ZstdContext context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!context) return Status::kOutOfMemory;
  const std::pair<ZSTD_cParameter, int> parameters[] = {
      {ZSTD_c_compressionLevel, options.level},
      {ZSTD_c_windowLog, options.windowLog},
      {ZSTD_c_checksumFlag, 0},  // the manifest carries a hash of every content
      {ZSTD_c_contentSizeFlag, 1},
      {ZSTD_c_nbWorkers, int(std::min(options.threads, kMaxWorkers))},
      // A fixed job size splits large payloads into jobs compressed in parallel; the split
      // depends on the job size only, never on the number of workers.
      {ZSTD_c_jobSize, kJobSize},
  };
  for (const auto& [parameter, value] : parameters) {
    if (ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), parameter, value))) {
      return Status::kUnsupported;
    }
  }
  if (ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(context.get(), size))) return Status::kInternal;
  return context;
}

// After each call of the compression loop: the input zstd took since the last call goes to the
// meter (it takes a few jobs ahead of the workers); kStopped when a stop is requested. Each
// call returns once a job's output is flushed, or kFlushStep of it.
class ConsumedMeter {
 public:
  ConsumedMeter(const ZSTD_inBuffer& input, BuildMeter* meter) : input_(input), meter_(meter) {}
  Status Next() {
    if (!meter_) return Status::kOk;
    meter_->Advance(input_.pos - counted_);
    counted_ = input_.pos;
    return meter_->Poll();
  }

 private:
  const ZSTD_inBuffer& input_;
  BuildMeter* meter_;
  uint64_t counted_ = 0;
};

}  // namespace

Result<Bytes> CompressZstd(ByteView data, const CompressOptions& options) {
  Result<ZstdContext> context = MakeContext(data.size(), options);
  if (!context.ok()) return context.status();
  // The output grows as zstd fills it: a buffer of the worst-case size would be written
  // (zeroed) in full, as large as the input, while most payloads compress to a fraction.
  Bytes out(std::min(ZSTD_compressBound(data.size()), data.size() / 16 + ZSTD_CStreamOutSize()));
  ZSTD_inBuffer input{data.data(), data.size(), 0};
  size_t written = 0, remaining = 0;
  ConsumedMeter meter(input, options.meter);
  do {
    if (written == out.size()) out.resize(out.size() * 2);
    // At most kFlushStep per call, so that the call returns (to the meter) while zstd works;
    // how the output is taken does not change it.
    ZSTD_outBuffer output{out.data(), std::min(out.size(), written + kFlushStep), written};
    remaining = ZSTD_compressStream2(context->get(), &output, &input, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return Status::kInternal;
    written = output.pos;
    if (Status s = meter.Next(); s != Status::kOk) return s;
  } while (remaining != 0);
  out.resize(written);
  return out;
}

Result<uint64_t> CompressedSizeZstd(ByteView data, const CompressOptions& options) {
  Result<ZstdContext> context = MakeContext(data.size(), options);
  if (!context.ok()) return context.status();
  Bytes buffer(ZSTD_CStreamOutSize());
  ZSTD_inBuffer input{data.data(), data.size(), 0};
  uint64_t size = 0;
  size_t remaining = 0;
  ConsumedMeter meter(input, options.meter);
  do {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    remaining = ZSTD_compressStream2(context->get(), &output, &input, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return Status::kInternal;
    size += output.pos;
    if (Status s = meter.Next(); s != Status::kOk) return s;
  } while (remaining != 0);
  return size;
}

}  // namespace tilv2
