// crafted_patch: writes one of the crafted patches of crafted_patches.h to a file, for the
// tests that run the real tool or library on it.
//
// usage: crafted_patch many-empty-files FILES FOLDERS OUT
//        crafted_patch many-removals REMOVALS OUT
// Exit code: 0 when the patch was written, 1 when it could not be, 2 on misuse.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "engine/testing/crafted_patches.h"

namespace {

std::optional<uint32_t> Number(std::string_view text) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int Usage() {
  std::fputs(
      "usage: crafted_patch many-empty-files FILES FOLDERS OUT\n"
      "       crafted_patch many-removals REMOVALS OUT\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view kind = argv[1];
  tilv2::Bytes patch;
  const char* out = nullptr;
  if (kind == "many-empty-files" && argc == 5) {
    const std::optional<uint32_t> files = Number(argv[2]), folders = Number(argv[3]);
    if (!files || !folders || *folders == 0) return Usage();
    patch = tilv2::testing::ManyEmptyFilesPatch(*files, *folders);
    out = argv[4];
  } else if (kind == "many-removals" && argc == 4) {
    const std::optional<uint32_t> removals = Number(argv[2]);
    if (!removals) return Usage();
    patch = tilv2::testing::ManyRemovalsPatch(*removals);
    out = argv[3];
  } else {
    return Usage();
  }
  if (patch.empty()) {
    std::fputs("crafted_patch: the patch exceeds the format's limits\n", stderr);
    return 1;
  }
  std::FILE* file = std::fopen(out, "wb");
  if (!file) {
    std::fprintf(stderr, "crafted_patch: cannot create %s: %s\n", out, std::strerror(errno));
    return 1;
  }
  const bool written = std::fwrite(patch.data(), 1, patch.size(), file) == patch.size();
  if (std::fclose(file) != 0 || !written) {
    std::fprintf(stderr, "crafted_patch: cannot write %s\n", out);
    return 1;
  }
  return 0;
}
