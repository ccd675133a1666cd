// LZMA decoding as the format defines it (a range decoder over adaptive bit probabilities,
// literals coded after the previous byte, matches with four repeated distances), with the
// dictionary split in two: the source window and the segment's output. A match copies from
// whichever of the two its distance reaches, so the window is never copied.
#include "engine/format/lzma_window_decode.h"

#include <algorithm>
#include <array>
#include <vector>

namespace tilv2 {
namespace {

constexpr uint32_t kTopValue = 1u << 24;
constexpr int kBitModelTotalBits = 11;
constexpr uint16_t kBitModelTotal = 1u << kBitModelTotalBits;
constexpr int kMoveBits = 5;
constexpr uint16_t kProbInit = kBitModelTotal / 2;

constexpr int kStates = 12;
constexpr int kLiteralStates = 7;  // states below this follow a literal
constexpr int kMaxPositionStates = 16;
constexpr int kLengthToDistanceStates = 4;
constexpr int kDistanceSlotBits = 6;
constexpr int kStartModelSlot = 4;
constexpr int kEndModelSlot = 14;
constexpr int kFullDistances = 1 << (kEndModelSlot / 2);
constexpr int kAlignBits = 4;
constexpr uint32_t kMinMatch = 2;
constexpr size_t kLiteralCoderSize = 0x300;

using Prob = uint16_t;

// Lengths: 2–9 in a low tree per position state, 10–17 in a mid tree, 18–273 in a high tree.
struct LengthProbs {
  Prob choice = kProbInit, choice2 = kProbInit;
  std::array<std::array<Prob, 8>, kMaxPositionStates> low, mid;
  std::array<Prob, 256> high;
  LengthProbs() {
    for (auto& tree : low) tree.fill(kProbInit);
    for (auto& tree : mid) tree.fill(kProbInit);
    high.fill(kProbInit);
  }
};

// Reads the coded bytes a piece at a time; past the stream's end it reads zeros and notes it,
// so a stream that needs more bytes than it has is refused at its end.
class RangeDecoder {
 public:
  explicit RangeDecoder(LzmaInput& input) : input_(input) {}

  Status Init() {
    // The stream's first byte, always 0, is left out: the next four are the code.
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | Byte();
    return status_;
  }

  uint32_t Bit(Prob& prob) {
    Normalize();
    const uint32_t bound = (range_ >> kBitModelTotalBits) * prob;
    if (code_ < bound) {
      range_ = bound;
      prob = Prob(prob + ((kBitModelTotal - prob) >> kMoveBits));
      return 0;
    }
    range_ -= bound;
    code_ -= bound;
    prob = Prob(prob - (prob >> kMoveBits));
    return 1;
  }

  uint32_t Tree(Prob* probs, int bits) {
    uint32_t symbol = 1;
    for (int i = 0; i < bits; ++i) symbol = (symbol << 1) | Bit(probs[symbol]);
    return symbol - (1u << bits);
  }

  // Bits lowest first; the tree's nodes 1, 2, … are probs[0], probs[1], ….
  uint32_t ReverseTree(Prob* probs, int bits) {
    uint32_t index = 1, symbol = 0;
    for (int i = 0; i < bits; ++i) {
      const uint32_t bit = Bit(probs[index - 1]);
      index = (index << 1) | bit;
      symbol |= bit << i;
    }
    return symbol;
  }

  uint32_t Direct(int bits) {
    uint32_t value = 0;
    for (int i = 0; i < bits; ++i) {
      Normalize();
      range_ >>= 1;
      const uint32_t bit = code_ >= range_ ? 1 : 0;
      if (bit) code_ -= range_;
      value = (value << 1) | bit;
    }
    return value;
  }

  // The stream ended where the encoder flushed it: its code is used up and so is the input.
  // The encoder takes in its last byte after the last bit, the decoder before the next one.
  Status Finish() {
    Normalize();
    if (status_ != Status::kOk) return status_;
    if (overrun_ || code_ != 0 || at_ != end_) return Status::kBadPatch;
    ByteView piece;
    if (Status s = input_.Next(piece); s != Status::kOk) return s;
    return piece.empty() ? Status::kOk : Status::kBadPatch;
  }

 private:
  void Normalize() {
    if (range_ < kTopValue) {
      range_ <<= 8;
      code_ = (code_ << 8) | Byte();
    }
  }

  uint32_t Byte() {
    if (at_ == end_ && !Refill()) return 0;
    return *at_++;
  }

  bool Refill() {
    if (overrun_ || status_ != Status::kOk) return false;
    ByteView piece;
    status_ = input_.Next(piece);
    if (status_ != Status::kOk || piece.empty()) {
      overrun_ = true;
      return false;
    }
    at_ = piece.data();
    end_ = at_ + piece.size();
    return true;
  }

  LzmaInput& input_;
  const uint8_t* at_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint32_t range_ = 0xFFFFFFFFu, code_ = 0;
  bool overrun_ = false;
  Status status_ = Status::kOk;
};

class SpanInput final : public LzmaInput {
 public:
  explicit SpanInput(ByteView coded) : coded_(coded) {}
  Status Next(ByteView& piece) override {
    piece = coded_;
    coded_ = {};
    return Status::kOk;
  }

 private:
  ByteView coded_;
};

// The dictionary: window then output. `Back(d)` is the byte d (≥ 1) before output position
// `pos`, which the caller has checked lies within the two.
class Dictionary {
 public:
  Dictionary(ByteView window, std::span<uint8_t> out) : window_(window), out_(out) {}

  uint64_t Reach(size_t pos) const { return window_.size() + pos; }
  uint8_t Back(size_t pos, uint64_t distance) const {
    return distance <= pos ? out_[pos - size_t(distance)]
                           : window_[window_.size() - size_t(distance - pos)];
  }
  // Copies `length` bytes from `distance` back to `pos` (overlapping copies repeat the bytes).
  void Copy(size_t pos, uint64_t distance, size_t length) {
    uint8_t* to = out_.data() + pos;
    if (distance > pos) {
      // The part in the window, then on in the output.
      const size_t from = window_.size() - size_t(distance - pos);
      const size_t inWindow = std::min(length, window_.size() - from);
      std::copy_n(window_.data() + from, inWindow, to);
      to += inWindow;
      length -= inWindow;
      if (length == 0) return;
      pos += inWindow;
    }
    const uint8_t* from = out_.data() + pos - size_t(distance);
    if (distance >= length) {
      std::copy_n(from, length, to);
    } else {
      for (size_t i = 0; i < length; ++i) to[i] = from[i];
    }
  }

 private:
  ByteView window_;
  std::span<uint8_t> out_;
};

}  // namespace

bool ValidLzmaProperties(uint8_t properties) {
  if (properties >= 9 * 5 * 5) return false;
  const uint32_t lc = properties % 9, lp = properties / 9 % 5;
  return lc + lp <= 4;
}

Status DecodeLzmaAfterWindow(uint8_t properties, ByteView window, LzmaInput& input,
                             std::span<uint8_t> out) {
  if (!ValidLzmaProperties(properties)) return Status::kBadPatch;
  if (out.empty()) return Status::kBadPatch;
  const uint32_t lc = properties % 9, lp = properties / 9 % 5, pb = properties / 45;
  const uint32_t positionMask = (1u << pb) - 1, literalPositionMask = (1u << lp) - 1;

  std::array<std::array<Prob, kMaxPositionStates>, kStates> isMatch, isRep0Long;
  for (auto& row : isMatch) row.fill(kProbInit);
  for (auto& row : isRep0Long) row.fill(kProbInit);
  std::array<Prob, kStates> isRep, isRep0, isRep1, isRep2;
  for (auto* probs : {&isRep, &isRep0, &isRep1, &isRep2}) probs->fill(kProbInit);
  std::array<std::array<Prob, 1u << kDistanceSlotBits>, kLengthToDistanceStates> distanceSlots;
  for (auto& tree : distanceSlots) tree.fill(kProbInit);
  std::array<Prob, kFullDistances - kEndModelSlot> distanceSpecial;
  distanceSpecial.fill(kProbInit);
  std::array<Prob, 1u << kAlignBits> align;
  align.fill(kProbInit);
  LengthProbs matchLengths, repLengths;
  std::vector<Prob> literals(kLiteralCoderSize << (lc + lp), kProbInit);

  RangeDecoder rc(input);
  if (Status s = rc.Init(); s != Status::kOk) return s;
  Dictionary dictionary(window, out);
  // Positions count from the window's first byte, as the encoder's count from its preset
  // dictionary's.
  const uint64_t base = window.size();
  uint32_t state = 0;
  uint64_t rep0 = 1, rep1 = 1, rep2 = 1, rep3 = 1;  // distances, 1 = the byte before
  size_t pos = 0;
  const size_t size = out.size();
  auto decodeLength = [&](LengthProbs& probs, uint32_t posState) -> uint32_t {
    if (rc.Bit(probs.choice) == 0) return rc.Tree(probs.low[posState].data(), 3);
    if (rc.Bit(probs.choice2) == 0) return 8 + rc.Tree(probs.mid[posState].data(), 3);
    return 16 + rc.Tree(probs.high.data(), 8);
  };
  while (pos < size) {
    const uint64_t position = base + pos;
    const uint32_t posState = uint32_t(position) & positionMask;
    if (rc.Bit(isMatch[state][posState]) == 0) {
      const uint32_t previous = dictionary.Reach(pos) == 0 ? 0 : dictionary.Back(pos, 1);
      Prob* probs = literals.data() +
                    kLiteralCoderSize * (((uint32_t(position) & literalPositionMask) << lc) +
                                         (previous >> (8 - lc)));
      uint32_t symbol = 1;
      if (state >= kLiteralStates) {
        // After a match: the byte at the last distance guides the bits while they agree.
        uint32_t matchByte = dictionary.Back(pos, rep0);
        while (symbol < 0x100) {
          const uint32_t matchBit = (matchByte >> 7) & 1;
          matchByte <<= 1;
          const uint32_t bit = rc.Bit(probs[0x100 + (matchBit << 8) + symbol]);
          symbol = (symbol << 1) | bit;
          if (matchBit != bit) break;
        }
      }
      while (symbol < 0x100) symbol = (symbol << 1) | rc.Bit(probs[symbol]);
      out[pos++] = uint8_t(symbol);
      state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
      continue;
    }
    uint32_t length = 0;
    if (rc.Bit(isRep[state]) == 0) {
      length = decodeLength(matchLengths, posState);
      const uint32_t lengthState = std::min<uint32_t>(length, kLengthToDistanceStates - 1);
      const uint32_t slot = rc.Tree(distanceSlots[lengthState].data(), kDistanceSlotBits);
      uint32_t distance = slot;
      if (slot >= kStartModelSlot) {
        const int direct = int(slot >> 1) - 1;
        distance = (2 | (slot & 1)) << direct;
        if (slot < kEndModelSlot) {
          distance += rc.ReverseTree(distanceSpecial.data() + (distance - slot), direct);
        } else {
          distance += rc.Direct(direct - kAlignBits) << kAlignBits;
          distance += rc.ReverseTree(align.data(), kAlignBits);
        }
      }
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      rep0 = uint64_t(distance) + 1;  // the end marker's distance (2^32) reaches too far
      state = state < kLiteralStates ? 7 : 10;
    } else if (rc.Bit(isRep0[state]) == 0) {
      if (rc.Bit(isRep0Long[state][posState]) == 0) {
        // One byte from the last distance.
        if (rep0 > dictionary.Reach(pos)) return Status::kBadPatch;
        out[pos] = dictionary.Back(pos, rep0);
        ++pos;
        state = state < kLiteralStates ? 9 : 11;
        continue;
      }
      length = decodeLength(repLengths, posState);
      state = state < kLiteralStates ? 8 : 11;
    } else {
      uint64_t distance = 0;
      if (rc.Bit(isRep1[state]) == 0) {
        distance = rep1;
      } else {
        if (rc.Bit(isRep2[state]) == 0) {
          distance = rep2;
        } else {
          distance = rep3;
          rep3 = rep2;
        }
        rep2 = rep1;
      }
      rep1 = rep0;
      rep0 = distance;
      length = decodeLength(repLengths, posState);
      state = state < kLiteralStates ? 8 : 11;
    }
    length += kMinMatch;
    if (rep0 > dictionary.Reach(pos) || length > size - pos) return Status::kBadPatch;
    dictionary.Copy(pos, rep0, length);
    pos += length;
  }
  return rc.Finish();
}

Status DecodeLzmaAfterWindow(uint8_t properties, ByteView window, ByteView coded,
                             std::span<uint8_t> out) {
  SpanInput input(coded);
  return DecodeLzmaAfterWindow(properties, window, input, out);
}

}  // namespace tilv2
