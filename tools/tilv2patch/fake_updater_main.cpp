// Test helper: writes the small synthetic updater image (FakePe) to the path given, for
// the tests that run the real tool's package command.
#include <cstdio>
#include <fstream>

#include "engine/testing/synthetic_pe.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: fake_updater OUTPUT\n", stderr);
    return 2;
  }
  const tilv2::testing::ImageBytes image = tilv2::testing::FakePe{}.Build();
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
  out.close();
  return out ? 0 : 1;
}
