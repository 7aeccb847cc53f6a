// Writes a generated application package:
//   generate_package <tiles> <words per code segment> <output> [code segments per tile]
// The bundled examples/app-small.zpkg is `generate_package 3 48 examples/app-small.zpkg`.
#include <cstdio>
#include <string>

#include "zelk_package/package_writer.h"
#include "zelk_package/sample_application.h"
#include "zelk_support/env.h"

namespace {

int usage() {
  std::fputs(
      "usage: generate_package <tiles> <words per code segment> <output> [code segments per "
      "tile]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return usage();
  const auto tiles = zelk_support::parse_unsigned(argv[1]);
  const auto words = zelk_support::parse_unsigned(argv[2]);
  const auto segments = argc == 5 ? zelk_support::parse_unsigned(argv[4]) : 2ULL;
  // Tile ids are 2, 4, ...; the code of one tile must fit its memory window.
  if (!tiles || *tiles == 0 || *tiles > 0x7FFFFFFF || !words || *words > 0x24000 || !segments ||
      *segments > 64) {
    return usage();
  }
  zelk_package::SampleShape shape;
  shape.tiles = static_cast<std::uint32_t>(*tiles);
  shape.words_per_code_segment = static_cast<std::uint32_t>(*words);
  shape.code_segments_per_tile = static_cast<std::uint32_t>(*segments);
  const std::string bytes = zelk_package::write_package(zelk_package::sample_application(shape));

  std::FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  if (std::fclose(out) != 0 || !written) {
    std::perror(argv[3]);
    return 1;
  }
  return 0;
}
