// tilv2patch: see cli.h.
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return tilv2::cli::Run(args, std::cout, std::cerr);
}
