// Block layout and compression of the recipes' streams.
#include "engine/builder/block_writer.h"

#include <cassert>

#include "engine/builder/build_meter.h"
#include "engine/builder/stream_codec.h"
#include "engine/format/control_records.h"
#include "engine/rebuild/delta_apply.h"
#include "engine/rebuild/x86_transform.h"

namespace tilv2 {
namespace {

// Where each region of the new content begins in a delta's extra stream (one more entry than
// regions: 0 … stream size): the control records say which new bytes come from it. (The diff
// comes cut into regions already.)
std::vector<uint64_t> ExtraCuts(const DeltaStreams& streams, uint64_t newSize) {
  std::vector<uint64_t> cuts{0};
  uint64_t position = 0, extra = 0, boundary = kRegionSize;
  ByteReader reader(streams.control);
  if (streams.transform != kTransformNone) {
    PeLayout layout;  // the new image's layout comes first; the records follow
    ReadPeLayout(reader, layout);
  }
  ControlBytes bytes(reader);
  ControlReader<ControlBytes> records(bytes);
  ControlRecord record;
  while (!records.AtEnd() && records.Read(record) == Status::kOk) {
    const uint64_t add = record.addLength, copy = record.copyLength;
    for (; boundary <= position + add && boundary < newSize; boundary += kRegionSize) {
      cuts.push_back(extra);
    }
    position += add;
    for (; boundary <= position + copy && boundary < newSize; boundary += kRegionSize) {
      cuts.push_back(extra + (boundary - position));
    }
    position += copy;
    extra += copy;
  }
  cuts.push_back(streams.extra.size());
  return cuts;
}

ByteView Region(ByteView bytes, const std::vector<uint64_t>& cuts, uint64_t region) {
  return bytes.subspan(size_t(cuts[region]), size_t(cuts[region + 1] - cuts[region]));
}

// Appends `bytes` to the block as (part of) `stream`.
void Put(Bytes& block, uint32_t index, ByteView bytes, StreamRef& stream) {
  if (bytes.empty()) return;
  stream.block = index;
  if (!stream.extents.empty() &&
      stream.extents.back().offset + stream.extents.back().length == block.size()) {
    stream.extents.back().length += bytes.size();
  } else {
    stream.extents.push_back({block.size(), bytes.size()});
  }
  ByteWriter(block).WriteBytes(bytes);
}

// The file's recipes in order of preference, their streams still empty: copies, deltas (lz
// or delta, in the order of file.deltas), whole.
void MakeRecipes(const FileRecipes& file, std::vector<Recipe>& recipes) {
  recipes.clear();
  for (const std::string& source : file.copySources) {
    Recipe copy;
    copy.method = Method::kCopy;
    copy.sourcePath = source;
    recipes.push_back(std::move(copy));
  }
  for (size_t i = 0; i < file.deltas.size(); ++i) {
    Recipe delta;
    delta.sourcePath = file.deltas[i].sourcePath;
    const bool lz = !file.deltas[i].lz.empty();
    delta.method = lz ? Method::kLz : Method::kDelta;
    const uint8_t transform = file.deltas[i].streams.transform;
    delta.transform = transform == kTransformX86   ? Transform::kX86Branch
                      : transform == kTransformX64 ? Transform::kX64
                                                   : Transform::kNone;
    delta.streams.resize(lz ? 1 : 3);
    recipes.push_back(std::move(delta));
  }
  if (file.whole) {
    Recipe content;
    content.method = Method::kWhole;
    content.streams.resize(1);
    recipes.push_back(std::move(content));
  }
}

}  // namespace

Status BlockWriter::Emit(Pending& block) {
  if (block.bytes.empty()) return Status::kOk;
  assert(block.index == blocks_.size());
  BlockRef ref;
  ref.decodedSize = block.bytes.size();
  // The smallest of stored, zstd and LZMA for this block.
  StreamCodecOptions options{level_, kBlockWindowLog, threads_};
  options.meter = meter_;
  Result<CodedStream> coded = EncodeSmallest(block.bytes, options);
  if (!coded.ok()) return coded.status();
  ref.codec = coded->codec;
  ref.storedSize = coded->stored.size();
  if (Status status = spill_.Append(coded->stored); status != Status::kOk) return status;
  blocks_.push_back(ref);
  block.bytes = Bytes();
  return Status::kOk;
}

Status BlockWriter::Add(const FileRecipes& file, std::vector<Recipe>& recipes) {
  MakeRecipes(file, recipes);
  // The streams of a small file, or of a small change to a large one, go into the shared
  // block: one block for all of them saves each its own block's coding overhead. The diffs
  // are coded as runs only while the streams may still be that small.
  uint64_t streamBytes = file.whole ? file.newBytes.size() : 0;
  for (const DeltaRecipe& delta : file.deltas) {
    streamBytes += delta.streams.control.size() + delta.streams.extra.size() + delta.lz.size();
  }
  std::vector<Bytes> diffRuns;
  for (const DeltaRecipe& delta : file.deltas) {
    if (streamBytes > kSmallStreamBytes) break;
    diffRuns.push_back(JoinedDiffRuns(delta.streams));
    streamBytes += diffRuns.back().size();
  }
  return streamBytes <= kSmallStreamBytes ? AddToShared(file, diffRuns, streamBytes, recipes)
                                          : AddOwnBlocks(file, recipes);
}

// In both, the recipes of the deltas follow the copies (MakeRecipes) and the whole content's
// recipe, when there is one, is last.
Status BlockWriter::AddToShared(const FileRecipes& file, const std::vector<Bytes>& diffRuns,
                                uint64_t streamBytes, std::vector<Recipe>& recipes) {
  auto deltaRecipe = [&](size_t i) -> Recipe& { return recipes[file.copySources.size() + i]; };
  Recipe* whole = file.whole ? &recipes.back() : nullptr;
  if (sharedOpen_ && shared_.bytes.size() + streamBytes > kSharedBlockSize) {
    if (Status s = Emit(shared_); s != Status::kOk) return s;
    sharedOpen_ = false;
  }
  if (!sharedOpen_) {
    shared_ = Open();
    sharedOpen_ = true;
  }
  for (size_t i = 0; i < file.deltas.size(); ++i) {
    const DeltaStreams& streams = file.deltas[i].streams;
    if (!file.deltas[i].lz.empty()) {
      Put(shared_.bytes, shared_.index, file.deltas[i].lz, deltaRecipe(i).streams[0]);
      continue;
    }
    Put(shared_.bytes, shared_.index, streams.control, deltaRecipe(i).streams[0]);
    Put(shared_.bytes, shared_.index, diffRuns[i], deltaRecipe(i).streams[1]);
  }
  if (whole) Put(shared_.bytes, shared_.index, file.newBytes, whole->streams[0]);
  for (size_t i = 0; i < file.deltas.size(); ++i) {
    if (!file.deltas[i].lz.empty()) continue;
    Put(shared_.bytes, shared_.index, file.deltas[i].streams.extra, deltaRecipe(i).streams[2]);
  }
  return Status::kOk;
}

Status BlockWriter::AddOwnBlocks(const FileRecipes& file, std::vector<Recipe>& recipes) {
  auto deltaRecipe = [&](size_t i) -> Recipe& { return recipes[file.copySources.size() + i]; };
  Recipe* whole = file.whole ? &recipes.back() : nullptr;
  // A larger file: its own blocks, opened one at a time so indices follow the spill order.
  if (sharedOpen_) {
    if (Status s = Emit(shared_); s != Status::kOk) return s;
    sharedOpen_ = false;
  }
  if (meter_) {
    // The work of the three blocks below.
    uint64_t control = 0, diff = 0, data = file.whole ? file.newBytes.size() : 0;
    for (const DeltaRecipe& delta : file.deltas) {
      data += delta.streams.extra.size() + delta.lz.size();
      if (!delta.lz.empty()) continue;
      control += delta.streams.control.size();
      for (const Bytes& region : delta.streams.diffRegions) diff += region.size();
    }
    meter_->StartLastStep(MeteredUnits(control) + MeteredUnits(diff) + MeteredUnits(data));
  }
  const uint64_t regions = DiffRegionCount(file.newBytes.size());
  std::vector<std::vector<uint64_t>> cuts;
  std::vector<size_t> deltas;  // the recipes with delta streams (not lz)
  for (size_t i = 0; i < file.deltas.size(); ++i) {
    cuts.push_back(ExtraCuts(file.deltas[i].streams, file.newBytes.size()));
    if (file.deltas[i].lz.empty()) deltas.push_back(i);
  }
  Pending control = Open();
  for (size_t i : deltas) {
    Put(control.bytes, control.index, file.deltas[i].streams.control, deltaRecipe(i).streams[0]);
  }
  if (Status s = Emit(control); s != Status::kOk) return s;
  Pending diff = Open();
  for (uint64_t region = 0; region < regions; ++region) {
    for (size_t i : deltas) {
      // Each region's diff is coded as runs of its own, so the regions of one delta join up
      // into its diff stream.
      Put(diff.bytes, diff.index, file.deltas[i].streams.diffRegions[region],
          deltaRecipe(i).streams[1]);
    }
  }
  if (Status s = Emit(diff); s != Status::kOk) return s;
  Pending data = Open();
  for (uint64_t region = 0; region < regions; ++region) {
    if (whole) {
      const uint64_t begin = region * kRegionSize;
      const uint64_t length = std::min<uint64_t>(kRegionSize, file.newBytes.size() - begin);
      Put(data.bytes, data.index, file.newBytes.subspan(size_t(begin), size_t(length)),
          whole->streams[0]);
    }
    for (size_t i : deltas) {
      Put(data.bytes, data.index, Region(file.deltas[i].streams.extra, cuts[i], region),
          deltaRecipe(i).streams[2]);
    }
  }
  // lz streams are coded already; they go last, where the block's compression finds what
  // they have in common.
  for (size_t i = 0; i < file.deltas.size(); ++i) {
    if (!file.deltas[i].lz.empty()) {
      Put(data.bytes, data.index, file.deltas[i].lz, deltaRecipe(i).streams[0]);
    }
  }
  return Emit(data);
}

Status BlockWriter::Finish() {
  if (!sharedOpen_) return Status::kOk;
  sharedOpen_ = false;
  return Emit(shared_);
}

}  // namespace tilv2
