// Rebuilding a new content: the streams opened (decoded ahead where that helps) and the
// recipe's method run over them.
#include "engine/rebuild/reconstruct.h"

#include <algorithm>
#include <memory>

#include "engine/common/thread_cost.h"
#include "engine/rebuild/background_decoder.h"
#include "engine/rebuild/lz_apply.h"
#include "engine/rebuild/x86_transform.h"

namespace tilv2 {
std::string_view SourcePathOf(const ManifestEntry& entry, const Recipe& recipe) {
  return recipe.sourcePath.empty() ? std::string_view(entry.path) : recipe.sourcePath;
}

namespace {

// Below this a stream is decoded where it is read: handing it over would cost more than it saves.
constexpr uint64_t kDecodeAheadFrom = 64 * 1024;

// Whether a stream is decoded ahead: one of some size that is coded (stored bytes are only
// read, and handing them over would cost more than reading them in place).
bool DecodedAhead(const Manifest& manifest, const StreamRef& stream) {
  return !stream.extents.empty() && stream.Size() >= kDecodeAheadFrom &&
         manifest.blocks[stream.block].codec != Codec::kStored;
}

// Decoders holding at most this much together may have a thread for each stream and chunks of
// kRoomyChunk bytes; more, and one thread serves them all with chunks of kTightChunk bytes. A
// thread costs about 1 MiB in a Wine process: the largest rebuilds (two 8 MiB windows, a 4 MiB
// cache, an LZMA dictionary) then stay within 32 MiB. (Chunks larger than 256 KiB measured no
// faster.)
constexpr uint64_t kRoomForThreads = 12u << 20;
constexpr uint64_t kRoomForOutputThreads = 4u << 20;
constexpr size_t kRoomyChunk = 256 * 1024;
constexpr size_t kTightChunk = 64 * 1024;

// A small rebuild natively decodes further ahead, up to 4 MiB a stream: its decoders then get
// on while the x86 transform scans the old file before the first record, and the LZMA stream
// of an executable's diff (slower to decode than the delta is to apply) is mostly decoded by
// the time the delta needs it. A Wine process has no memory to spare for it.
constexpr size_t kRoomyAheadChunks = kThreadsCostMemory ? kAheadChunks : 16;

struct AheadPlan {
  size_t threads = 0;
  size_t chunkSize = kTightChunk;
  size_t aheadChunks = kAheadChunks;
};

// What the decoders of a rebuild's streams can grow to: their windows and dictionaries.
uint64_t DecoderMemory(const Manifest& manifest, const Recipe& recipe) {
  uint64_t held = 0;
  for (const StreamRef& stream : recipe.streams) {
    if (stream.extents.empty()) continue;
    const BlockRef& block = manifest.blocks[stream.block];
    if (block.codec != Codec::kStored) {
      held += std::min<uint64_t>(block.decodedSize, uint64_t(1) << kMaxWindowLog);
    }
  }
  return held;
}

// How a rebuild's streams are decoded ahead: not at all on a machine with one processor.
AheadPlan PlanAhead(const Manifest& manifest, const Recipe& recipe) {
  if (!ThreadsRunAlongside()) return {};
  size_t ahead = 0;
  for (const StreamRef& stream : recipe.streams) {
    if (DecodedAhead(manifest, stream)) ++ahead;
  }
  if (DecoderMemory(manifest, recipe) <= kRoomForThreads) {
    return {ahead, kRoomyChunk, kRoomyAheadChunks};
  }
  return {std::min<size_t>(ahead, 1), kTightChunk, kAheadChunks};
}

}  // namespace

bool HasRoomForThreads(const Manifest& manifest, const Recipe& recipe) {
  return DecoderMemory(manifest, recipe) <= kRoomForThreads;
}

bool HasRoomForOutputThreads(const Manifest& manifest, const Recipe& recipe) {
  return !kThreadsCostMemory || DecoderMemory(manifest, recipe) <= kRoomForOutputThreads;
}

namespace {

constexpr size_t kReadChunk = 256 * 1024;

// Copies a whole installed file to the sink.
Status CopyFile(ReadFile& file, ByteSink& sink, Bytes& buffer, const ByteProgress& onBytes) {
  const uint64_t size = file.Size();
  for (uint64_t done = 0; done < size;) {
    const size_t take = size_t(std::min<uint64_t>(buffer.size(), size - done));
    std::span<uint8_t> chunk(buffer.data(), take);
    if (Status s = file.ReadAt(done, chunk); s != Status::kOk) return s;
    if (Status s = sink.Write(chunk); s != Status::kOk) return s;
    done += take;
    if (onBytes && !onBytes(take)) return Status::kStopped;
  }
  return Status::kOk;
}

// Opens the streams of one rebuild. With threads, a stream of some size is decoded ahead on
// one of them, and every reader reads the patch data through one lock.
class StreamOpener {
 public:
  StreamOpener(ReadFile& patchData, const Manifest& manifest, const AheadPlan& plan,
               const WorkHook& onWork)
      : manifest_(manifest),
        onWork_(onWork),
        shared_(patchData),
        file_(plan.threads > 0 ? shared_ : patchData),
        ahead_(plan.threads > 0),
        decoder_(plan.threads, plan.chunkSize, plan.aheadChunks) {}

  ReadFile& file() { return file_; }
  BlockRef BlockOf(const StreamRef& stream) const {
    return stream.extents.empty() ? BlockRef() : manifest_.blocks[stream.block];
  }
  const WorkHook& onWork() const { return onWork_; }
  std::unique_ptr<ByteStream> Open(const StreamRef& stream) {
    auto reader = std::make_unique<StreamReader>(file_, BlockOf(stream), stream);
    if (!ahead_ || !DecodedAhead(manifest_, stream)) {
      reader->SetWorkHook(onWork_);
      return reader;
    }
    return decoder_.Add(std::move(reader), onWork_);
  }

 private:
  const Manifest& manifest_;
  const WorkHook& onWork_;
  SerializedReadFile shared_;
  ReadFile& file_;
  const bool ahead_;
  BackgroundDecoder decoder_;  // last: its threads stop before the file they read goes
};

// A delta with the x86 or x64 transform. Natively the old file's references are found on a
// thread of their own, through a handle of its own, from before the control stream decodes
// until the delta has passed them, and the old bytes are read ahead of the delta on another (a
// Wine process has no memory to spare for either); where the file cannot be opened again the
// references are found first.
Status ApplyX86Delta(StreamOpener& streams, FileSystem& source, const ManifestEntry& entry,
                     const Recipe& recipe, ReadFile& old, ByteStream& diff, ByteStream& extra,
                     uint64_t newSize, ByteSink& sink, const ByteProgress& onBytes) {
  const bool helperThreads = !kThreadsCostMemory && ThreadsRunAlongside();
  std::unique_ptr<ReadFile> scanFile;
  if (helperThreads) {
    Result<std::unique_ptr<ReadFile>> again = source.OpenRead(SourcePathOf(entry, recipe));
    if (again.ok()) scanFile = std::move(*again);
  }
  const CodeTransform transform =
      recipe.transform == Transform::kX64 ? CodeTransform::kX64 : CodeTransform::kX86;
  X86OldImage oldImage = OpenX86OldImage(old, std::move(scanFile), transform);
  // The predictor needs every record first: the whole control stream, held in memory.
  const StreamRef& controlStream = recipe.streams[0];
  if (controlStream.Size() > MaxControlSize(transform)) return Status::kUnsupported;
  Result<Bytes> whole = ReadWholeStream(streams.file(), streams.BlockOf(controlStream),
                                        controlStream, streams.onWork());
  if (!whole.ok()) return whole.status();
  Result<X86Apply> x86 =
      PrepareX86Apply(old, *whole, newSize, std::move(oldImage), streams.onWork());
  if (!x86.ok()) return x86.status() == Status::kUnsupported ? Status::kBadPatch : x86.status();
  MemoryReadFile recordBytes(*whole);
  const BlockRef inMemory{Codec::kStored, whole->size(), whole->size(), 0};
  StreamRef records;
  if (whole->size() > x86->recordsOffset) {
    records.extents.push_back({x86->recordsOffset, whole->size() - x86->recordsOffset});
  }
  StreamReader control(recordBytes, inMemory, records);
  std::unique_ptr<OldReadAhead> ahead;
  if (helperThreads) {
    ahead = OldReadAhead::Start(old, ByteView(*whole).subspan(x86->recordsOffset), newSize);
  }
  return ApplyDelta(old, control, diff, extra, newSize, sink, onBytes, x86->predictor.get(),
                    ahead.get());
}

Status ReconstructInto(StreamOpener& streams, const Manifest& manifest, FileSystem& source,
                       const ManifestEntry& entry, const Recipe& recipe, ByteSink& sink,
                       const ByteProgress& onBytes) {
  const uint64_t newSize = manifest.contents[entry.newContent].size;
  switch (recipe.method) {
    case Method::kWhole: {
      std::unique_ptr<ByteStream> content = streams.Open(recipe.streams[0]);
      return CopyContent(*content, newSize, sink, onBytes);
    }
    case Method::kCopy:
    case Method::kDelta:
    case Method::kLz: {
      Result<std::unique_ptr<ReadFile>> old = source.OpenRead(SourcePathOf(entry, recipe));
      if (!old.ok()) return old.status();
      if (recipe.method == Method::kCopy) {
        if ((*old)->Size() != newSize) return Status::kNewContentMismatch;
        Bytes buffer(kReadChunk);
        return CopyFile(**old, sink, buffer, onBytes);
      }
      if ((*old)->Size() != manifest.contents[recipe.sourceContent].size) {
        return Status::kOldContentMismatch;
      }
      if (recipe.method == Method::kLz) {
        std::unique_ptr<ByteStream> frames = streams.Open(recipe.streams[0]);
        return ApplyLz(**old, *frames, newSize, sink, onBytes);
      }
      // The diff and extra streams start decoding while the records are prepared.
      std::unique_ptr<ByteStream> diff = streams.Open(recipe.streams[1]);
      std::unique_ptr<ByteStream> extra = streams.Open(recipe.streams[2]);
      if (recipe.transform == Transform::kX86Branch || recipe.transform == Transform::kX64) {
        return ApplyX86Delta(streams, source, entry, recipe, **old, *diff, *extra, newSize, sink,
                             onBytes);
      }
      std::unique_ptr<ByteStream> control = streams.Open(recipe.streams[0]);
      return ApplyDelta(**old, *control, *diff, *extra, newSize, sink, onBytes);
    }
  }
  return Status::kBadPatch;
}

}  // namespace

Status Reconstruct(ReadFile& patchData, const Manifest& manifest, FileSystem& source,
                   const ManifestEntry& entry, const Recipe& recipe, ByteSink& sink,
                   const ByteProgress& onBytes, const WorkHook& onWork) {
  StreamOpener streams(patchData, manifest, PlanAhead(manifest, recipe), onWork);
  return ReconstructInto(streams, manifest, source, entry, recipe, sink, onBytes);
}

}  // namespace tilv2
