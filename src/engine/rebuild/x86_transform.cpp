// PE32 parsing, the reference scan and the prediction of moved references.
#include "engine/rebuild/x86_transform.h"

#include <algorithm>
#include <bit>
#include <system_error>
#include <tuple>

#include "engine/format/control_records.h"

namespace tilv2 {
namespace {

constexpr size_t kHeaderBytes = 4096;
constexpr size_t kScanChunk = 256 * 1024;
constexpr uint32_t kMaxRelocationBytes = 16u << 20;
constexpr uint16_t kMachineI386 = 0x14c;
constexpr uint16_t kPe32Magic = 0x10b;
constexpr uint32_t kCodeFlags = 0x20000000u /* MEM_EXECUTE */ | 0x20u /* CNT_CODE */;

// Sequential reads of a file through one bounded chunk; positions only move forward in
// practice, any position works.
class ChunkedReader {
 public:
  explicit ChunkedReader(ReadFile& file) : file_(file), buffer_(kScanChunk) {}

  // Copies file[pos, pos + out.size()) (within the file) into `out`.
  Status Read(uint64_t pos, std::span<uint8_t> out) {
    for (size_t done = 0; done < out.size();) {
      if (pos + done < base_ || pos + done >= base_ + size_) {
        if (Status s = Load(pos + done); s != Status::kOk) return s;
      }
      const size_t at = size_t(pos + done - base_);
      const size_t take = std::min(out.size() - done, size_ - at);
      std::copy_n(buffer_.data() + at, take, out.data() + done);
      done += take;
    }
    return Status::kOk;
  }

  // file[pos, …) up to the end of what is loaded, at least `least` bytes (least <= kScanChunk,
  // pos + least within the file).
  Result<ByteView> View(uint64_t pos, size_t least) {
    if (pos < base_ || pos + least > base_ + size_) {
      if (Status s = Load(pos); s != Status::kOk) return s;
      if (pos + least > base_ + size_) return Status::kBadPatch;
    }
    return ByteView(buffer_.data() + (pos - base_), size_ - size_t(pos - base_));
  }

  // Byte at `pos`; the caller keeps pos below the file size.
  Status Byte(uint64_t pos, uint8_t& out) { return Read(pos, std::span<uint8_t>(&out, 1)); }

 private:
  Status Load(uint64_t pos) {
    if (pos >= file_.Size()) return Status::kBadPatch;
    base_ = pos;
    size_ = size_t(std::min<uint64_t>(buffer_.size(), file_.Size() - pos));
    return file_.ReadAt(base_, std::span<uint8_t>(buffer_.data(), size_));
  }

  ReadFile& file_;
  Bytes buffer_;
  uint64_t base_ = 0;
  size_t size_ = 0;
};

// E8 (call), E9 (jmp) and 0F (the first byte of a conditional jump 0F 80–8F).
bool MayBeginBranch(uint8_t byte) { return byte == 0xe8 || byte == 0xe9 || byte == 0x0f; }

// How many of the first `size` bytes begin no branch (MayBeginBranch), eight at a time: a byte
// of E8 or E9 with its low bit cleared, or of 0F, is a zero byte after the xor below, and the
// lowest byte the zero test marks is the first zero byte (its false marks lie above a true
// one).
size_t BytesBeginningNoBranch(const uint8_t* bytes, size_t size) {
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  const auto zeroBytes = [](uint64_t word) { return (word - kOnes) & ~word & kHighs; };
  size_t at = 0;
  for (; size - at >= 8; at += 8) {
    const uint64_t word = LoadLe64(bytes + at);
    const uint64_t marks =
        zeroBytes((word & ~kOnes) ^ (0xe8 * kOnes)) | zeroBytes(word ^ (0x0f * kOnes));
    if (marks != 0) return at + size_t(std::countr_zero(marks)) / 8;
  }
  while (at < size && !MayBeginBranch(bytes[at])) ++at;
  return at;
}

bool InExecutableExtent(const PeLayout& layout, uint32_t rva) {
  for (const PeSection& section : layout.sections) {
    if (section.executable && rva >= section.rva && rva - section.rva < section.extent) return true;
  }
  return false;
}

// Where a section lies: its bytes in the file, the addresses they are loaded at, and all of
// its addresses (a zero-filled tail included).
enum class Span { kFile, kLoaded, kImage };

uint64_t SpanStart(const PeSection& s, Span span) {
  return span == Span::kFile ? s.rawOffset : s.rva;
}
uint64_t SpanSize(const PeSection& s, Span span) {
  return span == Span::kImage ? std::max(s.virtualSize, s.extent) : s.extent;
}

// Whether no two sections share a place of the span.
bool SectionsDisjoint(const PeLayout& layout, Span span) {
  for (size_t i = 0; i < layout.sections.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      const PeSection &a = layout.sections[i], &b = layout.sections[j];
      const uint64_t aStart = SpanStart(a, span), bStart = SpanStart(b, span);
      const uint64_t aSize = SpanSize(a, span), bSize = SpanSize(b, span);
      if (aSize && bSize && aStart < bStart + bSize && bStart < aStart + aSize) return false;
    }
  }
  return true;
}

}  // namespace

// Lookups in a layout: the first section in the table that holds the place. For places that
// come in runs (the fields of one stretch, targets near each other) the section of the last
// hit is tried first, a shortcut taken only where no two sections overlap (else the first
// holding a place might be another).
class SectionFinder {
 public:
  explicit SectionFinder(const PeLayout& layout)
      : SectionFinder(layout, SectionsDisjoint(layout, Span::kFile),
                      SectionsDisjoint(layout, Span::kLoaded),
                      SectionsDisjoint(layout, Span::kImage)) {}
  SectionFinder(const PeLayout& layout, bool disjointInFile, bool disjointLoaded,
                bool disjointInImage)
      : layout_(layout), disjoint_{disjointInFile, disjointLoaded, disjointInImage} {}

  std::optional<uint32_t> RvaOfOffset(uint64_t offset) {
    const size_t at = Find(Span::kFile, offset);
    if (at == kNone) return std::nullopt;
    const PeSection& section = layout_.sections[at];
    return uint32_t(section.rva + (offset - section.rawOffset));
  }
  std::optional<uint64_t> OffsetOfRva(uint32_t rva) {
    const size_t at = Find(Span::kLoaded, rva);
    if (at == kNone) return std::nullopt;
    const PeSection& section = layout_.sections[at];
    return uint64_t(section.rawOffset) + (rva - section.rva);
  }
  std::optional<size_t> SectionOfRva(uint32_t rva) {
    const size_t at = Find(Span::kImage, rva);
    return at == kNone ? std::nullopt : std::optional<size_t>(at);
  }

 private:
  static constexpr size_t kNone = ~size_t(0);

  size_t Find(Span span, uint64_t place) {
    const auto holds = [span, place](const PeSection& s) {
      const uint64_t start = SpanStart(s, span);
      return place >= start && place - start < SpanSize(s, span);
    };
    const int k = int(span);
    size_t& last = last_[k];
    if (disjoint_[k] && last < layout_.sections.size() && holds(layout_.sections[last])) {
      return last;
    }
    for (size_t i = 0; i < layout_.sections.size(); ++i) {
      if (holds(layout_.sections[i])) return last = i;
    }
    return kNone;
  }

  const PeLayout& layout_;
  const bool disjoint_[3];
  size_t last_[3] = {0, 0, 0};
};

// The finders one run of predictions uses: a field's section is rarely its target's.
struct PredictionFinders {
  SectionFinder oldFields, oldTargets, newTargets, newFields;
};

// The layout's own lookups: a finder that always walks the table.
std::optional<uint32_t> PeLayout::RvaOfOffset(uint64_t offset) const {
  return SectionFinder(*this, false, false, false).RvaOfOffset(offset);
}

std::optional<uint64_t> PeLayout::OffsetOfRva(uint32_t rva) const {
  return SectionFinder(*this, false, false, false).OffsetOfRva(rva);
}

std::optional<size_t> PeLayout::SectionOfRva(uint32_t rva) const {
  return SectionFinder(*this, false, false, false).SectionOfRva(rva);
}

Result<PeLayout> ParsePeLayout(ReadFile& file) {
  const uint64_t fileSize = file.Size();
  if (fileSize < 0x40 || fileSize >= (uint64_t(1) << 31)) return Status::kUnsupported;
  Bytes header(size_t(std::min<uint64_t>(fileSize, kHeaderBytes)));
  if (Status s = file.ReadAt(0, header); s != Status::kOk) return s;
  const uint8_t* h = header.data();
  if (h[0] != 'M' || h[1] != 'Z') return Status::kUnsupported;
  const uint32_t pe = LoadLe32(h + 0x3c);
  if (pe > header.size() || header.size() - pe < 24 + 96) return Status::kUnsupported;
  if (LoadLe32(h + pe) != 0x00004550u || LoadLe16(h + pe + 4) != kMachineI386) {
    return Status::kUnsupported;
  }
  const size_t sectionCount = LoadLe16(h + pe + 6);
  const size_t optionalSize = LoadLe16(h + pe + 20);
  const size_t optional = pe + 24;
  if (optionalSize < 96 || LoadLe16(h + optional) != kPe32Magic) return Status::kUnsupported;
  const size_t table = optional + optionalSize;
  if (sectionCount == 0 || sectionCount > kMaxPeSections || table > header.size() ||
      (header.size() - table) / 40 < sectionCount) {
    return Status::kUnsupported;
  }
  PeLayout layout;
  layout.imageBase = LoadLe32(h + optional + 28);
  const uint32_t directoryCount = LoadLe32(h + optional + 92);
  if (directoryCount > 5 && optionalSize >= 96 + 6 * 8) {
    layout.relocationRva = LoadLe32(h + optional + 96 + 5 * 8);
    layout.relocationSize = LoadLe32(h + optional + 96 + 5 * 8 + 4);
  }
  for (size_t i = 0; i < sectionCount; ++i) {
    const uint8_t* s = h + table + 40 * i;
    PeSection section;
    section.virtualSize = LoadLe32(s + 8);
    section.rva = LoadLe32(s + 12);
    const uint32_t rawSize = LoadLe32(s + 16);
    section.rawOffset = LoadLe32(s + 20);
    section.executable = (LoadLe32(s + 36) & kCodeFlags) != 0;
    uint64_t extent = section.virtualSize ? std::min(rawSize, section.virtualSize) : rawSize;
    if (section.rawOffset >= fileSize) extent = 0;
    extent = std::min<uint64_t>(extent, fileSize - std::min<uint64_t>(fileSize, section.rawOffset));
    if (uint64_t(section.rva) + std::max<uint64_t>(extent, section.virtualSize) >= (1ull << 32)) {
      return Status::kUnsupported;
    }
    section.extent = uint32_t(extent);
    layout.sections.push_back(section);
  }
  return layout;
}

void WritePeLayout(const PeLayout& layout, Bytes& out) {
  ByteWriter writer(out);
  writer.WriteVarint(layout.imageBase);
  writer.WriteVarint(layout.sections.size());
  for (const PeSection& section : layout.sections) {
    writer.WriteVarint(section.rva);
    writer.WriteVarint(section.rawOffset);
    writer.WriteVarint(section.extent);
    writer.WriteVarint(section.virtualSize);
  }
}

bool ReadPeLayout(ByteReader& reader, PeLayout& layout) {
  ByteReader local = reader;
  PeLayout parsed;
  uint64_t base = 0, count = 0;
  if (!local.ReadVarint(base) || base > UINT32_MAX || !local.ReadVarint(count) ||
      count > kMaxPeSections) {
    return false;
  }
  parsed.imageBase = uint32_t(base);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t fields[4];
    for (uint64_t& field : fields) {
      if (!local.ReadVarint(field) || field > UINT32_MAX) return false;
    }
    PeSection section;
    section.rva = uint32_t(fields[0]);
    section.rawOffset = uint32_t(fields[1]);
    section.extent = uint32_t(fields[2]);
    section.virtualSize = uint32_t(fields[3]);
    if (uint64_t(section.rva) + std::max(section.extent, section.virtualSize) >= (1ull << 32) ||
        uint64_t(section.rawOffset) + section.extent >= (1ull << 31)) {
      return false;
    }
    parsed.sections.push_back(section);
  }
  layout = std::move(parsed);
  reader = local;
  return true;
}

namespace {

constexpr uint64_t kNoField = ~uint64_t(0);

// abs32: every HIGHLOW entry of the base relocation table whose field lies in the file, sorted,
// the first of overlapping fields kept, with the values the fields hold.
Result<std::vector<X86Reference>> AbsoluteReferences(ChunkedReader& reader,
                                                     const PeLayout& layout) {
  // Entries come page by page: the finder tries the section of the last field first.
  SectionFinder fields(layout);
  std::vector<uint32_t> absolute;
  if (layout.relocationSize >= 8 && layout.relocationSize <= kMaxRelocationBytes) {
    const std::optional<uint64_t> start = layout.OffsetOfRva(layout.relocationRva);
    const std::optional<uint64_t> last =
        layout.OffsetOfRva(layout.relocationRva + layout.relocationSize - 1);
    if (start && last && *last == *start + layout.relocationSize - 1) {
      for (uint64_t at = 0; layout.relocationSize - at >= 8;) {
        Result<ByteView> head = reader.View(*start + at, 8);
        if (!head.ok()) return head.status();
        const uint32_t page = LoadLe32(head->data()), blockSize = LoadLe32(head->data() + 4);
        if (blockSize < 8 || blockSize > layout.relocationSize - at) break;
        for (uint32_t i = 8; i + 2 <= blockSize;) {
          Result<ByteView> entries = reader.View(*start + at + i, 2);
          if (!entries.ok()) return entries.status();
          const size_t count = std::min<size_t>(entries->size(), blockSize - i) / 2;
          for (size_t k = 0; k < count; ++k) {
            const uint16_t value = LoadLe16(entries->data() + 2 * k);
            if ((value >> 12) != 3) continue;  // HIGHLOW: a 32-bit address
            const uint32_t rva = page + (value & 0xfffu);
            const std::optional<uint64_t> field = fields.OffsetOfRva(rva);
            if (!field) continue;
            const std::optional<uint64_t> fieldLast = fields.OffsetOfRva(rva + 3);
            if (fieldLast && *fieldLast == *field + 3) {
              // Real tables list a field once: more entries than references may be kept is
              // a crafted table, and holding them all would take up to 32 MiB.
              if (absolute.size() >= kMaxX86References) return Status::kUnsupported;
              absolute.push_back(uint32_t(*field));
            }
          }
          i += uint32_t(2 * count);
        }
        at += blockSize;
      }
    }
  }
  if (!std::is_sorted(absolute.begin(), absolute.end())) {
    std::sort(absolute.begin(), absolute.end());
  }
  std::vector<X86Reference> references;
  for (uint32_t field : absolute) {
    if (!references.empty() && field < references.back().Field() + 4) continue;
    references.push_back({field | X86Reference::kAbsoluteBit, 0});
  }
  for (X86Reference& reference : references) {
    Result<ByteView> value = reader.View(reference.Field(), 4);
    if (!value.ok()) return value.status();
    reference.value = LoadLe32(value->data());
  }
  return references;
}

// rel32: the linear scan of one executable section; a candidate counts when its target is in
// executable code, and the scan then continues after its field. abs32 fields (`absolute`,
// sorted) are skipped. Each reference goes to `found` in order (a failure it returns stops the
// scan); `reached(pos)` is told now and then that every reference whose field begins before
// pos has been found, and stops the scan by returning false (kStopped).
// The scan reads the section through the reader's buffer: a candidate's six bytes are always
// in view, and bytes that begin no candidate are passed over eight at a time.
template <typename Found, typename Reached>
Status ScanSection(ChunkedReader& reader, const PeLayout& layout, const PeSection& section,
                   std::span<const X86Reference> absolute, const Found& found,
                   const Reached& reached) {
  constexpr uint64_t kReachedEvery = 64 * 1024;
  const uint64_t end = uint64_t(section.rawOffset) + section.extent;
  size_t next = size_t(
      std::lower_bound(absolute.begin(), absolute.end(), section.rawOffset,
                       [](const X86Reference& r, uint64_t pos) { return r.Field() + 4 <= pos; }) -
      absolute.begin());
  ByteView view;  // the reader's buffer: file offsets [viewStart, viewEnd)
  uint64_t viewStart = 0, viewEnd = 0;
  uint64_t nextReached = section.rawOffset + kReachedEvery;
  for (uint64_t pos = section.rawOffset; pos + 5 <= end;) {
    if (pos >= nextReached) {
      if (!reached(pos)) return Status::kStopped;
      nextReached = pos + kReachedEvery;
    }
    while (next < absolute.size() && absolute[next].Field() + 4 <= pos) ++next;
    const uint64_t nextAbsolute = next < absolute.size() ? absolute[next].Field() : kNoField;
    if (nextAbsolute <= pos) {
      pos = nextAbsolute + 4;
      continue;
    }
    // A candidate reads up to six bytes from pos (within the section).
    const uint64_t needed = pos + std::min<uint64_t>(6, end - pos);
    if (needed > viewEnd) {
      Result<ByteView> loaded = reader.View(pos, size_t(needed - pos));
      if (!loaded.ok()) return loaded.status();
      view = *loaded;
      viewStart = pos;
      viewEnd = pos + view.size();
    }
    const uint8_t* bytes = view.data() + (pos - viewStart);  // from pos on
    // Bytes that begin no candidate, up to the next abs32 field, the last place a field fits
    // or the end of the view.
    const uint64_t stop = std::min({viewEnd, end - 4, nextAbsolute});
    const uint64_t from = pos;
    if (stop > pos) pos += BytesBeginningNoBranch(bytes, size_t(stop - pos));
    if (pos != from) continue;  // the checks above again, from where the bytes end
    uint64_t field = 0;
    if (bytes[0] == 0xe8 || bytes[0] == 0xe9) {
      field = pos + 1;
    } else if (bytes[0] == 0x0f && (bytes[1] & 0xf0) == 0x80) {
      field = pos + 2;
    }
    if (field != 0 && field + 4 <= end && nextAbsolute >= field + 4) {
      const uint32_t value = LoadLe32(bytes + (field - pos));
      const uint32_t target =
          uint32_t(section.rva + (field - section.rawOffset) + 4 + value);  // modulo 2^32
      if (InExecutableExtent(layout, target)) {
        if (Status s = found(X86Reference{uint32_t(field), value}); s != Status::kOk) return s;
        pos = field + 4;
        continue;
      }
    }
    ++pos;
  }
  return Status::kOk;
}

}  // namespace

Result<std::vector<X86Reference>> FindX86References(
    ReadFile& file, const PeLayout& layout, const std::function<bool(uint64_t bytes)>& onScanned) {
  if (file.Size() >= (uint64_t(1) << 31)) return Status::kUnsupported;
  ChunkedReader reader(file);
  Result<std::vector<X86Reference>> absolute = AbsoluteReferences(reader, layout);
  if (!absolute.ok()) return absolute.status();
  std::vector<X86Reference> references = *absolute;
  const size_t absoluteCount = references.size();
  for (const PeSection& section : layout.sections) {
    if (!section.executable || section.extent < 5) continue;
    uint64_t scannedTo = section.rawOffset;
    const Status s = ScanSection(
        reader, layout, section, *absolute,
        [&](const X86Reference& reference) {
          if (references.size() >= kMaxX86References) return Status::kUnsupported;
          references.push_back(reference);
          return Status::kOk;
        },
        [&](uint64_t pos) {
          const uint64_t scanned = pos - scannedTo;
          scannedTo = pos;
          return !onScanned || onScanned(scanned);
        });
    if (s != Status::kOk) return s;
  }
  // abs32 fields are sorted and the scan finds rel32 fields in order within each section, so
  // the two runs usually only need merging.
  const auto byField = [](const X86Reference& a, const X86Reference& b) {
    return a.Field() < b.Field();
  };
  const auto scanned = references.begin() + std::ptrdiff_t(absoluteCount);
  if (std::is_sorted(scanned, references.end(), byField)) {
    std::inplace_merge(references.begin(), scanned, references.end(), byField);
  } else {
    std::sort(references.begin(), references.end(), byField);
  }
  // Sections may overlap in a crafted file: keep fields disjoint whatever the input.
  std::vector<X86Reference> disjoint;
  disjoint.reserve(references.size());
  for (const X86Reference& reference : references) {
    if (!disjoint.empty() && reference.Field() < disjoint.back().Field() + 4) continue;
    disjoint.push_back(reference);
  }
  return disjoint;
}

bool ReferenceScan::Streams(const PeLayout& layout) {
  return SectionsDisjoint(layout, Span::kFile);
}

ReferenceScan::ReferenceScan(std::unique_ptr<ReadFile> file, PeLayout layout)
    : file_(std::move(file)), layout_(std::move(layout)) {
  found_.reserve(kMaxX86References);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    Run();  // no thread to be had: the whole scan here, now
  }
}

ReferenceScan::~ReferenceScan() {
  {
    MonitorLock lock(monitor_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

bool ReferenceScan::Publish(uint64_t knownUntil, bool done, Status status) {
  bool goOn = false;
  {
    MonitorLock lock(monitor_);
    published_ = found_.size();
    knownUntil_ = knownUntil;
    done_ = done;
    status_ = status;
    goOn = !stop_;
    if (waiting_ == 0) return goOn;
  }
  monitor_.WakeAll();
  return goOn;
}

void ReferenceScan::Run() {
  const auto fail = [this](Status s) { Publish(knownUntil_, true, s); };
  if (file_->Size() >= (uint64_t(1) << 31)) return fail(Status::kUnsupported);
  ChunkedReader reader(*file_);
  Result<std::vector<X86Reference>> absolute = AbsoluteReferences(reader, layout_);
  if (!absolute.ok()) return fail(absolute.status());
  // The references go out in field order: the abs32 ones before a place as the scan passes it.
  size_t nextAbsolute = 0;
  const auto absoluteBefore = [&](uint64_t pos) {
    while (nextAbsolute < absolute->size() && (*absolute)[nextAbsolute].Field() < pos) {
      found_.push_back((*absolute)[nextAbsolute++]);
    }
  };
  const auto reached = [&](uint64_t pos) {
    absoluteBefore(pos);
    return Publish(pos, false, Status::kOk);
  };
  std::vector<const PeSection*> code;
  for (const PeSection& section : layout_.sections) {
    if (section.executable && section.extent >= 5) code.push_back(&section);
  }
  std::stable_sort(code.begin(), code.end(), [](const PeSection* a, const PeSection* b) {
    return a->rawOffset < b->rawOffset;
  });
  size_t scanned = 0;
  for (const PeSection* section : code) {
    if (!reached(section->rawOffset)) return fail(Status::kStopped);
    const Status s = ScanSection(
        reader, layout_, *section, *absolute,
        [&](const X86Reference& reference) {
          if (absolute->size() + scanned >= kMaxX86References) return Status::kUnsupported;
          ++scanned;
          absoluteBefore(reference.Field());
          found_.push_back(reference);
          return Status::kOk;
        },
        reached);
    if (s != Status::kOk) return fail(s);
  }
  absoluteBefore(kNoField);
  Publish(kNoField, true, Status::kOk);
}

Result<std::span<const X86Reference>> ReferenceScan::Until(uint64_t offset) {
  MonitorLock lock(monitor_);
  while (!done_ && knownUntil_ < offset) {
    ++waiting_;
    monitor_.Wait();
    --waiting_;
  }
  if (status_ != Status::kOk) return status_;
  return std::span<const X86Reference>(found_.data(), published_);
}

Result<std::vector<Equivalence>> EquivalencesOfControl(ByteView control, uint64_t oldSize,
                                                       uint64_t newSize) {
  ByteReader reader(control);
  ControlBytes bytes(reader);
  ControlReader<ControlBytes> records(bytes);
  std::vector<Equivalence> equivalences;
  uint64_t cursor = 0, written = 0;
  while (!records.AtEnd()) {
    ControlRecord record;
    if (Status s = records.Read(record); s != Status::kOk) return s;
    const int64_t move = record.seek;
    const uint64_t add = record.addLength, copy = record.copyLength;
    if (move < 0 ? uint64_t(-(move + 1)) + 1 > cursor : uint64_t(move) > oldSize - cursor) {
      return Status::kBadPatch;
    }
    cursor = uint64_t(int64_t(cursor) + move);
    if (add > oldSize - cursor || add > newSize - written) return Status::kBadPatch;
    if (add) {
      if (equivalences.size() >= kMaxEquivalences) return Status::kUnsupported;
      equivalences.push_back({cursor, written, add});
    }
    cursor += add;
    written += add;
    if (copy > newSize - written) return Status::kBadPatch;
    written += copy;
  }
  return equivalences;
}

X86Predictor::X86Predictor(PeLayout oldLayout, PeLayout newLayout,
                           std::vector<X86Reference> references,
                           std::vector<Equivalence> equivalences)
    : old_(std::move(oldLayout)),
      new_(std::move(newLayout)),
      oldDisjoint_{SectionsDisjoint(old_, Span::kFile), SectionsDisjoint(old_, Span::kLoaded),
                   SectionsDisjoint(old_, Span::kImage)},
      newDisjoint_{SectionsDisjoint(new_, Span::kFile), SectionsDisjoint(new_, Span::kLoaded),
                   SectionsDisjoint(new_, Span::kImage)},
      references_(std::move(references)) {
  // One shift per old offset: where stretches overlap in the old content, the longest wins
  // (short stretches are often chance matches elsewhere; ties go to the lower old start, then
  // the lower new start). A sweep along the old content keeps the stretches that cover it in
  // a heap, the winner on top; a stretch that has ended leaves when it reaches the top.
  // Pieces are disjoint and sorted; neighbours with one shift are one piece, which maps every
  // offset the same way.
  const auto loses = [](const Equivalence* a, const Equivalence* b) {
    if (a->length != b->length) return a->length < b->length;
    return a->oldStart != b->oldStart ? a->oldStart > b->oldStart : a->newStart > b->newStart;
  };
  std::sort(equivalences.begin(), equivalences.end(),
            [](const Equivalence& a, const Equivalence& b) { return a.oldStart < b.oldStart; });
  std::vector<const Equivalence*> covering;  // a heap by `loses`
  const auto endOf = [](const Equivalence* e) { return e->oldStart + e->length; };
  size_t next = 0;
  uint64_t pos = 0;
  for (;;) {
    while (!covering.empty() && endOf(covering.front()) <= pos) {
      std::pop_heap(covering.begin(), covering.end(), loses);
      covering.pop_back();
    }
    if (covering.empty()) {
      if (next == equivalences.size()) break;
      pos = std::max(pos, equivalences[next].oldStart);
    }
    for (; next < equivalences.size() && equivalences[next].oldStart <= pos; ++next) {
      if (equivalences[next].length == 0) continue;
      covering.push_back(&equivalences[next]);
      std::push_heap(covering.begin(), covering.end(), loses);
    }
    if (covering.empty()) continue;
    const Equivalence& top = *covering.front();
    uint64_t until = endOf(&top);
    if (next < equivalences.size()) until = std::min(until, equivalences[next].oldStart);
    const uint64_t newStart = top.newStart + (pos - top.oldStart);
    if (!equivalences_.empty() &&
        equivalences_.back().oldStart + equivalences_.back().length == pos &&
        equivalences_.back().newStart - equivalences_.back().oldStart == newStart - pos) {
      equivalences_.back().length += until - pos;
    } else {
      equivalences_.push_back({pos, newStart, until - pos});
    }
    pos = until;
  }
  pieceBuckets_ = KeyBuckets(equivalences_, [](const Equivalence& e) { return e.oldStart; });
  referenceBuckets_ = KeyBuckets(references_, [](const X86Reference& r) { return r.Field(); });
}

uint64_t X86Predictor::MapOffset(uint64_t oldOffset) const {
  // The last stretch starting at or before the offset: inside it the offset moved with it,
  // past its end (content the delta did not copy) its shift is the best guess.
  const auto [first, last] = pieceBuckets_.Around(oldOffset, equivalences_.size());
  const auto after = std::upper_bound(
      equivalences_.begin() + std::ptrdiff_t(first), equivalences_.begin() + std::ptrdiff_t(last),
      oldOffset, [](uint64_t offset, const Equivalence& e) { return offset < e.oldStart; });
  if (after == equivalences_.begin()) return oldOffset;
  const Equivalence& e = *(after - 1);
  return oldOffset - e.oldStart + e.newStart;
}

PredictionFinders X86Predictor::Finders() const {
  const auto finder = [](const PeLayout& layout, const Disjoint& d) {
    return SectionFinder(layout, d.inFile, d.loaded, d.inImage);
  };
  return {finder(old_, oldDisjoint_), finder(old_, oldDisjoint_), finder(new_, newDisjoint_),
          finder(new_, newDisjoint_)};
}

std::optional<uint32_t> X86Predictor::NewRvaOfOldTarget(const X86Reference& reference,
                                                        PredictionFinders& finders) const {
  uint32_t targetRva = 0;
  if (reference.Absolute()) {
    targetRva = reference.value - old_.imageBase;
  } else {
    const std::optional<uint32_t> fieldRva = finders.oldFields.RvaOfOffset(reference.Field());
    if (!fieldRva) return std::nullopt;
    targetRva = *fieldRva + 4 + reference.value;
  }
  if (const std::optional<uint64_t> offset = finders.oldTargets.OffsetOfRva(targetRva)) {
    return finders.newTargets.RvaOfOffset(MapOffset(*offset));
  }
  // A target in memory only (a zero-filled tail): it moves with its section.
  const std::optional<size_t> section = finders.oldTargets.SectionOfRva(targetRva);
  if (!section || *section >= new_.sections.size()) return std::nullopt;
  return targetRva - old_.sections[*section].rva + new_.sections[*section].rva;
}

uint32_t X86Predictor::PredictedValue(const X86Reference& reference, uint64_t newField,
                                      PredictionFinders& finders) const {
  const std::optional<uint32_t> target = NewRvaOfOldTarget(reference, finders);
  if (!target) return reference.value;
  if (reference.Absolute()) return new_.imageBase + *target;
  const std::optional<uint32_t> fieldRva = finders.newFields.RvaOfOffset(newField);
  if (!fieldRva) return reference.value;
  return *target - (*fieldRva + 4);
}

uint32_t X86Predictor::PredictedValue(const X86Reference& reference, uint64_t newField) const {
  PredictionFinders finders = Finders();
  return PredictedValue(reference, newField, finders);
}

uint32_t X86Predictor::ProjectedTarget(const X86Reference& reference) const {
  PredictionFinders finders = Finders();
  const std::optional<uint32_t> target = NewRvaOfOldTarget(reference, finders);
  if (reference.Absolute()) return target ? new_.imageBase + *target : reference.value;
  if (target) return *target;
  const std::optional<uint32_t> fieldRva = old_.RvaOfOffset(reference.Field());
  return fieldRva ? *fieldRva + 4 + reference.value : reference.value;
}

X86Predictor::X86Predictor(PeLayout oldLayout, PeLayout newLayout,
                           std::unique_ptr<ReferenceScan> scan,
                           std::vector<Equivalence> equivalences)
    : X86Predictor(std::move(oldLayout), std::move(newLayout), std::vector<X86Reference>(),
                   std::move(equivalences)) {
  scan_ = std::move(scan);
}

void X86Predictor::Predict(uint64_t oldPos, uint64_t newPos, std::span<uint8_t> bytes) const {
  PredictWith(references_, true, oldPos, newPos, bytes);
}

Status X86Predictor::Filter(uint64_t oldPos, uint64_t newPos, std::span<uint8_t> bytes) const {
  if (!scan_) {
    Predict(oldPos, newPos, bytes);
    return Status::kOk;
  }
  Result<std::span<const X86Reference>> known = scan_->Until(oldPos + bytes.size());
  if (!known.ok()) {
    // As when the references are found before the delta: an old file the transform does not
    // cover is the patch's fault.
    return known.status() == Status::kUnsupported ? Status::kBadPatch : known.status();
  }
  PredictWith(*known, false, oldPos, newPos, bytes);
  return Status::kOk;
}

void X86Predictor::PredictWith(std::span<const X86Reference> references, bool bucketed,
                               uint64_t oldPos, uint64_t newPos, std::span<uint8_t> bytes) const {
  if (bytes.empty()) return;
  const uint64_t from = oldPos >= 3 ? oldPos - 3 : 0;
  size_t first = 0, last = references.size();
  if (bucketed) std::tie(first, last) = referenceBuckets_.Around(from, references.size());
  auto it = std::lower_bound(references.begin() + std::ptrdiff_t(first),
                             references.begin() + std::ptrdiff_t(last), from,
                             [](const X86Reference& r, uint64_t pos) { return r.Field() < pos; });
  const uint64_t end = oldPos + bytes.size();
  PredictionFinders finders = Finders();
  for (; it != references.end() && it->Field() < end; ++it) {
    const uint64_t field = it->Field();
    if (field + newPos < oldPos) continue;  // would start before the new file
    const uint32_t value = PredictedValue(*it, field + newPos - oldPos, finders);
    if (value == it->value) continue;
    for (uint64_t k = 0; k < 4; ++k) {
      const uint64_t pos = field + k;
      if (pos >= oldPos && pos < end) bytes[size_t(pos - oldPos)] = uint8_t(value >> (8 * k));
    }
  }
}

X86OldImage OpenX86OldImage(ReadFile& old, std::unique_ptr<ReadFile> scanFile) {
  X86OldImage image;
  image.layout = ParsePeLayout(old);
  if (image.layout.ok() && scanFile && scanFile->Size() == old.Size() &&
      ReferenceScan::Streams(*image.layout)) {
    image.scan = std::make_unique<ReferenceScan>(std::move(scanFile), *image.layout);
  }
  return image;
}

Result<X86Apply> PrepareX86Apply(ReadFile& old, ByteView control, uint64_t newSize) {
  return PrepareX86Apply(old, control, newSize, OpenX86OldImage(old, nullptr));
}

Result<X86Apply> PrepareX86Apply(ReadFile& old, ByteView control, uint64_t newSize,
                                 X86OldImage image,
                                 const std::function<bool(uint64_t bytes)>& onScanned) {
  ByteReader reader(control);
  PeLayout newLayout;
  if (!ReadPeLayout(reader, newLayout)) return Status::kBadPatch;
  Result<PeLayout>& oldLayout = image.layout;
  if (!oldLayout.ok()) return oldLayout.status();
  std::unique_ptr<ReferenceScan>& scan = image.scan;
  std::vector<X86Reference> references;
  if (!scan) {
    Result<std::vector<X86Reference>> found = FindX86References(old, *oldLayout, onScanned);
    if (!found.ok()) return found.status();
    references = std::move(*found);
  }
  const size_t recordsOffset = reader.Position();
  Result<std::vector<Equivalence>> equivalences =
      EquivalencesOfControl(control.subspan(recordsOffset), old.Size(), newSize);
  if (!equivalences.ok()) return equivalences.status();
  X86Apply apply;
  if (scan) {
    apply.predictor = std::make_unique<X86Predictor>(std::move(*oldLayout), std::move(newLayout),
                                                     std::move(scan), std::move(*equivalences));
  } else {
    apply.predictor =
        std::make_unique<X86Predictor>(std::move(*oldLayout), std::move(newLayout),
                                       std::move(references), std::move(*equivalences));
  }
  apply.recordsOffset = recordsOffset;
  return apply;
}

}  // namespace tilv2
