// Writes a generated schedule snapshot: generate_snapshot <seed> <size> <output> [tile count].
// The size is the document's approximate length in bytes, with an optional K, M or G suffix.
// The bundled examples/q40-small.json is `generate_snapshot 2 40K examples/q40-small.json`.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "zelk_codegen/exchange/snapshot_generator.h"
#include "zelk_support/env.h"

namespace {

std::optional<unsigned long long> parse_size(std::string_view text) {
  unsigned long long scale = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
        scale = 1ULL << 10;
        break;
      case 'M':
        scale = 1ULL << 20;
        break;
      case 'G':
        scale = 1ULL << 30;
        break;
      default:
        break;
    }
    if (scale != 1) text.remove_suffix(1);
  }
  auto value = zelk_support::parse_unsigned(text);
  if (!value || *value > (1ULL << 40)) return std::nullopt;
  return *value * scale;
}

int usage() {
  std::fputs("usage: generate_snapshot <seed> <size[K|M|G]> <output> [tile count]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return usage();
  const auto seed = zelk_support::parse_unsigned(argv[1]);
  const auto size = parse_size(argv[2]);
  const auto tiles = argc == 5 ? zelk_support::parse_unsigned(argv[4]) : 1472ULL;
  if (!seed || !size || !tiles || *tiles > 65535) return usage();

  std::FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  bool written = true;
  zelk_codegen::exchange::write_snapshot_json(
      {*seed, *size, static_cast<std::uint16_t>(*tiles)}, [&](std::string_view piece) {
        written = written && std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
      });
  if (std::fclose(out) != 0 || !written) {
    std::perror(argv[3]);
    return 1;
  }
  return 0;
}
