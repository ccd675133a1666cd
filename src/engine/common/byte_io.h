// Bounds-checked little-endian readers and writers over byte buffers.
//
// Parser contract: a Read... call consumes input only on success; on failure the reader is
// left where it was and the caller gets false. Writers append to a growing byte vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "interface/little_endian.h"

namespace tilv2 {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// sum = a + b; false (sum unchanged) when that does not fit in 64 bits.
inline bool AddChecked(uint64_t a, uint64_t b, uint64_t& sum) {
  if (b > UINT64_MAX - a) return false;
  sum = a + b;
  return true;
}

class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}

  size_t Remaining() const { return data_.size() - pos_; }
  size_t Position() const { return pos_; }
  bool AtEnd() const { return pos_ == data_.size(); }

  bool ReadU8(uint8_t& out) {
    if (Remaining() < 1) return false;
    out = data_[pos_++];
    return true;
  }
  bool ReadU16(uint16_t& out) {
    if (Remaining() < 2) return false;
    out = LoadLe16(&data_[pos_]);
    pos_ += 2;
    return true;
  }
  bool ReadU32(uint32_t& out) {
    if (Remaining() < 4) return false;
    out = LoadLe32(&data_[pos_]);
    pos_ += 4;
    return true;
  }
  bool ReadU64(uint64_t& out) {
    if (Remaining() < 8) return false;
    out = LoadLe64(&data_[pos_]);
    pos_ += 8;
    return true;
  }
  bool ReadBytes(size_t count, ByteView& out) {
    if (Remaining() < count) return false;
    out = data_.subspan(pos_, count);
    pos_ += count;
    return true;
  }
  bool ReadInto(std::span<uint8_t> out) {
    if (Remaining() < out.size()) return false;
    std::memcpy(out.data(), &data_[pos_], out.size());
    pos_ += out.size();
    return true;
  }
  // Unsigned LEB128, at most 10 bytes, no overlong final zero byte beyond the first.
  bool ReadVarint(uint64_t& out) {
    uint64_t value = 0;
    size_t pos = pos_;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= data_.size()) return false;
      const uint8_t byte = data_[pos++];
      if (shift == 63 && byte > 1) return false;
      value |= uint64_t(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) {
        out = value;
        pos_ = pos;
        return true;
      }
    }
    return false;
  }

 private:
  ByteView data_;
  size_t pos_ = 0;
};

class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(out) {}

  void WriteU8(uint8_t v) { out_.push_back(v); }
  void WriteU16(uint16_t v) {
    out_.push_back(uint8_t(v));
    out_.push_back(uint8_t(v >> 8));
  }
  void WriteU32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(uint8_t(v >> (8 * i)));
  }
  void WriteU64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(uint8_t(v >> (8 * i)));
  }
  // resize + memcpy rather than insert: GCC 12 misreports inserts into empty vectors.
  void WriteBytes(ByteView bytes) { Append(bytes.data(), bytes.size()); }
  void WriteText(std::string_view text) { Append(text.data(), text.size()); }
  void WriteVarint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(uint8_t(v | 0x80));
      v >>= 7;
    }
    out_.push_back(uint8_t(v));
  }

 private:
  void Append(const void* data, size_t size) {
    if (size == 0) return;
    const size_t at = out_.size();
    out_.resize(at + size);
    std::memcpy(out_.data() + at, data, size);
  }

  Bytes& out_;
};

// How many bytes ByteWriter::WriteVarint writes for `value`.
inline size_t VarintSize(uint64_t value) {
  size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

// Zigzag mapping of signed to unsigned, so small negative numbers stay short as varints.
inline uint64_t ZigzagEncode(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
inline int64_t ZigzagDecode(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }

}  // namespace tilv2
