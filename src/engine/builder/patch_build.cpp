// The tree-level patch builder: the steps of patch_build.h, then the manifest and the patch.
#include "engine/builder/patch_build.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "engine/builder/block_writer.h"
#include "engine/builder/build_meter.h"
#include "engine/builder/recipe_choice.h"
#include "engine/builder/stream_codec.h"
#include "engine/builder/tree_diff.h"
#include "engine/common/relative_path.h"

namespace tilv2 {
namespace {

// A manifest entry whose content indices are resolved once every content is known.
struct PendingEntry {
  // Its content indices (newContent, oldContents, each recipe's sourceContent) mean nothing until
  // Resolve sets them from the ContentIds below.
  ManifestEntry entry;
  // Set for kFile entries only; Resolve skips it for the other operations, where it keeps its
  // default value.
  ContentId newContent;
  std::vector<ContentId> oldContents;
  std::vector<ContentId> deltaSources;  // per delta recipe, in recipe order
};

// Bytes are compared as unsigned, so those from 0x80 up (UTF-8 text) pass whether or not char is
// signed. An empty name passes too.
bool ValidBuildName(const std::string& name) {
  return name.size() <= kMaxBuildNameBytes && std::none_of(name.begin(), name.end(), [](char c) {
           return uint8_t(c) < 0x20 || uint8_t(c) == 0x7f;
         });
}

// Contents the applier only recognises and reads (old contents of files, sources of deltas)
// are known by a short hash; contents it writes or deletes keep the full one. A content whose
// size and short hash another content shares keeps its full hash.
void ShortenHashes(Manifest& manifest) {
  // One flag per content index. The old contents of a kFile entry are not marked here, so such a
  // content stays full only if another entry writes or deletes it, or if its short key is shared.
  std::vector<bool> full(manifest.contents.size(), false);
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.op == Operation::kFile) full[entry.newContent] = true;
    if (entry.op == Operation::kDeleteFile) {
      for (uint32_t old : entry.oldContents) full[old] = true;
    }
  }
  // Counted over every content, those that stay full included, and before any hash is cut: a short
  // hash must not match any other content of the manifest. If two contents share a key, its count
  // is 2 and both keep the full hash.
  std::map<std::pair<uint64_t, uint64_t>, int> keys;
  for (const ContentId& content : manifest.contents) ++keys[content.ShortKey()];
  for (size_t i = 0; i < manifest.contents.size(); ++i) {
    ContentId& content = manifest.contents[i];
    if (full[i] || keys[content.ShortKey()] > 1) continue;
    content.shortHash = true;
    std::fill(content.hash.begin() + kShortHashBytes, content.hash.end(), 0);
  }
}

// Gives every content an index (in content order) and fills the entries' indices.
Manifest Resolve(std::vector<PendingEntry>& pending) {
  // Ordered and without duplicates, so a content named by many entries takes one place in the
  // table, and the indices do not depend on the order in which entries were added.
  std::set<ContentId> all;
  for (const PendingEntry& item : pending) {
    if (item.entry.op == Operation::kFile) all.insert(item.newContent);
    all.insert(item.oldContents.begin(), item.oldContents.end());
    all.insert(item.deltaSources.begin(), item.deltaSources.end());
  }
  Manifest manifest;
  manifest.contents.assign(all.begin(), all.end());
  // Built from the same set the table came from, so each at() below finds its key. It needs the
  // full hashes, which is one reason ShortenHashes comes last.
  std::map<ContentId, uint32_t> index;
  for (uint32_t i = 0; i < manifest.contents.size(); ++i) index[manifest.contents[i]] = i;
  for (PendingEntry& item : pending) {
    ManifestEntry& entry = item.entry;
    if (entry.op == Operation::kFile) entry.newContent = index.at(item.newContent);
    for (const ContentId& old : item.oldContents) entry.oldContents.push_back(index.at(old));
    // Pairs deltas with sources by position: the next recipe that reads a source takes the next
    // item of deltaSources. The subscript is not checked, so there must be no more such recipes
    // than deltas, and in the order AddFile listed them. With recipes delta, delta, whole, the
    // counter ends at 2 and the whole content takes nothing.
    size_t delta = 0;
    for (Recipe& recipe : entry.recipes) {
      if (recipe.ReadsSource()) {
        recipe.sourceContent = index.at(item.deltaSources[delta++]);
      }
    }
    // Moves the entry out, so `pending` keeps its length but its entries are spent: Resolve can
    // run only once on a list.
    manifest.entries.push_back(std::move(entry));
  }
  // Needs the entries' indices filled in, since it finds the contents to keep full through them.
  ShortenHashes(manifest);
  return manifest;
}

// For a count of 1048577 entries and a limit of 1048576: "the patch would have 1048577 entries,
// more than the 1048576 a patch may hold".
std::string TooMany(uint64_t count, const char* what, uint64_t limit) {
  return "the patch would have " + std::to_string(count) + " " + what + ", more than the " +
         std::to_string(limit) + " a patch may hold";
}

Result<EncodedManifest> Encode(const Manifest& manifest, const BuildOptions& options,
                               std::string& problem) {
  EncodedManifest encoded;
  const Bytes decoded = WriteManifest(manifest);
  // The limit is on the decoded size, so it is checked before compressing: a manifest that would
  // shrink to far less is refused all the same.
  if (decoded.size() > kMaxManifestSize) {
    problem = "the manifest would take " + std::to_string(decoded.size()) +
              " bytes, more than the " + std::to_string(kMaxManifestSize) + " a patch may hold (" +
              std::to_string(manifest.entries.size()) + " entries; long paths take the most)";
    return Status::kUnsupported;
  }
  encoded.decodedSize = decoded.size();
  Result<CodedStream> coded =
      EncodeSmallest(decoded, {options.level, kMaxWindowLog, options.threads});
  if (!coded.ok()) return coded.status();
  encoded.codec = coded->codec;
  encoded.stored = std::move(coded->stored);
  return encoded;
}

// The number of old builds and every build's name.
Status CheckBuilds(const std::vector<OldBuild>& oldBuilds, const OldBuild& newBuild,
                   std::string& problem) {
  // The 1 added is the new build, whose name shares the manifest's list with the old ones; hence
  // the message allows one old build fewer than kMaxBuildCount.
  if (oldBuilds.empty() || oldBuilds.size() + 1 > kMaxBuildCount) {
    problem = "a patch is built from 1 to " + std::to_string(kMaxBuildCount - 1) + " old builds";
    return Status::kBadArgument;
  }
  if (!ValidBuildName(newBuild.name)) {
    problem = "a build name has at most 255 bytes and no control characters";
    return Status::kBadArgument;
  }
  for (const OldBuild& build : oldBuilds) {
    if (!ValidBuildName(build.name)) {
      problem = "a build name has at most 255 bytes and no control characters: " + build.name;
      return Status::kBadArgument;
    }
  }
  return Status::kOk;
}

// One differing old build is enough: the file then needs an entry even if the other builds hold
// the new content already.
bool Differs(const FileAcrossBuilds& file) {
  return std::any_of(file.old.begin(), file.old.end(),
                     [&](const auto& old) { return old != file.newContent; });
}

// Every --fallback path names a file of the new build, and the trees need no more entries
// than a patch may hold: refused before any file is read again.
Status CheckEntries(const TreeDiff& diff, const std::set<std::string>& fallback,
                    std::string& problem) {
  // Paths are compared byte for byte, so a fallback path spelled in another case counts as
  // unknown.
  for (const std::string& path : fallback) {
    const bool known =
        std::any_of(diff.files.begin(), diff.files.end(),
                    [&](const FileAcrossBuilds& f) { return f.newFile->path == path; });
    if (!known) {
      problem = "--fallback names no file of the new build: " + path;
      return Status::kBadArgument;
    }
  }
  // Foretells the length of the pending list without choosing recipes. Two created directories,
  // one deletion and three files, of which one differs and another is only named as a fallback,
  // give 2 + 1 + 2 = 5.
  uint64_t entries =
      diff.createDirectories.size() + diff.deletions.size() + diff.removeDirectories.size();
  for (const FileAcrossBuilds& file : diff.files) {
    // A file named as a fallback gets an entry even when every old build has it unchanged. A file
    // that both differs and is named counts once.
    if (Differs(file) || fallback.count(file.newFile->path)) ++entries;
  }
  if (entries > kMaxEntryCount) {
    problem = TooMany(entries, "entries", kMaxEntryCount) +
              " (one for each changed, added or deleted file and each created or removed "
              "directory)";
    return Status::kUnsupported;
  }
  return Status::kOk;
}

// The old and new builds' sizes into the summary; returns the new build's, the bytes the
// progress counts through.
uint64_t CountBytes(const std::vector<OldBuild>& oldBuilds, const TreeDiff& diff,
                    BuildSummary& summary) {
  // Unchanged files count as well, since AddFiles moves the progress past them too. The old side
  // adds up every build, so a file that three old builds share counts three times in oldBytes.
  uint64_t totalBytes = 0;
  for (const FileAcrossBuilds& file : diff.files) totalBytes += file.newContent.size;
  for (const OldBuild& build : oldBuilds) {
    for (const TreeFile& file : build.tree.files) summary.oldBytes += file.size;
  }
  summary.newBytes = totalBytes;
  return totalBytes;
}

// Only the operation and path are set: directories have no contents for Resolve to index.
// `counted` is the summary field to raise, for created or for removed directories.
std::vector<PendingEntry> DirectoryEntries(const std::vector<std::string>& paths, Operation op,
                                           uint64_t& counted) {
  std::vector<PendingEntry> entries;
  for (const std::string& path : paths) {
    PendingEntry item;
    item.entry.op = op;
    item.entry.path = path;
    entries.push_back(std::move(item));
    ++counted;
  }
  return entries;
}

// The old contents go in as ContentIds and are resolved later with the rest; ShortenHashes then
// keeps their full hashes.
void AddDeletions(const std::vector<DeletedAcrossBuilds>& deletions, BuildSummary& summary,
                  std::vector<PendingEntry>& pending) {
  for (const DeletedAcrossBuilds& deleted : deletions) {
    PendingEntry item;
    item.entry.op = Operation::kDeleteFile;
    item.entry.path = deleted.path;
    item.oldContents = deleted.oldContents;
    pending.push_back(std::move(item));
    ++summary.deleted;
  }
}

// One file's recipes, their streams into the blocks; no entry (nullopt) when every old build
// has the new content already.
Result<std::optional<PendingEntry>> AddFile(const FileAcrossBuilds& file, const TreeDiff& diff,
                                            bool withFallback, const BuildOptions& options,
                                            BlockWriter& blocks, BuildMeter& meter,
                                            BuildSummary& summary, std::string& problem) {
  Result<FileRecipes> recipes =
      ChooseRecipes(file, diff, withFallback, options.level, options.threads, problem, &meter);
  if (!recipes.ok()) return recipes.status();
  // No FinishFile on this path: the file's bytes enter the progress through the doneBytes that
  // AddFiles hands to the next StartFile.
  if (recipes->Unchanged()) {
    ++summary.unchanged;
    // An empty optional inside a successful result: "no entry needed", as distinct from an error
    // status.
    return std::optional<PendingEntry>();
  }
  PendingEntry item;
  item.entry.op = Operation::kFile;
  item.entry.path = file.newFile->path;
  item.entry.fallback = recipes->fallback;
  item.newContent = recipes->newContent;
  item.oldContents = recipes->oldContents;
  // Kept in the order of `deltas`, because Resolve later matches them by position to the recipes
  // that blocks.Add fills in.
  for (const DeltaRecipe& delta : recipes->deltas) item.deltaSources.push_back(delta.source);
  if (Status s = blocks.Add(*recipes, item.entry.recipes); s != Status::kOk) return s;
  meter.FinishFile();
  ++summary.changed;
  summary.copies += recipes->copySources.size();
  summary.deltas += recipes->deltas.size();
  summary.wholes += recipes->whole ? 1 : 0;
  // A whole content that is needed anyway is not counted as a fallback cost, even if a fallback
  // was asked for.
  if (recipes->fallbackOnly) {
    ++summary.fallbackFiles;
    summary.fallbackBytes += recipes->fallbackCost;
  }
  return std::optional<PendingEntry>(std::move(item));
}

// Every file's entry, in path order, after `pending`. Files are built one at a time (so memory
// holds one file's streams), small ones first so that they share blocks.
Status AddFiles(const TreeDiff& diff, const std::set<std::string>& fallback,
                const BuildOptions& options, BlockWriter& blocks, BuildMeter& meter,
                BuildSummary& summary, std::vector<PendingEntry>& pending, std::string& problem) {
  // One slot per file at its place in diff.files, because the two passes build files out of that
  // order. If files 0 and 2 are large and 1 is small, they are built as 1, 0, 2 and still listed
  // as 0, 1, 2.
  std::vector<std::optional<PendingEntry>> files(diff.files.size());
  // Runs on across both passes, so the progress does not go back when the second pass returns to
  // the start of the list.
  uint64_t doneBytes = 0;
  for (bool smallPass : {true, false}) {
    for (size_t i = 0; i < diff.files.size(); ++i) {
      const FileAcrossBuilds& file = diff.files[i];
      // Each file falls in exactly one pass; one of exactly kSmallFileSize bytes belongs to the
      // second.
      if ((file.newContent.size < kSmallFileSize) != smallPass) continue;
      const std::string& path = file.newFile->path;
      meter.StartFile(path, doneBytes, file.newContent.size);
      // Asked before each file, unchanged ones included, so a stop request does not wait for the
      // next file that needs work.
      if (Status s = meter.Poll(); s != Status::kOk) return s;
      // A file named by path gets its fallback even if nothing changed it; fallbackAllChanged
      // reaches only files that some old build holds differently.
      const bool withFallback =
          fallback.count(path) != 0 || (options.fallbackAllChanged && Differs(file));
      Result<std::optional<PendingEntry>> entry =
          AddFile(file, diff, withFallback, options, blocks, meter, summary, problem);
      if (!entry.ok()) return entry.status();
      doneBytes += file.newContent.size;
      files[i] = std::move(*entry);
    }
  }
  // Must come before WriteManifestAndData takes the block list and reads the spill back, as
  // nothing may be appended to the spill after that.
  if (Status s = blocks.Finish(); s != Status::kOk) return s;
  for (std::optional<PendingEntry>& file : files) {
    if (file) pending.push_back(std::move(*file));
  }
  return Status::kOk;
}

// The manifest of the entries and blocks, then the patch: header, manifest and the block area
// read back from the spill.
Status WriteManifestAndData(std::vector<PendingEntry>& pending,
                            const std::vector<OldBuild>& oldBuilds, const OldBuild& newBuild,
                            const BlockWriter& blocks, const BuildOptions& options,
                            BlockSpill& spill, WriteFile& out, BuildSummary& summary,
                            std::string& problem) {
  // CheckEntries counted from the trees; this checks the list that was really built, before
  // Resolve spends it.
  if (pending.size() > kMaxEntryCount) {
    problem = TooMany(pending.size(), "entries", kMaxEntryCount);
    return Status::kUnsupported;
  }
  Manifest manifest = Resolve(pending);
  // The new build's name comes first, then the old builds in the order the caller gave them.
  manifest.builds.push_back(newBuild.name);
  for (const OldBuild& build : oldBuilds) manifest.builds.push_back(build.name);
  manifest.blocks = blocks.Blocks();
  // Known only after Resolve has merged equal contents. One entry can bring in several contents,
  // so the limit on entries does not cover this one.
  if (manifest.contents.size() > kMaxContentCount) {
    problem = TooMany(manifest.contents.size(), "distinct contents", kMaxContentCount);
    return Status::kUnsupported;
  }
  if (manifest.blocks.size() > kMaxBlockCount) {
    problem = TooMany(manifest.blocks.size(), "blocks", kMaxBlockCount);
    return Status::kUnsupported;
  }
  Result<EncodedManifest> encoded = Encode(manifest, options, problem);
  if (!encoded.ok()) return encoded.status();
  // Ends the appending. The spill keeps ownership of the reader behind the pointer, so it must
  // outlive the WritePatch call.
  Result<ReadFile*> area = spill.ReadBack();
  if (!area.ok()) return area.status();
  PatchHeader header;
  // The first use of `out` in the build: every earlier failure, a stop request included, leaves it
  // untouched.
  if (Status s = WritePatch(*encoded, **area, out, &header); s != Status::kOk) return s;
  summary.patchBytes = header.totalSize;
  return Status::kOk;
}

}  // namespace

Result<ContentView> TreeFile::Load(std::string& reason) const {
  // Bytes in memory have no keeper; they stay valid because the caller promised so for the whole
  // build.
  if (!reader_) return ContentView{bytes_, nullptr};
  Result<ContentView> view = reader_->Load(path, size, reason);
  // The sizes counted so far came from the scan, so a file that has since grown or shrunk ends the
  // build instead of giving a patch for mixed states. A file scanned at 100 bytes and now 80 reads
  // "(100 bytes, now 80)".
  if (view.ok() && view->bytes.size() != size) {
    reason = "it changed while the patch was built (" + std::to_string(size) + " bytes, now " +
             std::to_string(view->bytes.size()) + ")";
    return Status::kIoError;
  }
  return view;
}

Status MemoryBlockSpill::Append(ByteView bytes) {
  // Once ReadBack has made the reader, the contents are fixed and further appends are refused.
  if (reader_) return Status::kBadArgument;
  ByteWriter(bytes_).WriteBytes(bytes);
  return Status::kOk;
}

Result<ReadFile*> MemoryBlockSpill::ReadBack() {
  // Made on the first call; later calls return the same reader, which lives as long as the spill.
  if (!reader_) reader_ = std::make_unique<MemoryReadFile>(bytes_);
  return reader_.get();
}

Status BuildPatch(const std::vector<OldBuild>& oldBuilds, const OldBuild& newBuild,
                  const BuildOptions& options, BlockSpill& spill, WriteFile& out,
                  BuildSummary& summary, std::string& problem, const BuildProgress& progress) {
  // The steps below add to the counters, so a summary reused from an earlier build has to start
  // from zero.
  summary = BuildSummary();
  if (Status s = CheckBuilds(oldBuilds, newBuild, problem); s != Status::kOk) return s;

  // The trees, lined up per path; every entry is known from here.
  TreeDiff diff;
  BuildMeter meter(progress, options.stop);
  if (Status s = DiffTrees(oldBuilds, newBuild.tree, options.threads, diff, problem, options.stop);
      s != Status::kOk) {
    return s;
  }
  // Drops paths given twice and makes the lookup for each file quick.
  const std::set<std::string> fallback(options.fallback.begin(), options.fallback.end());
  if (Status s = CheckEntries(diff, fallback, problem); s != Status::kOk) return s;
  const uint64_t totalBytes = CountBytes(oldBuilds, diff, summary);
  // Set before AddFiles starts the first file, so each report carries the final total.
  meter.SetTotal(totalBytes);

  // Recipes and their streams, then the entries in manifest order: created directories, files,
  // deletions, removed directories.
  std::vector<PendingEntry> pending = DirectoryEntries(
      diff.createDirectories, Operation::kCreateDirectory, summary.directoriesCreated);
  BlockWriter blocks(spill, options.level, options.threads, &meter);
  if (Status s = AddFiles(diff, fallback, options, blocks, meter, summary, pending, problem);
      s != Status::kOk) {
    return s;
  }
  AddDeletions(diff.deletions, summary, pending);
  // Listed after the deletions, and held apart until here because `pending` is filled in manifest
  // order.
  std::vector<PendingEntry> removed = DirectoryEntries(
      diff.removeDirectories, Operation::kRemoveDirectory, summary.directoriesRemoved);
  std::move(removed.begin(), removed.end(), std::back_inserter(pending));
  // Reports every byte as done, under an empty path, even when the last files were unchanged and
  // never reached FinishFile. The poll after it is the last one before the manifest is made and
  // the patch written.
  meter.StartFile("", totalBytes, 0);
  if (Status s = meter.Poll(); s != Status::kOk) return s;

  return WriteManifestAndData(pending, oldBuilds, newBuild, blocks, options, spill, out, summary,
                              problem);
}

}  // namespace tilv2
