// pairgen: writes a large old -> new pair shaped like a packed game archive, for the patch
// benchmark.
//
// usage: pairgen SIZE SEED OLD NEW
//
// The old file is a run of assets, each a 64-byte entry header and a body of one of five kinds
// that compress the way game data does: packed media (already compressed: fresh bytes), text
// tables (key/value lines from a small vocabulary), meshes (32-bit coordinates on smooth
// curves), sparse maps (mostly zero with a few records) and code (x86-like instructions with
// relative and absolute operands). The new file is the same run after seeded edits: bytes
// changed in place, assets inserted and dropped, runs of assets moved elsewhere, assets
// re-encoded (fresh content of about the same size) and lines inserted into or removed from
// text tables, so the rest of such an asset shifts. Both files are written in one pass each,
// one asset at a time: memory stays at a few MiB whatever the size. Every byte follows from
// SEED, so a run on any machine writes the same pair.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// splitmix64: seeds and per-asset streams.
uint64_t Mix(uint64_t value) {
  value += 0x9E3779B97F4A7C15ull;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
  return value ^ (value >> 31);
}

// xoshiro256**: the content stream of one asset.
class Random {
 public:
  explicit Random(uint64_t seed) {
    for (uint64_t& word : state_) word = seed = Mix(seed);
  }
  uint64_t Next() {
    const uint64_t result = Rotate(state_[1] * 5, 7) * 9;
    const uint64_t shifted = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= shifted;
    state_[3] = Rotate(state_[3], 45);
    return result;
  }
  // A value in [low, high].
  uint64_t Between(uint64_t low, uint64_t high) { return low + Next() % (high - low + 1); }
  void Fill(uint8_t* out, size_t length) {
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
      const uint64_t word = Next();
      std::memcpy(out + at, &word, 8);
    }
    if (at < length) {
      const uint64_t word = Next();
      std::memcpy(out + at, &word, length - at);
    }
  }

 private:
  static uint64_t Rotate(uint64_t value, int by) { return (value << by) | (value >> (64 - by)); }
  std::array<uint64_t, 4> state_{};
};

enum class Kind : uint8_t { kPacked, kTable, kMesh, kSparse, kCode };
constexpr const char* kKindNames[] = {"packed", "table", "mesh", "sparse", "code"};
constexpr size_t kHeaderSize = 64;

// A change inside one asset's body: `removed` bytes at `offset` replaced by `inserted` fresh
// bytes of the asset's own kind (a poke replaces as many bytes as it inserts).
struct Splice {
  uint64_t offset;
  uint64_t removed;
  uint64_t inserted;
  uint64_t seed;
};

struct Asset {
  Kind kind;
  uint64_t id;    // the entry's name number
  uint64_t size;  // body bytes before splices
  uint64_t seed;
  std::vector<Splice> splices;
};

Kind PickKind(Random& random) {
  const uint64_t roll = random.Between(0, 99);
  if (roll < 32) return Kind::kPacked;
  if (roll < 57) return Kind::kTable;
  if (roll < 77) return Kind::kMesh;
  if (roll < 90) return Kind::kSparse;
  return Kind::kCode;
}

uint64_t PickSize(Kind kind, Random& random) {
  switch (kind) {
    case Kind::kPacked:
      return random.Between(16 << 10, 3 << 20);
    case Kind::kTable:
      return random.Between(4 << 10, 768 << 10);
    case Kind::kMesh:
      return random.Between(64 << 10, 3 << 20);
    case Kind::kSparse:
      return random.Between(64 << 10, 2 << 20);
    case Kind::kCode:
      return random.Between(256 << 10, 3 << 20);
  }
  return 0;
}

constexpr std::string_view kWords[] = {
    "unit",   "attack", "defense", "range",  "sprite", "sound",   "terrain",  "village", "forest",
    "castle", "hills",  "water",   "damage", "blade",  "pierce",  "impact",   "fire",    "cold",
    "arcane", "level",  "cost",    "move",   "hp",     "xp",      "name",     "image",   "halo",
    "frame",  "begin",  "end",     "offset", "alpha",  "red",     "green",    "blue",    "scale",
    "speed",  "effect", "trait",   "race",   "gender", "variant", "portrait", "music",   "ambient"};

// Appends one text line: "[word.word] key_N = word N, N\n".
void TableLine(Random& random, std::string& out) {
  const uint64_t a = random.Next(), b = random.Next();
  const auto word = [](uint64_t bits) { return kWords[bits % std::size(kWords)]; };
  out += '[';
  out += word(a);
  out += '.';
  out += word(a >> 8);
  out += "] ";
  out += word(a >> 16);
  out += '_';
  out += std::to_string((a >> 24) % 64);
  out += " = ";
  out += word(a >> 32);
  out += ' ';
  out += std::to_string(b % 1000);
  if ((b >> 10) % 3 == 0) {
    out += ", ";
    out += std::to_string((b >> 20) % 100000);
  }
  out += '\n';
}

// Fills `out` with `length` bytes of body content of `kind`, all following from `seed`.
void Body(Kind kind, uint64_t seed, uint64_t length, std::vector<uint8_t>& out) {
  Random random(seed);
  out.resize(length);
  uint8_t* data = out.data();
  switch (kind) {
    case Kind::kPacked:
      random.Fill(data, length);
      break;
    case Kind::kTable: {
      std::string text;
      text.reserve(length + 128);
      while (text.size() < length) TableLine(random, text);
      std::memcpy(data, text.data(), length);
      break;
    }
    case Kind::kMesh: {
      // Vertices: x, y, z on slowly turning curves, then a 16-bit normal pair and a
      // 32-bit colour from a small palette; 20 bytes each.
      // Unsigned arithmetic: the curves wrap around instead of overflowing.
      uint32_t x = uint32_t(random.Next()), y = uint32_t(random.Next()),
               z = uint32_t(random.Next());
      uint32_t dx = 0, dy = 0, dz = 0;
      uint8_t vertex[20];
      for (uint64_t at = 0; at < length; at += sizeof vertex) {
        const uint64_t bits = random.Next();
        dx += uint32_t(bits & 0xFF) - 128u;
        dy += uint32_t((bits >> 8) & 0xFF) - 128u;
        dz += uint32_t((bits >> 16) & 0xFF) - 128u;
        x += dx;
        y += dy;
        z += dz;
        const uint32_t normal = uint32_t(bits >> 24) & 0x0F0F0F0F;
        const uint32_t colour = 0xFF000000u | (uint32_t((bits >> 56) % 8) * 0x202020u);
        std::memcpy(vertex, &x, 4);
        std::memcpy(vertex + 4, &y, 4);
        std::memcpy(vertex + 8, &z, 4);
        std::memcpy(vertex + 12, &normal, 4);
        std::memcpy(vertex + 16, &colour, 4);
        std::memcpy(data + at, vertex, std::min<uint64_t>(sizeof vertex, length - at));
      }
      break;
    }
    case Kind::kSparse: {
      // A map of 4 KiB cells, mostly zero; one cell in eight holds a short record.
      std::memset(data, 0, length);
      for (uint64_t cell = 0; cell < length; cell += 4096) {
        if (random.Next() % 8 != 0) continue;
        const uint64_t record = std::min<uint64_t>(random.Between(16, 512), length - cell);
        random.Fill(data + cell, record);
      }
      break;
    }
    case Kind::kCode: {
      // Instruction-like bytes: common opcodes, call/jump with 32-bit relative targets into a
      // few hot functions, moves with absolute addresses from a small table.
      const uint32_t base = 0x00400000u + uint32_t(random.Next() % 0x100000) * 16;
      uint32_t targets[64];
      for (uint32_t& target : targets) target = base + uint32_t(random.Next() % 0x800000);
      uint64_t at = 0;
      while (at < length) {
        uint8_t op[8];
        size_t size = 0;
        const uint64_t bits = random.Next();
        const uint32_t target = targets[(bits >> 8) % 64];
        switch (bits % 6) {
          case 0:
          case 1: {  // call rel32
            const uint32_t rel = target - (base + uint32_t(at) + 5);
            op[0] = 0xE8;
            std::memcpy(op + 1, &rel, 4);
            size = 5;
            break;
          }
          case 2: {  // mov eax, [abs32]
            op[0] = 0xA1;
            std::memcpy(op + 1, &target, 4);
            size = 5;
            break;
          }
          case 3: {  // push ebp; mov ebp, esp; sub esp, imm8
            const uint8_t prologue[] = {0x55, 0x89, 0xE5, 0x83, 0xEC, uint8_t((bits >> 16) & 0x7C)};
            std::memcpy(op, prologue, sizeof prologue);
            size = sizeof prologue;
            break;
          }
          case 4: {  // mov reg, [ebp+disp8]
            const uint8_t load[] = {0x8B, uint8_t(0x45 + ((bits >> 20) % 8) * 8),
                                    uint8_t((bits >> 24) & 0xFC)};
            std::memcpy(op, load, sizeof load);
            size = sizeof load;
            break;
          }
          default: {  // leave; ret, or jz rel8
            const uint8_t tail[] = {0xC9, 0xC3};
            const uint8_t jump[] = {0x74, uint8_t(bits >> 32)};
            std::memcpy(op, (bits >> 40) % 4 == 0 ? tail : jump, 2);
            size = 2;
            break;
          }
        }
        const size_t take = size_t(std::min<uint64_t>(size, length - at));
        std::memcpy(data + at, op, take);
        at += take;
      }
      break;
    }
  }
}

// Writes the entry header and the body of `asset` with its splices applied.
class Writer {
 public:
  explicit Writer(const char* path) : file_(std::fopen(path, "wb")) {
    if (!file_) Fail("cannot create", path);
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
  }
  ~Writer() {
    if (file_ && std::fclose(file_) != 0) Fail("cannot write", "output");
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Write(const Asset& asset) {
    Body(asset.kind, asset.seed, asset.size, body_);
    // Splices in descending offset order, so the earlier offsets stay valid.
    std::vector<Splice> splices = asset.splices;
    std::sort(splices.begin(), splices.end(),
              [](const Splice& a, const Splice& b) { return a.offset > b.offset; });
    for (const Splice& splice : splices) {
      const uint64_t at = std::min<uint64_t>(splice.offset, body_.size());
      const uint64_t removed = std::min<uint64_t>(splice.removed, body_.size() - at);
      Body(asset.kind, splice.seed, splice.inserted, piece_);
      body_.erase(body_.begin() + long(at), body_.begin() + long(at + removed));
      body_.insert(body_.begin() + long(at), piece_.begin(), piece_.end());
    }
    char header[kHeaderSize] = {};
    std::snprintf(header, sizeof header, "TLAS %-6s asset_%06llu.%s %12llu",
                  kKindNames[int(asset.kind)], static_cast<unsigned long long>(asset.id),
                  kKindNames[int(asset.kind)], static_cast<unsigned long long>(body_.size()));
    Put(header, sizeof header);
    Put(body_.data(), body_.size());
  }

 private:
  void Put(const void* data, size_t length) {
    if (std::fwrite(data, 1, length, file_) != length) Fail("cannot write", "output");
  }
  [[noreturn]] static void Fail(const char* what, const char* path) {
    std::fprintf(stderr, "pairgen: %s %s\n", what, path);
    std::exit(1);
  }
  std::FILE* file_;
  std::vector<uint8_t> body_;
  std::vector<uint8_t> piece_;
};

uint64_t Bytes(const std::vector<Asset>& assets) {
  uint64_t total = 0;
  for (const Asset& asset : assets) {
    total += kHeaderSize + asset.size;
    for (const Splice& splice : asset.splices) total += splice.inserted - splice.removed;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: pairgen SIZE SEED OLD NEW\n");
    return 2;
  }
  const uint64_t target = std::strtoull(argv[1], nullptr, 10);
  const uint64_t seed = std::strtoull(argv[2], nullptr, 10);
  Random plan(Mix(seed));
  uint64_t nextId = 0;
  const auto fresh = [&](Kind kind, uint64_t size) {
    return Asset{kind, nextId++, size, plan.Next(), {}};
  };

  std::vector<Asset> old;
  for (uint64_t total = 0; total < target;) {
    const Kind kind = PickKind(plan);
    Asset asset = fresh(kind, PickSize(kind, plan));
    asset.size = std::min(
        asset.size, target - total > kHeaderSize ? target - total - kHeaderSize : uint64_t(1));
    total += kHeaderSize + asset.size;
    old.push_back(std::move(asset));
  }

  // Edits per GiB, as a game update spreads them through its archives.
  const uint64_t gib = std::max<uint64_t>(1, target >> 30);
  std::vector<Asset> edited = old;
  uint64_t freshBytes = 0;
  struct Count {
    const char* name;
    uint64_t count;
  };
  Count counts[] = {{"poke", 200 * gib},  {"line", 40 * gib}, {"insert", 30 * gib},
                    {"delete", 30 * gib}, {"move", 10 * gib}, {"reencode", 8 * gib}};
  std::vector<int> ops;
  for (int op = 0; op < int(std::size(counts)); ++op) ops.insert(ops.end(), counts[op].count, op);
  for (size_t i = ops.size(); i > 1; --i) std::swap(ops[i - 1], ops[plan.Next() % i]);

  const auto pick = [&] { return size_t(plan.Next() % edited.size()); };
  for (int op : ops) {
    switch (op) {
      case 0: {  // poke: 1..64 bytes changed in place
        Asset& asset = edited[pick()];
        const uint64_t length = std::min<uint64_t>(plan.Between(1, 64), asset.size);
        asset.splices.push_back(
            {plan.Next() % (asset.size - length + 1), length, length, plan.Next()});
        freshBytes += length;
        break;
      }
      case 1: {  // line: a text table gains or loses a few lines; the rest of it shifts
        size_t at = pick();
        for (size_t tries = 0; tries < edited.size() && edited[at].kind != Kind::kTable; ++tries)
          at = (at + 1) % edited.size();
        Asset& asset = edited[at];
        const uint64_t offset = plan.Next() % asset.size;
        const bool grow = plan.Next() % 2 == 0;
        const uint64_t length = plan.Between(20, 400);
        asset.splices.push_back({offset, grow ? 0 : length, grow ? length : 0, plan.Next()});
        freshBytes += grow ? length : 0;
        break;
      }
      case 2: {  // insert: a new asset of 4 KiB..512 KiB
        Asset asset = fresh(PickKind(plan), plan.Between(4 << 10, 512 << 10));
        freshBytes += asset.size;
        edited.insert(edited.begin() + long(pick()), std::move(asset));
        break;
      }
      case 3:  // delete: an asset dropped
        edited.erase(edited.begin() + long(pick()));
        break;
      case 4: {  // move: a run of assets of 1..8 MiB cut out and put in elsewhere
        const size_t first = pick();
        const uint64_t want = plan.Between(1 << 20, 8 << 20);
        size_t last = first;
        for (uint64_t taken = 0; last < edited.size() && taken < want; ++last)
          taken += edited[last].size;
        std::vector<Asset> run(edited.begin() + long(first), edited.begin() + long(last));
        edited.erase(edited.begin() + long(first), edited.begin() + long(last));
        const size_t to = edited.empty() ? 0 : size_t(plan.Next() % (edited.size() + 1));
        edited.insert(edited.begin() + long(to), run.begin(), run.end());
        break;
      }
      case 5: {  // re-encode: an asset's content made afresh at about the same size
        Asset& asset = edited[pick()];
        asset.seed = plan.Next();
        asset.size = asset.size - asset.size / 16 + plan.Next() % (asset.size / 8 + 1);
        asset.splices.clear();
        freshBytes += asset.size;
        break;
      }
    }
  }

  {
    Writer out(argv[3]);
    for (const Asset& asset : old) out.Write(asset);
  }
  {
    Writer out(argv[4]);
    for (const Asset& asset : edited) out.Write(asset);
  }
  std::printf("pairgen: seed %llu, %zu assets -> %zu;", static_cast<unsigned long long>(seed),
              old.size(), edited.size());
  for (const Count& count : counts)
    std::printf(" %s %llu", count.name, static_cast<unsigned long long>(count.count));
  std::printf("; fresh bytes %llu; old %llu bytes, new %llu bytes\n",
              static_cast<unsigned long long>(freshBytes),
              static_cast<unsigned long long>(Bytes(old)),
              static_cast<unsigned long long>(Bytes(edited)));
  return 0;
}
