// Recipe choice for one file across every old build.
#include "engine/builder/recipe_choice.h"

#include <algorithm>
#include <future>
#include <optional>
#include <map>
#include <set>

#include "engine/builder/block_writer.h"
#include "engine/builder/build_meter.h"
#include "engine/builder/lz_build.h"
#include "engine/builder/resident_pages.h"
#include "engine/builder/stream_codec.h"
#include "engine/builder/zstd_compress.h"
#include "engine/common/relative_path.h"
#include "engine/rebuild/delta_apply.h"
#include "engine/rebuild/x86_transform.h"

namespace tilv2 {
namespace {

// A quick compression's size: enough to compare alternatives, a fraction of the full cost.
constexpr int kEstimateLevel = 3;
// lz recipes are tried for new contents up to this size.
constexpr uint64_t kMaxLzNewSize = 64u << 20;
// A file's deltas are matched at once when it and all its sources are no larger than this.
constexpr uint64_t kMaxTogetherSize = kSuffixArrayLimit;

// What each step of a file costs per byte, in about nanoseconds on four threads: it shares the
// file's progress out over its steps (BuildMeter), so only the ratios matter.
constexpr uint64_t kSuffixMatchCost = 60;  // suffix sort and scan, per new byte
constexpr uint64_t kBlockMatchCost = 5;    // block index and scan
constexpr uint64_t kQuickLzCost = 5, kLzCost = 110;
constexpr uint64_t kEstimateCost = 2;
constexpr uint64_t kZstdCodeCost = 130;  // per byte of block, at the default level
constexpr uint64_t kLzmaCodeCost = 800;  // blocks the LZMA settings are tried on
// An lz stream within this share of a delta's size at zstd's level is a close call: LZMA may
// store the delta smaller still (by 6% on far executables).
constexpr uint64_t kCloseCallShare = 8;
// Of a changed file's bytes, about what its delta streams take.
constexpr uint64_t kDeltaStreamShare = 32;

uint64_t CodeCost(uint64_t bytes) {
  return bytes * (bytes <= kMaxLzmaTrialSize ? kLzmaCodeCost : kZstdCodeCost);
}

Result<uint64_t> Estimate(ByteView data, unsigned threads, BuildMeter* meter = nullptr) {
  if (data.empty()) return uint64_t(0);
  Result<uint64_t> compressed =
      CompressedSizeZstd(data, {kEstimateLevel, kMaxWindowLog, threads, meter});
  if (!compressed.ok()) return compressed.status();
  return std::min<uint64_t>(*compressed, data.size());
}

// The size of a delta's streams, its diff as the runs it is stored as, each coded with zstd at
// `level` (the blocks may come out smaller still, with LZMA or shared with other streams).
Result<uint64_t> DeltaSize(const DeltaStreams& streams, ByteView diffRuns, int level,
                           unsigned threads) {
  uint64_t total = 0;
  for (ByteView stream : {ByteView(streams.control), diffRuns, ByteView(streams.extra)}) {
    if (stream.empty()) continue;
    Result<uint64_t> compressed = CompressedSizeZstd(stream, {level, kMaxWindowLog, threads});
    if (!compressed.ok()) return compressed.status();
    total += std::min<uint64_t>(*compressed, stream.size());
  }
  return total;
}

// The size of a delta's streams as the block writer would store them: each stream with the
// smallest of zstd at `level` and LZMA (EncodeSmallest) in the blocks' window.
Result<uint64_t> StoredDeltaSize(const DeltaStreams& streams, ByteView diffRuns, int level,
                                 unsigned threads) {
  uint64_t total = 0;
  for (ByteView stream : {ByteView(streams.control), diffRuns, ByteView(streams.extra)}) {
    if (stream.empty()) continue;
    StreamCodecOptions options;
    options.zstdLevel = level;
    options.zstdWindowLog = kBlockWindowLog;
    options.threads = threads;
    Result<CodedStream> coded = EncodeSmallest(stream, options);
    if (!coded.ok()) return coded.status();
    total += coded->stored.size();
  }
  return total;
}

// The lz stream from `old` when it beats the delta, transformed or not: a quick look at both
// first, then the final sizes. Executables usually take the delta (the transform makes moved
// code free), but releases far apart share little more than short stretches, which lz frames
// code in fewer bytes than delta records.
Result<Bytes> LzWhenSmaller(ByteView old, ByteView newBytes, const DeltaStreams& delta,
                            ByteView diffRuns, uint64_t deltaEstimate, int level, unsigned threads,
                            BuildMeter* meter) {
  // Very large files: the frames' cost is not worth it.
  if (newBytes.size() > kMaxLzNewSize) return Bytes();
  // The layout whose quick lz is smallest (the first on a tie) is the one coded in full.
  const std::vector<LzLayout> layouts = LzLayouts(old.size());
  StartStep(meter, kQuickLzCost * newBytes.size(), newBytes.size() * layouts.size());
  Result<Bytes> quick = Status::kInternal;
  LzLayout layout = layouts.front();
  for (const LzLayout candidate : layouts) {
    Result<Bytes> tried = BuildLz(old, newBytes, kEstimateLevel, threads, meter, candidate);
    if (!tried.ok()) return tried.status();
    if (!quick.ok() || tried->size() < quick->size()) {
      quick = std::move(tried);
      layout = candidate;
    }
  }
  StartStep(meter, kLzCost * newBytes.size(), newBytes.size());
  // The optimal parser of the higher levels gains more on lz frames than on delta streams: a
  // quick lz up to half again the quick delta may still win.
  if (quick->size() * 2 >= deltaEstimate * 3) return Bytes();
  // The delta's size at `level` needs none of the lz frames: it is worked out while the LZMA
  // frames are still coded (a text pair's single LZMA encoder takes about twice as long as its
  // zstd frames), once those zstd frames and their memory are done with.
  Result<uint64_t> deltaSize = Status::kInternal;
  Result<Bytes> lz = BuildLz(old, newBytes, level, threads, meter, layout, LzCoding::kSmallest,
                             [&] { deltaSize = DeltaSize(delta, diffRuns, level, threads); });
  if (!lz.ok()) return lz.status();
  if (!deltaSize.ok()) return deltaSize.status();
  if (lz->size() >= *deltaSize) return Bytes();
  // The delta's streams are stored with LZMA where it is smaller (stream_codec.h), the lz
  // frames as they are: on a close call the delta is sized as it would be stored.
  if (lz->size() + lz->size() / kCloseCallShare > *deltaSize) {
    Result<uint64_t> stored = StoredDeltaSize(delta, diffRuns, level, threads);
    if (!stored.ok()) return stored.status();
    if (Status s = Poll(meter); s != Status::kOk) return s;
    if (lz->size() >= *stored) return Bytes();
  }
  return lz;
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view Extension(std::string_view path) {
  const std::string_view name = BaseName(path);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// The file of `build` that a new path most likely was before it moved or was renamed and
// changed: among the files the new build drops, the first (in path order) of the same name,
// else the one of the same folder and extension whose size is nearest, within half to twice
// the new size. Empty when there is none.
std::string MovedFrom(const TreeDiff& diff, size_t build, const std::string& path,
                      uint64_t newSize) {
  const HashedTree& tree = diff.oldTrees[build];
  // Names compared as Windows compares them.
  const std::string folded = FoldCase(path);
  const std::string_view name = BaseName(folded), folder = ParentPath(folded);
  const std::string_view extension = Extension(folded);
  std::string nearest;
  uint64_t nearestGap = UINT64_MAX;
  for (const DeletedAcrossBuilds& deleted : diff.deletions) {
    const std::optional<ContentId> content = tree.ContentAt(deleted.path);
    if (!content || content->size == 0) continue;
    const std::string other = FoldCase(deleted.path);
    if (BaseName(other) == name) return deleted.path;
    if (ParentPath(other) != folder || Extension(other) != extension ||
        content->size * 2 < newSize || content->size > newSize * 2) {
      continue;
    }
    const uint64_t gap =
        content->size > newSize ? content->size - newSize : newSize - content->size;
    if (gap < nearestGap) {
      nearest = deleted.path;
      nearestGap = gap;
    }
  }
  return nearest;
}

// The deltas of several old builds share one compression context (block_writer.h), so the new
// bytes one carries as extra bytes cost little in another: the delta with the most extra bytes
// (of the farthest build) stays as it is, and the others are made again taking extra bytes
// where it does (DeltaOptions::siblingExtra). lz recipes stay as they are. `sources` holds the
// old bytes of every delta, in the order of `recipes.deltas`.
template <class Sources>
Status ShareExtra(const Sources& sources, FileRecipes& recipes, unsigned threads) {
  std::vector<DeltaRecipe>& deltas = recipes.deltas;
  const auto isDelta = [](const DeltaRecipe& delta) { return delta.lz.empty(); };
  if (std::count_if(deltas.begin(), deltas.end(), isDelta) < 2) return Status::kOk;
  size_t primary = deltas.size();
  for (size_t i = 0; i < deltas.size(); ++i) {
    if (isDelta(deltas[i]) &&
        (primary == deltas.size() ||
         deltas[i].streams.extra.size() > deltas[primary].streams.extra.size())) {
      primary = i;
    }
  }
  Result<std::vector<NewRange>> ranges = ExtraRanges(deltas[primary].streams);
  if (!ranges.ok()) return Status::kInternal;  // the builder's own control stream
  std::vector<std::future<Result<DeltaStreams>>> again(deltas.size());
  size_t i = 0;
  for (const auto& [content, from] : sources) {
    if (i != primary && isDelta(deltas[i])) {
      DeltaOptions options{threads};
      options.ownStep = false;
      options.siblingExtra = *ranges;
      again[i] =
          std::async(std::launch::async, [old = from.bytes.bytes, next = recipes.newBytes,
                                          options] { return BuildDelta(old, next, options); });
    }
    ++i;
  }
  for (size_t k = 0; k < deltas.size(); ++k) {
    if (!again[k].valid()) continue;
    Result<DeltaStreams> streams = again[k].get();
    if (!streams.ok()) return streams.status();
    // The cut adds are more equivalences: a delta they would cost the x86 transform stays.
    if (streams->transform != deltas[k].streams.transform) continue;
    deltas[k].streams = std::move(*streams);
  }
  return Status::kOk;
}

}  // namespace

Result<FileRecipes> ChooseRecipes(const FileAcrossBuilds& file, const TreeDiff& diff, bool fallback,
                                  int level, unsigned threads, std::string& problem,
                                  BuildMeter* meter) {
  FileRecipes recipes;
  recipes.path = file.newFile->path;
  recipes.newContent = file.newContent;
  std::set<ContentId> oldContents;
  std::set<std::string> copies;
  struct Source {
    const TreeFile* file;
    std::string path;   // empty: the file's own path
    ContentView bytes;  // read once the sources are known
  };
  std::map<ContentId, Source> deltaSources;
  // One delta per source content, read from one path: a content found at two different paths
  // in different builds is not used from the second.
  auto addSource = [&](const ContentId& content, const TreeFile* source, const std::string& path) {
    auto [at, added] = deltaSources.emplace(content, Source{source, path, {}});
    return added || at->second.path == path;
  };
  auto load = [&](const TreeFile& source, ContentView& view) {
    std::string reason;
    Result<ContentView> loaded = source.Load(reason);
    if (!loaded.ok()) {
      problem = "cannot read " + source.Where() + ": " + reason;
      return loaded.status();
    }
    view = std::move(*loaded);
    return Status::kOk;
  };
  bool absentSomewhere = false;
  for (size_t build = 0; build < file.old.size(); ++build) {
    const std::optional<ContentId>& old = file.old[build];
    if (old && *old == file.newContent) continue;  // this build has it already
    if (old) oldContents.insert(*old);
    const HashedTree& tree = diff.oldTrees[build];
    if (auto copy = tree.firstPathOf.find(file.newContent); copy != tree.firstPathOf.end()) {
      copies.insert(copy->second);
    } else if (old && old->size > 0 && file.newContent.size > 0) {
      if (!addSource(*old, tree.Find(recipes.path), "")) absentSomewhere = true;
    } else if (const std::string from =
                   old || file.newContent.size == 0
                       ? std::string()
                       : MovedFrom(diff, build, recipes.path, file.newContent.size);
               !from.empty()) {
      if (!addSource(*tree.ContentAt(from), tree.Find(from), from)) {
        absentSomewhere = true;
      }
    } else {
      absentSomewhere = true;  // nothing to start from (or nothing to carry: empty content)
    }
  }
  recipes.oldContents.assign(oldContents.begin(), oldContents.end());
  recipes.copySources.assign(copies.begin(), copies.end());
  recipes.fallback = fallback;
  recipes.whole = absentSomewhere || fallback;
  const uint64_t newSize = file.newContent.size;
  // The new bytes are read only when a whole content or a delta needs them.
  if (!recipes.whole && deltaSources.empty()) {
    if (meter) meter->PlanFile(0);
    return recipes;
  }
  ContentView newView;
  if (Status s = load(*file.newFile, newView); s != Status::kOk) return s;
  recipes.newBytes = newView.bytes;
  recipes.keepNew = newView.keep;
  // With the whole content carried anyway, it serves every build and deltas add nothing.
  if (absentSomewhere || (deltaSources.empty() && !fallback)) {
    if (meter) meter->PlanFile(recipes.whole ? CodeCost(newSize) : 0);
    return recipes;
  }
  // The plan: each delta, its lz trial, the estimate of the whole content, then the coding.
  uint64_t plan = kEstimateCost * newSize + CodeCost(newSize / kDeltaStreamShare);
  for (const auto& [source, from] : deltaSources) {
    plan += (from.file->size <= kSuffixArrayLimit ? kSuffixMatchCost : kBlockMatchCost) * newSize;
    if (newSize <= kMaxLzNewSize) plan += (kQuickLzCost + kLzCost) * newSize;
  }
  if (meter) meter->PlanFile(plan);

  // Deltas from several small sources are matched at once (each match uses a few threads
  // for a few seconds); a large file's sources one after the other, one held at a time.
  const bool together =
      deltaSources.size() > 1 && newSize <= kMaxTogetherSize &&
      std::all_of(deltaSources.begin(), deltaSources.end(),
                  [](const auto& entry) { return entry.second.file->size <= kMaxTogetherSize; });
  std::vector<std::future<Result<DeltaStreams>>> matched;
  if (together) {
    StartStep(meter, deltaSources.size() * kSuffixMatchCost * newSize,
              deltaSources.size() * DeltaUnits(newSize));
    for (auto& [source, from] : deltaSources) {
      if (Status s = load(*from.file, from.bytes); s != Status::kOk) return s;
      DeltaOptions deltaOptions{threads};
      deltaOptions.meter = meter;
      deltaOptions.ownStep = false;
      matched.push_back(std::async(std::launch::async,
                                   [old = from.bytes.bytes, next = recipes.newBytes, deltaOptions] {
                                     return BuildDelta(old, next, deltaOptions);
                                   }));
    }
  }
  uint64_t largestDelta = 0;
  size_t sourceIndex = 0;
  for (auto& [source, from] : deltaSources) {
    Result<DeltaStreams> streams = Status::kInternal;
    std::optional<ResidentTrim> trim;
    if (together) {
      streams = matched[sourceIndex++].get();
    } else {
      if (Status s = load(*from.file, from.bytes); s != Status::kOk) return s;
      // A large pair's mapped pages are handed back as the delta reads them at random.
      trim.emplace(std::vector<ContentView>{newView, from.bytes});
      StartStep(
          meter,
          (from.bytes.bytes.size() <= kSuffixArrayLimit ? kSuffixMatchCost : kBlockMatchCost) *
              newSize,
          DeltaUnits(newSize));
      DeltaOptions deltaOptions{threads};
      deltaOptions.meter = meter;
      streams = BuildDelta(from.bytes.bytes, recipes.newBytes, deltaOptions);
    }
    const ByteView bytes = from.bytes.bytes;
    if (!streams.ok()) return streams.status();
    const Bytes diffRuns = JoinedDiffRuns(*streams);
    Result<uint64_t> size = DeltaSize(*streams, diffRuns, kEstimateLevel, threads);
    if (!size.ok()) return size.status();
    Result<Bytes> lz =
        LzWhenSmaller(bytes, recipes.newBytes, *streams, diffRuns, *size, level, threads, meter);
    if (!lz.ok()) return lz.status();
    if (!lz->empty()) {
      size = std::min<uint64_t>(*size, lz->size());
      *streams = DeltaStreams();
    }
    largestDelta = std::max(largestDelta, *size);
    recipes.deltas.push_back({source, from.path, std::move(*streams), std::move(*lz)});
    if (!together) from.bytes = ContentView();  // one source held at a time
  }
  if (together) {
    if (Status s = ShareExtra(deltaSources, recipes, threads); s != Status::kOk) return s;
    if (Status s = Poll(meter); s != Status::kOk) return s;
    for (auto& [source, from] : deltaSources) from.bytes = ContentView();
  }
  StartStep(meter, kEstimateCost * newSize, newSize);
  Result<uint64_t> wholeSize = Status::kInternal;
  {
    const ResidentTrim trim({newView});
    wholeSize = Estimate(recipes.newBytes, threads, meter);
  }
  if (!wholeSize.ok()) return wholeSize.status();
  if (fallback) {
    recipes.fallbackOnly = true;
    recipes.fallbackCost = *wholeSize > largestDelta ? *wholeSize - largestDelta : 0;
  }
  // The deltas share their new bytes, so the patch costs about the largest of them; when
  // that is no smaller than the whole content, the whole content serves every build.
  if (recipes.whole || largestDelta >= *wholeSize) {
    recipes.whole = true;
    recipes.deltas.clear();
  }
  return recipes;
}

}  // namespace tilv2
