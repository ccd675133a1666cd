// lz recipes: frames against windows of the old content rebuild the new content, one window
// or many, and every malformed header or frame is refused.
#include "engine/rebuild/lz_apply.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include "engine/apply/content_hash.h"
#include "engine/builder/lz_build.h"
#include "engine/testing/test_patches.h"

namespace tilv2 {
namespace {

using testing::Edited;
using testing::TextBytes;

// `hashBehind`: into a sink that hashes on a thread and borrows what it is lent, as a native
// apply's; the hash must then be that of the bytes the file got.
Status Apply(const Bytes& old, const Bytes& stream, uint64_t newSize, Bytes& out,
             bool hashBehind = false) {
  MemoryReadFile oldFile(old), data(stream);
  const BlockRef block{Codec::kStored, stream.size(), stream.size(), 0};
  StreamRef ref;
  if (!stream.empty()) ref.extents.push_back({0, stream.size()});
  StreamReader frames(data, block, ref);
  if (hashBehind) {
    testing::BytesWriteFile file;
    HashBehindSink sink(file);
    const Status status = ApplyLz(oldFile, frames, newSize, sink, {});
    out = file.bytes;
    if (sink.Finish() != Sha256::Of(out)) ADD_FAILURE() << "the hash is not the file's";
    return status;
  }
  BytesSink sink;
  const Status status = ApplyLz(oldFile, frames, newSize, sink, {});
  out = sink.bytes;
  return status;
}

Bytes Header(std::initializer_list<uint64_t> fields) {
  Bytes bytes;
  ByteWriter writer(bytes);
  for (uint64_t field : fields) writer.WriteVarint(field);
  return bytes;
}

Bytes Frame(const Bytes& prefix, const Bytes& content, int windowLog) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog);
  ZSTD_CCtx_refPrefix(cctx, prefix.data(), prefix.size());
  Bytes frame(ZSTD_compressBound(content.size()));
  frame.resize(ZSTD_compress2(cctx, frame.data(), frame.size(), content.data(), content.size()));
  ZSTD_freeCCtx(cctx);
  return frame;
}

TEST(LzApply, RebuildsTheNewContentFromOneWindowOrMany) {
  struct Case {
    const char* name;
    size_t oldSize;
    size_t segments;
  } kCases[] = {
      {"the old content fits one window", 300000, 1},
      {"windows move along a larger old content", size_t(kMaxLzWindow) + (3u << 20), 3},
  };
  for (const Case& test : kCases) {
    const Bytes old = TextBytes(test.oldSize, 1);
    const Bytes next = Edited(old, 2, 400);
    EXPECT_EQ(LzSegments(old.size(), next.size()).size(), test.segments) << test.name;
    Result<Bytes> stream = BuildLz(old, next, 1, 2);
    ASSERT_TRUE(stream.ok()) << test.name;
    EXPECT_LT(stream->size(), next.size() / 20) << test.name;  // the old content is used
    for (const bool hashBehind : {false, true}) {
      Bytes out;
      EXPECT_EQ(Apply(old, *stream, next.size(), out, hashBehind), Status::kOk) << test.name;
      EXPECT_TRUE(out == next) << test.name << (hashBehind ? ", hashed behind" : "");
    }
  }
}

TEST(LzApply, RefusesMalformedSegments) {
  const Bytes old = TextBytes(200000, 3);
  const Bytes next = Edited(old, 4, 50);
  const Bytes frame = Frame(old, next, kMaxWindowLog);
  auto with = [](Bytes header, const Bytes& tail) {
    header.insert(header.end(), tail.begin(), tail.end());
    return header;
  };
  const uint64_t n = next.size(), f = frame.size();
  Bytes flipped = frame;
  flipped[flipped.size() / 2] ^= 0x55;
  Bytes longer = frame;
  longer.push_back(0);
  const struct {
    const char* name;
    Bytes stream;
    uint64_t newSize;
    Status expected;
  } kCases[] = {
      {"sound", with(Header({0, old.size(), n, f}), frame), n, Status::kOk},
      {"window past the old content", with(Header({1, old.size(), n, f}), frame), n,
       Status::kBadPatch},
      {"window larger than the format allows", with(Header({0, kMaxLzWindow + 1, n, f}), frame), n,
       Status::kBadPatch},
      {"segment longer than the content", with(Header({0, old.size(), n + 1, f}), frame), n,
       Status::kBadPatch},
      {"short segment before the last", with(Header({0, old.size(), n - 1, f}), frame), n,
       Status::kBadPatch},
      {"frame size beyond the stream", with(Header({0, old.size(), n, f + 1}), frame), n,
       Status::kBadPatch},
      {"frame shorter than its size says", with(Header({0, old.size(), n, f + 1}), longer), n,
       Status::kBadPatch},
      {"frame cut short", with(Header({0, old.size(), n, f - 1}), frame), n, Status::kBadPatch},
      {"frame decoding to the wrong size", with(Header({0, old.size(), n, f}), frame), n + 5,
       Status::kBadPatch},
      {"damaged frame", with(Header({0, old.size(), n, f}), flipped), n, Status::kBadPatch},
      {"header cut short", Header({0, old.size()}), n, Status::kBadPatch},
      {"bytes after the last segment", with(Header({0, old.size(), n, f}), longer), n,
       Status::kBadPatch},
  };
  for (const auto& test : kCases) {
    Bytes out;
    EXPECT_EQ(Apply(old, test.stream, test.newSize, out), test.expected) << test.name;
    if (test.expected == Status::kOk) {
      EXPECT_TRUE(out == next) << test.name;
    }
  }
  // A frame whose window is larger than the applier's bound.
  const Bytes big = TextBytes(size_t(kMaxLzWindow) * 2 + 1000, 5);
  const Bytes wide = Frame({}, big, kMaxWindowLog + 1);
  Bytes out;
  EXPECT_EQ(Apply(old, with(Header({0, 0, big.size(), wide.size()}), wide), big.size(), out),
            Status::kUnsupported);
}

}  // namespace
}  // namespace tilv2
