// One-shot zstd compression of a payload with pinned parameters.
#include "zstd_compress.h"

#include <zstd.h>

#include <memory>

#include "../patch_format.h"

namespace tilv2 {
namespace {

constexpr int kJobSize = 4 << 20;

}  // namespace

Result<Bytes> CompressZstd(ByteView data, const CompressOptions& options) {
  if (options.windowLog > kMaxWindowLog || options.threads == 0) return Status::kBadArgument;
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!context) return Status::kOutOfMemory;
  ZSTD_CCtx* cctx = context.get();
  // Every parameter that shapes the output is set explicitly; the thread count is not one.
  const std::pair<ZSTD_cParameter, int> parameters[] = {
      {ZSTD_c_compressionLevel, options.level},
      {ZSTD_c_windowLog, options.windowLog},
      {ZSTD_c_checksumFlag, 0},  // the manifest carries a SHA-256 of every payload
      {ZSTD_c_contentSizeFlag, 1},
      {ZSTD_c_nbWorkers, int(options.threads)},
      // A fixed job size splits large payloads into jobs compressed in parallel; the split
      // depends on the job size only, never on the number of workers.
      {ZSTD_c_jobSize, kJobSize},
  };
  for (const auto& [parameter, value] : parameters) {
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, parameter, value))) {
      return Status::kUnsupported;
    }
  }
  if (ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx, data.size()))) return Status::kInternal;
  Bytes out(ZSTD_compressBound(data.size()));
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer input{data.data(), data.size(), 0};
  size_t remaining = 0;
  do {
    remaining = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return Status::kInternal;
  } while (remaining != 0);
  out.resize(output.pos);
  return out;
}

}  // namespace tilv2
