// Fuzzes the snapshot reader: any input must read to the same snapshot or the same error whether
// it arrives in one fill or in small fills, so that no token depends on where a buffer ends; a
// snapshot read must survive being written out and read again; an error message shows no control
// character, whatever text of the input it quotes. snapshot_reader_seeds/ beside this file holds
// hostile inputs to give scripts/fuzz.sh as a seed dir.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "zelk_codegen/exchange/snapshot_generator.h"
#include "zelk_codegen/exchange/snapshot_reader.h"
#include "zelk_support/check.h"

namespace {

using zelk_codegen::exchange::read_snapshot;
using zelk_support::BufferedReader;

auto read(const std::string& bytes, std::size_t chunk) {
  auto input = BufferedReader::from_bytes(bytes, chunk);
  return read_snapshot(input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto whole = read(bytes, BufferedReader::buffer_size);
  // The chunk size comes from the input so that the fuzzer explores boundaries too.
  const std::size_t chunk = size == 0 ? 1 : 1 + data[size - 1] % 16;
  const auto split = read(bytes, chunk);
  zelk_support::check(whole == split, "the snapshot read does not depend on the fill size");
  if (whole) {
    // Values are read where they stand: writing the snapshot out and reading it again gives it
    // back unchanged.
    zelk_support::check(read(zelk_codegen::exchange::snapshot_to_json(*whole),
                             BufferedReader::buffer_size) == whole,
                        "a snapshot read back from its own document is unchanged");
  } else {
    zelk_support::check(whole.error().line >= 1, "a syntax error has a line");
    zelk_support::check(whole.error().column <= size, "a column lies within the input");
    zelk_support::check(std::ranges::none_of(whole.error().message(),
                                             [](unsigned char c) { return c < 0x20 || c == 0x7F; }),
                        "an error message holds no control character");
  }
  return 0;
}
