// Recipe choice against the installation, and reconstruction with the chosen recipe.
#include "engine/apply/installed_contents.h"

#include <algorithm>

#include "engine/apply/content_confirmation.h"
#include "engine/apply/install_dir.h"
#include "engine/format/stream_reader.h"
#include "engine/rebuild/background_decoder.h"
#include "engine/rebuild/lz_apply.h"
#include "engine/rebuild/x86_transform.h"

namespace tilv2 {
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

}  // namespace

std::optional<ContentId> InstalledFile::Content() const {
  if (kind != EntryKind::kFile || !sha256) return std::nullopt;
  return ContentId{size, *sha256, shortHash};
}

bool InstalledFile::Holds(const ContentId& content) const {
  return kind == EntryKind::kFile && sha256 && content.Matches(size, *sha256);
}

namespace {

// For every path the manifest names, the contents expected there: as a target (its new and
// old contents), a file to delete, or a recipe's source.
std::map<std::string, std::vector<ContentId>> ExpectedContents(const Manifest& manifest) {
  std::map<std::string, std::vector<ContentId>> expected;
  auto expect = [&](std::string_view path, uint32_t content) {
    expected[std::string(path)].push_back(manifest.contents[content]);
  };
  for (const ManifestEntry& entry : manifest.entries) {
    for (uint32_t old : entry.oldContents) expect(entry.path, old);
    if (entry.op != Operation::kFile) continue;
    expect(entry.path, entry.newContent);
    for (const Recipe& recipe : entry.recipes) {
      if (recipe.method == Method::kCopy) expect(recipe.sourcePath, entry.newContent);
      if (recipe.ReadsSource()) expect(SourcePathOf(entry, recipe), recipe.sourceContent);
    }
  }
  return expected;
}

// The one content of `size` among `expected`, or null when there is none or more than one.
const ContentId* OnlyContentOfSize(const std::vector<ContentId>& expected, uint64_t size) {
  const ContentId* only = nullptr;
  for (const ContentId& content : expected) {
    if (content.size != size) continue;
    if (only && only->sha256 != content.sha256) return nullptr;
    only = &content;
  }
  return only;
}

}  // namespace

InstalledContents::InstalledContents(FileSystem& fs, const Manifest& manifest,
                                     std::function<bool(uint64_t)> onBytes,
                                     ContentConfirmation* presumeBySize)
    : fs_(fs),
      onBytes_(std::move(onBytes)),
      expected_(ExpectedContents(manifest)),
      presumeBySize_(presumeBySize) {
  // A fallback may replace any content; the journal needs the hash of what it replaces.
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.op == Operation::kFile && entry.fallback) hashAnySize_.insert(entry.path);
  }
}

Result<uint64_t> InstalledBytesToHash(FileSystem& fs, const Manifest& manifest,
                                      const std::function<bool(uint64_t looks)>& onLook) {
  std::set<std::string_view> anySize;
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.op == Operation::kFile && entry.fallback) anySize.insert(entry.path);
  }
  uint64_t total = 0;
  for (const auto& [path, contents] : ExpectedContents(manifest)) {
    uint64_t largest = 0;
    for (const ContentId& content : contents) largest = std::max(largest, content.size);
    const bool hashedAnySize = anySize.count(path) != 0;
    if (largest <= kLookedAtFrom && !hashedAnySize) {
      total += largest;
      continue;
    }
    Result<EntryInfo> info = fs.Stat(path);
    if (onLook && !onLook(1)) return Status::kStopped;
    // A path that cannot be looked at fails the run where it plans; it hashes nothing.
    if (!info.ok() || info->kind != EntryKind::kFile) continue;
    const uint64_t size = info->size;
    if (hashedAnySize || std::any_of(contents.begin(), contents.end(),
                                     [size](const ContentId& c) { return c.size == size; })) {
      total += size;
    }
  }
  return total;
}

Result<const InstalledFile*> InstalledContents::Look(const std::string& path) {
  if (auto it = seen_.find(path); it != seen_.end()) return &it->second;
  Result<EntryInfo> info = fs_.Stat(path);
  if (!info.ok()) return info.status();
  InstalledFile file;
  file.kind = info->kind;
  file.size = info->size;
  auto expected = expected_.find(path);
  const std::vector<ContentId> none;
  const std::vector<ContentId>& contents = expected != expected_.end() ? expected->second : none;
  const bool anySize = hashAnySize_.count(path) != 0;
  const bool knownSize = std::any_of(contents.begin(), contents.end(),
                                     [&](const ContentId& c) { return c.size == file.size; });
  if (file.kind == EntryKind::kFile && presumeBySize_ && !anySize) {
    if (const ContentId* only = OnlyContentOfSize(contents, file.size)) {
      // Proved by its hash while the run stages (ContentConfirmation).
      file.sha256 = only->sha256;
      file.shortHash = only->shortHash;
      presumeBySize_->Presume(path, *only);
      if (onBytes_ && !onBytes_(file.size)) return Status::kStopped;
      return &seen_.emplace(path, file).first->second;
    }
  }
  if (file.kind == EntryKind::kFile && (knownSize || anySize)) {
    if (buffer_.empty()) buffer_.resize(kReadChunk);
    Result<Sha256Digest> hash = HashFile(fs_, path, buffer_, onBytes_);
    if (!hash.ok()) return hash.status();
    file.sha256 = *hash;
  }
  return &seen_.emplace(path, file).first->second;
}

std::string_view SourcePathOf(const ManifestEntry& entry, const Recipe& recipe) {
  return recipe.sourcePath.empty() ? std::string_view(entry.path) : recipe.sourcePath;
}

Status ChooseRecipe(const Manifest& manifest, const ManifestEntry& entry,
                    InstalledContents& installed, FileChoice& choice, std::string& failedPath) {
  choice = FileChoice();
  Result<const InstalledFile*> target = installed.Look(entry.path);
  if (!target.ok()) return target.status();
  const InstalledFile& file = **target;
  if (file.Holds(manifest.contents[entry.newContent])) {
    choice.alreadyNew = true;
    return Status::kOk;
  }
  if (file.kind != EntryKind::kNone) {
    const bool known =
        std::any_of(entry.oldContents.begin(), entry.oldContents.end(),
                    [&](uint32_t old) { return file.Holds(manifest.contents[old]); });
    if (file.kind != EntryKind::kFile || (!known && !entry.fallback)) {
      // Nothing may be lost silently. A path no old build had is a file in the way.
      failedPath = entry.path;
      return entry.oldContents.empty() ? Status::kUnexpectedFile : Status::kOldContentMismatch;
    }
    choice.targetExists = true;
    choice.unknownReplaced = !known;
    choice.found = *file.Content();  // hashed: a known size, or a fallback entry
  }
  for (const Recipe& recipe : entry.recipes) {
    switch (recipe.method) {
      case Method::kWhole:
        choice.recipe = &recipe;
        return Status::kOk;
      case Method::kCopy:
      case Method::kDelta:
      case Method::kLz: {
        const ContentId& wanted = recipe.method == Method::kCopy
                                      ? manifest.contents[entry.newContent]
                                      : manifest.contents[recipe.sourceContent];
        Result<const InstalledFile*> source =
            installed.Look(std::string(SourcePathOf(entry, recipe)));
        if (!source.ok()) return source.status();
        if ((*source)->Holds(wanted)) {
          choice.recipe = &recipe;
          return Status::kOk;
        }
        break;
      }
    }
  }
  // No recipe's source is installed: name the file the first recipe needed.
  const Recipe& first = entry.recipes.front();
  failedPath = std::string(SourcePathOf(entry, first));
  Result<const InstalledFile*> source = installed.Look(failedPath);
  if (!source.ok()) return source.status();
  return (*source)->kind == EntryKind::kNone ? Status::kNotFound : Status::kOldContentMismatch;
}

Result<DeleteChoice> ChooseDeletion(const Manifest& manifest, const ManifestEntry& entry,
                                    InstalledContents& installed, ContentId& found) {
  Result<const InstalledFile*> target = installed.Look(entry.path);
  if (!target.ok()) return target.status();
  const InstalledFile& file = **target;
  if (file.kind == EntryKind::kNone) return DeleteChoice::kAbsent;
  for (uint32_t old : entry.oldContents) {
    if (file.Holds(manifest.contents[old])) {
      found = *file.Content();
      return DeleteChoice::kDelete;
    }
  }
  return DeleteChoice::kKeepUnknown;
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
  if (!DecodingAheadHelps()) return {};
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
      if (recipe.transform == Transform::kX86Branch) {
        // Natively the old file's references are found on a thread of their own, through a
        // handle of its own, from before the control stream decodes until the delta has
        // passed them (a Wine process has no memory to spare for the thread); where the file
        // cannot be opened again they are found first.
        std::unique_ptr<ReadFile> scanFile;
        if (!kThreadsCostMemory && DecodingAheadHelps()) {
          Result<std::unique_ptr<ReadFile>> again = source.OpenRead(SourcePathOf(entry, recipe));
          if (again.ok()) scanFile = std::move(*again);
        }
        X86OldImage oldImage = OpenX86OldImage(**old, std::move(scanFile));
        // The predictor needs every record first: the whole control stream, held in memory.
        const StreamRef& controlStream = recipe.streams[0];
        if (controlStream.Size() > kMaxX86ControlSize) return Status::kUnsupported;
        Result<Bytes> whole = ReadWholeStream(streams.file(), streams.BlockOf(controlStream),
                                              controlStream, streams.onWork());
        if (!whole.ok()) return whole.status();
        Result<X86Apply> x86 =
            PrepareX86Apply(**old, *whole, newSize, std::move(oldImage), streams.onWork());
        if (!x86.ok()) {
          return x86.status() == Status::kUnsupported ? Status::kBadPatch : x86.status();
        }
        MemoryReadFile recordBytes(*whole);
        const BlockRef inMemory{Codec::kStored, whole->size(), whole->size(), 0};
        StreamRef records;
        if (whole->size() > x86->recordsOffset) {
          records.extents.push_back({x86->recordsOffset, whole->size() - x86->recordsOffset});
        }
        StreamReader control(recordBytes, inMemory, records);
        // Natively the old bytes are read ahead of the delta on a thread of their own.
        std::unique_ptr<OldReadAhead> ahead;
        if (!kThreadsCostMemory && DecodingAheadHelps()) {
          ahead = OldReadAhead::Start(**old, ByteView(*whole).subspan(x86->recordsOffset), newSize);
        }
        return ApplyDelta(**old, control, *diff, *extra, newSize, sink, onBytes,
                          x86->predictor.get(), ahead.get());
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
