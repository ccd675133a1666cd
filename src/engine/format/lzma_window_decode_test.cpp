// LZMA frames after a source window: what liblzma's encoder writes with the window as its
// preset dictionary decodes back exactly, in any piece sizes and literal settings, with matches
// at the window's first and last bytes and across into the output; distances past the window,
// wrong sizes and damaged streams are refused.
#include "engine/format/lzma_window_decode.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include "engine/testing/test_patches.h"

namespace tilv2 {
namespace {

using testing::RandomBytes;
using testing::TextBytes;

struct Settings {
  uint32_t lc = 2, lp = 0, pb = 0;
  uint8_t Properties() const { return uint8_t((pb * 5 + lp) * 9 + lc); }
};

// The raw stream of `data` after `window`, without its first byte (0), as the format holds it.
Bytes Encode(const Bytes& window, const Bytes& data, Settings settings = {}) {
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 6);
  options.dict_size = uint32_t(std::max<size_t>(window.size() + data.size(), 4096));
  options.preset_dict = window.empty() ? nullptr : window.data();
  options.preset_dict_size = uint32_t(window.size());
  options.lc = settings.lc;
  options.lp = settings.lp;
  options.pb = settings.pb;
  options.ext_flags = 0;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes out(data.size() + data.size() / 8 + 4096);
  size_t written = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &written,
                                   out.size()),
            LZMA_OK);
  EXPECT_GT(written, 1u);
  EXPECT_EQ(out[0], 0);
  return Bytes(out.begin() + 1, out.begin() + ptrdiff_t(written));
}

// Hands out the stream `piece` bytes at a time.
class PieceInput final : public LzmaInput {
 public:
  PieceInput(const Bytes& coded, size_t piece) : coded_(coded), piece_(piece) {}
  Status Next(ByteView& piece) override {
    const size_t take = std::min(piece_, coded_.size() - at_);
    piece = ByteView(coded_.data() + at_, take);
    at_ += take;
    return Status::kOk;
  }

 private:
  const Bytes& coded_;
  size_t piece_, at_ = 0;
};

Status Decode(uint8_t properties, const Bytes& window, const Bytes& coded, size_t size,
              Bytes& out) {
  out.assign(size, 0);
  return DecodeLzmaAfterWindow(properties, window, coded, out);
}

Bytes Concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(LzmaAfterWindow, RoundTripsWithMatchesAnywhereInTheWindow) {
  const Bytes random = RandomBytes(70001, 1);  // an odd size: positions count from the window
  const Bytes text = TextBytes(200000, 2);
  const ByteView tail = ByteView(random).last(300);
  const struct {
    const char* what;
    Bytes window, data;
    Settings settings;
  } kCases[] = {
      {"no window", {}, text, {}},
      {"no window, one byte", {}, Bytes{7}, {}},
      {"the window's first bytes (the longest distance)",
       random,
       Bytes(random.begin(), random.begin() + 5000),
       {}},
      {"the window's last bytes, then on into the output",
       random,
       Concat({tail, tail, tail, tail}),
       {}},
      {"the whole window, then fresh bytes", random, Concat({random, RandomBytes(3000, 3)}), {}},
      {"edited text, default settings", text, testing::Edited(text, 4, 40), {3, 0, 2}},
      {"edited text, literal position bits", random, Concat({text, random}), {0, 4, 4}},
      {"edited text, full literal context", text, testing::Edited(text, 5, 10), {4, 0, 1}},
  };
  for (const auto& c : kCases) {
    const Bytes coded = Encode(c.window, c.data, c.settings);
    for (const size_t piece : {size_t(1), size_t(7), coded.size()}) {
      Bytes out(c.data.size(), 0);
      PieceInput input(coded, piece);
      EXPECT_EQ(DecodeLzmaAfterWindow(c.settings.Properties(), c.window, input, out), Status::kOk)
          << c.what << ", pieces of " << piece;
      EXPECT_TRUE(out == c.data) << c.what << ", pieces of " << piece;
    }
    if (c.window.size() > 1000) {
      // The window is what the matches reach: the stream is far smaller than its bytes.
      EXPECT_LT(coded.size() * 4, c.data.size()) << c.what;
    }
  }
}

TEST(LzmaAfterWindow, RefusesWhatDoesNotDecodeExactly) {
  const Bytes window = RandomBytes(20000, 5);
  // Starts with the window's first byte: a match at the window's whole length.
  const Bytes data = Concat({window, TextBytes(5000, 6)});
  const Bytes coded = Encode(window, data);
  const uint8_t properties = Settings{}.Properties();
  Bytes out;
  ASSERT_EQ(Decode(properties, window, coded, data.size(), out), Status::kOk);
  ASSERT_TRUE(out == data);

  Bytes flipped = coded;
  flipped[flipped.size() / 2] ^= 0x10;
  const Bytes shorterWindow(window.begin() + 1, window.end());
  const Bytes cut(coded.begin(), coded.end() - 1);
  Bytes longer = coded;
  longer.push_back(0);
  // A rep match at the very start: its distance (the byte before) is in the window only.
  const Bytes oneByteWindow{9};
  const Bytes repeated = Encode(oneByteWindow, Bytes(100, 9));
  const struct {
    const char* what;
    uint8_t properties;
    const Bytes& window;
    const Bytes& coded;
    size_t size;
  } kCases[] = {
      {"a distance one byte past the window", properties, shorterWindow, coded, data.size()},
      {"a repeated distance before any byte", properties, {}, repeated, 100},
      {"damaged", properties, window, flipped, data.size()},
      {"cut short", properties, window, cut, data.size()},
      {"a byte after the stream's end", properties, window, longer, data.size()},
      {"one byte more than it holds", properties, window, coded, data.size() + 1},
      {"one byte less than it holds", properties, window, coded, data.size() - 1},
      {"lc + lp above 4", uint8_t(3 * 9 + 2), window, coded, data.size()},
      {"properties beyond the last", uint8_t(225), window, coded, data.size()},
      {"nothing to decode into", properties, window, coded, 0},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Decode(c.properties, c.window, c.coded, c.size, out), Status::kBadPatch) << c.what;
  }
  // The same stream decodes after its own one-byte window.
  ASSERT_EQ(Decode(properties, oneByteWindow, repeated, 100, out), Status::kOk);
  EXPECT_TRUE(out == Bytes(100, 9));
}

}  // namespace
}  // namespace tilv2
