// The reference scan: abs32 from the relocation table, rel32 by a linear scan of the code.
#include "engine/rebuild/x86_references.h"

#include <algorithm>
#include <bit>
#include <system_error>

#include "engine/rebuild/chunked_reader.h"
#include "engine/rebuild/x64_references.h"

namespace tilv2 {
namespace {

constexpr uint32_t kMaxRelocationBytes = 16u << 20;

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

bool InImage(const PeLayout& layout, uint32_t rva) {
  for (const PeSection& section : layout.sections) {
    if (rva >= section.rva && rva - section.rva < PeSpanSize(section, PeSpan::kImage)) return true;
  }
  return false;
}

// The candidates of 32-bit code: branches and calls into code.
struct X86Code {
  static constexpr size_t kCandidateBytes = 6;
  static size_t Skip(const uint8_t* bytes, size_t size) {
    return BytesBeginningNoBranch(bytes, size);
  }
  static CodeCandidate At(const uint8_t* bytes, size_t) {
    if (bytes[0] == 0xe8 || bytes[0] == 0xe9) return {1, true};
    if (bytes[0] == 0x0f && (bytes[1] & 0xf0) == 0x80) return {2, true};
    return {};
  }
};

// The candidates of x86-64 code: those of 32-bit code and RIP-relative operands.
struct X64Code {
  static constexpr size_t kCandidateBytes = kX64CandidateBytes;
  static size_t Skip(const uint8_t* bytes, size_t size) {
    return X64BytesBeginningNoCandidate(bytes, size);
  }
  static CodeCandidate At(const uint8_t* bytes, size_t available) {
    return X64CandidateAt(bytes, available);
  }
};

size_t MaxReferences(const PeLayout& layout) {
  return layout.kind == ImageKind::kPe32 ? kMaxX86References : kMaxX64References;
}

constexpr uint64_t kNoField = ~uint64_t(0);

// The file offset of an abs32 field, listed alone or with its value.
uint64_t FieldOf(uint32_t field) { return field; }
uint64_t FieldOf(const X86Reference& reference) { return reference.Field(); }

// abs32: the field of every HIGHLOW entry of the base relocation table that lies in the file,
// sorted, the first of overlapping fields kept.
Result<std::vector<uint32_t>> AbsoluteFields(ChunkedReader& reader, const PeLayout& layout) {
  // Entries come page by page: the finder tries the section of the last field first.
  SectionFinder fields(layout);
  std::vector<uint32_t> absolute;
  if (layout.kind != ImageKind::kPe32) {
    if (Status s = X64AbsoluteFields(reader, layout, absolute); s != Status::kOk) return s;
  } else if (layout.relocationSize >= 8 && layout.relocationSize <= kMaxRelocationBytes) {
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
              if (absolute.size() >= MaxReferences(layout)) return Status::kUnsupported;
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
  // Overlapping fields dropped in place: the kept ones never run ahead of the ones read.
  size_t kept = 0;
  for (const uint32_t field : absolute) {
    if (kept != 0 && uint64_t(field) < uint64_t(absolute[kept - 1]) + 4) continue;
    absolute[kept++] = field;
  }
  absolute.resize(kept);
  return absolute;
}

// The same fields with the values they hold.
Result<std::vector<X86Reference>> AbsoluteReferences(ChunkedReader& reader,
                                                     const PeLayout& layout) {
  Result<std::vector<uint32_t>> fields = AbsoluteFields(reader, layout);
  if (!fields.ok()) return fields.status();
  std::vector<X86Reference> references;
  references.reserve(fields->size());
  for (const uint32_t field : *fields) {
    references.push_back({field | X86Reference::kAbsoluteBit, 0});
  }
  *fields = std::vector<uint32_t>();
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
template <typename Code, typename Absolute, typename Found, typename Reached>
Status ScanSection(ChunkedReader& reader, const PeLayout& layout, const PeSection& section,
                   std::span<const Absolute> absolute, const Found& found, const Reached& reached) {
  constexpr uint64_t kReachedEvery = 64 * 1024;
  const uint64_t end = uint64_t(section.rawOffset) + section.extent;
  size_t next = size_t(
      std::lower_bound(absolute.begin(), absolute.end(), section.rawOffset,
                       [](const Absolute& r, uint64_t pos) { return FieldOf(r) + 4 <= pos; }) -
      absolute.begin());
  ByteView view;  // the reader's buffer: file offsets [viewStart, viewEnd)
  uint64_t viewStart = 0, viewEnd = 0;
  uint64_t nextReached = section.rawOffset + kReachedEvery;
  for (uint64_t pos = section.rawOffset; pos + 5 <= end;) {
    if (pos >= nextReached) {
      if (!reached(pos)) return Status::kStopped;
      nextReached = pos + kReachedEvery;
    }
    while (next < absolute.size() && FieldOf(absolute[next]) + 4 <= pos) ++next;
    const uint64_t nextAbsolute = next < absolute.size() ? FieldOf(absolute[next]) : kNoField;
    if (nextAbsolute <= pos) {
      pos = nextAbsolute + 4;
      continue;
    }
    // A candidate reads up to Code::kCandidateBytes from pos (within the section).
    const uint64_t needed = pos + std::min<uint64_t>(Code::kCandidateBytes, end - pos);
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
    if (stop > pos) pos += Code::Skip(bytes, size_t(stop - pos));
    if (pos != from) continue;  // the checks above again, from where the bytes end
    const CodeCandidate candidate = Code::At(bytes, size_t(viewEnd - pos));
    const uint64_t field = candidate.fieldAt ? pos + candidate.fieldAt : 0;
    if (field != 0 && field + 4 <= end && nextAbsolute >= field + 4) {
      const uint32_t value = LoadLe32(bytes + (field - pos));
      const uint32_t target =
          uint32_t(section.rva + (field - section.rawOffset) + 4 + value);  // modulo 2^32
      if (candidate.code ? InExecutableExtent(layout, target) : InImage(layout, target)) {
        if (Status s = found(X86Reference{uint32_t(field), value}); s != Status::kOk) return s;
        pos = field + 4;
        continue;
      }
    }
    ++pos;
  }
  return Status::kOk;
}

// The scan of one section with the candidates of the image's code.
template <typename Absolute, typename Found, typename Reached>
Status ScanCode(ChunkedReader& reader, const PeLayout& layout, const PeSection& section,
                std::span<const Absolute> absolute, const Found& found, const Reached& reached) {
  if (layout.kind == ImageKind::kPe32) {
    return ScanSection<X86Code, Absolute>(reader, layout, section, absolute, found, reached);
  }
  return ScanSection<X64Code, Absolute>(reader, layout, section, absolute, found, reached);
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
    const Status s = ScanCode(
        reader, layout, section, std::span<const X86Reference>(*absolute),
        [&](const X86Reference& reference) {
          if (references.size() >= MaxReferences(layout)) return Status::kUnsupported;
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
  return SectionsDisjoint(layout, PeSpan::kFile);
}

ReferenceScan::ReferenceScan(std::unique_ptr<ReadFile> file, PeLayout layout)
    : file_(std::move(file)), layout_(std::move(layout)) {
  // Fields never overlap: a file holds at most a quarter of its size in references.
  found_.reserve(size_t(std::min<uint64_t>(MaxReferences(layout_), file_->Size() / 4 + 1)));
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
  // Only the abs32 fields are kept while the code is scanned; each one's value is read as it
  // goes out, through a chunk of its own (the fields lie mostly outside the code, in order).
  Result<std::vector<uint32_t>> absolute = AbsoluteFields(reader, layout_);
  if (!absolute.ok()) return fail(absolute.status());
  ChunkedReader valueReader(*file_);
  // The references go out in field order: the abs32 ones before a place as the scan passes it.
  size_t nextAbsolute = 0;
  const auto absoluteBefore = [&](uint64_t pos) {
    while (nextAbsolute < absolute->size() && (*absolute)[nextAbsolute] < pos) {
      const uint32_t field = (*absolute)[nextAbsolute++];
      uint8_t value[4];
      if (Status s = valueReader.Read(field, value); s != Status::kOk) return s;
      found_.push_back({field | X86Reference::kAbsoluteBit, LoadLe32(value)});
    }
    return Status::kOk;
  };
  Status valueStatus = Status::kOk;
  const auto reached = [&](uint64_t pos) {
    valueStatus = absoluteBefore(pos);
    return valueStatus == Status::kOk && Publish(pos, false, Status::kOk);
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
    if (!reached(section->rawOffset)) {
      return fail(valueStatus != Status::kOk ? valueStatus : Status::kStopped);
    }
    const Status s = ScanCode(
        reader, layout_, *section, std::span<const uint32_t>(*absolute),
        [&](const X86Reference& reference) {
          if (absolute->size() + scanned >= std::min(MaxReferences(layout_), found_.capacity())) {
            return Status::kUnsupported;
          }
          ++scanned;
          if (Status v = absoluteBefore(reference.Field()); v != Status::kOk) return v;
          found_.push_back(reference);
          return Status::kOk;
        },
        reached);
    if (s != Status::kOk) return fail(valueStatus != Status::kOk ? valueStatus : s);
  }
  if (Status v = absoluteBefore(kNoField); v != Status::kOk) return fail(v);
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

}  // namespace tilv2
