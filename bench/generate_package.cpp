// Writes a generated application package:
//   generate_package <tiles> <words per code segment> <output> [code segments per tile]
//                    [words from one call sequence to the next]
// The bundled examples/app-small.zpkg is `generate_package 3 48 examples/app-small.zpkg`. The
// spacing (default 8, at least 2) makes packages sparse or dense in calls: 1024 gives a report
// far smaller than the package, 8 one larger than it.
//   generate_package zero-size <inputs|host-calls|profile-steps> <elements> <bytes> <output>
// writes a package whose list holds that many elements of no data and no pointers, padded to
// the given message size: the inputs of bench/package_memory.sh.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "zelk_package/package_writer.h"
#include "zelk_package/sample_application.h"
#include "zelk_support/env.h"

namespace {

int usage() {
  std::fputs(
      "usage: generate_package <tiles> <words per code segment> <output> [code segments per "
      "tile] [words from one call sequence to the next]\n"
      "       generate_package zero-size <inputs|host-calls|profile-steps> <elements> <bytes> "
      "<output>\n",
      stderr);
  return 2;
}

std::optional<zelk_package::ZeroSizeList> zero_size_list(const char* name) {
  using zelk_package::ZeroSizeList;
  if (std::strcmp(name, "inputs") == 0) return ZeroSizeList::Inputs;
  if (std::strcmp(name, "host-calls") == 0) return ZeroSizeList::HostCalls;
  if (std::strcmp(name, "profile-steps") == 0) return ZeroSizeList::ProfileSteps;
  return std::nullopt;
}

int write_file(const char* path, const std::string& bytes) {
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) {
    std::perror(path);
    return 1;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  if (std::fclose(out) != 0 || !written) {
    std::perror(path);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "zero-size") == 0) {
    const auto list = zero_size_list(argv[2]);
    const auto elements = zelk_support::parse_unsigned(argv[3]);
    const auto bytes = zelk_support::parse_unsigned(argv[4]);
    // A list holds fewer than 2^29 elements; the padding is one Data blob of under 4 GiB.
    if (!list || !elements || *elements >= (1ULL << 29) || !bytes || *bytes >= (1ULL << 32)) {
      return usage();
    }
    return write_file(argv[5], zelk_package::write_zero_size_list_package(
                                   *list, static_cast<std::uint32_t>(*elements), *bytes));
  }
  if (argc < 4 || argc > 6) return usage();
  zelk_package::SampleShape shape;
  const auto tiles = zelk_support::parse_unsigned(argv[1]);
  const auto words = zelk_support::parse_unsigned(argv[2]);
  const auto segments =
      argc >= 5 ? zelk_support::parse_unsigned(argv[4]) : shape.code_segments_per_tile;
  const auto spacing = argc == 6 ? zelk_support::parse_unsigned(argv[5]) : shape.call_spacing;
  // Tile ids are 2, 4, ...; the code of one tile must fit its memory window.
  if (!tiles || *tiles == 0 || *tiles > 0x7FFFFFFF || !words || *words > 0x24000 || !segments ||
      *segments > 64 || !spacing || *spacing < 2 || *spacing > 0x24000) {
    return usage();
  }
  shape.tiles = static_cast<std::uint32_t>(*tiles);
  shape.words_per_code_segment = static_cast<std::uint32_t>(*words);
  shape.code_segments_per_tile = static_cast<std::uint32_t>(*segments);
  shape.call_spacing = static_cast<std::uint32_t>(*spacing);
  return write_file(argv[3], zelk_package::write_package(zelk_package::sample_application(shape)));
}
