// Fuzzes the snapshot reader: any input must read to the same snapshot or the same error whether
// it arrives in one fill or in small fills, so that no token depends on where a buffer ends; read
// in pieces it must give that snapshot or nothing, and a snapshot in the writers' layout must read
// in pieces; a snapshot read must survive being written out and read again; an error message shows
// no control character, whatever text of the input it quotes. snapshot_reader_seeds/ beside this
// file holds hostile inputs to give scripts/fuzz.sh as a seed dir.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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

// `bytes` read in `pieces` pieces from a file in memory, the last piece first.
std::optional<zelk_codegen::exchange::ExchangeScheduleSnapshot> read_in_pieces(
    const std::string& bytes, std::size_t pieces) {
  const int fd = memfd_create("snapshot", MFD_CLOEXEC);
  zelk_support::check(fd >= 0, "a file in memory for the pieces");
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    zelk_support::check(wrote > 0, "the input is written to the file in memory");
    done += static_cast<std::size_t>(wrote);
  }
  auto read = zelk_codegen::exchange::read_snapshot_in_pieces(
      fd, bytes.size(), pieces,
      [](std::size_t n, const std::function<void(std::size_t)>& read_piece) {
        for (std::size_t i = n; i-- > 0;) read_piece(i);
      });
  close(fd);
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto whole = read(bytes, BufferedReader::buffer_size);
  // The chunk size comes from the input so that the fuzzer explores boundaries too.
  const std::size_t chunk = size == 0 ? 1 : 1 + data[size - 1] % 16;
  const auto split = read(bytes, chunk);
  zelk_support::check(whole == split, "the snapshot read does not depend on the fill size");
  const std::size_t pieces = size == 0 ? 1 : 1 + data[0] % 16;
  if (const auto in_pieces = read_in_pieces(bytes, pieces)) {
    zelk_support::check(whole && *in_pieces == *whole, "pieces read what one pass reads");
  }
  if (whole) {
    // Values are read where they stand: writing the snapshot out and reading it again gives it
    // back unchanged, in one pass and in pieces.
    const std::string written = zelk_codegen::exchange::snapshot_to_json(*whole);
    zelk_support::check(read(written, BufferedReader::buffer_size) == whole,
                        "a snapshot read back from its own document is unchanged");
    if (!whole->phases.empty()) {
      zelk_support::check(read_in_pieces(written, pieces) == *whole,
                          "the writers' layout reads in pieces");
    }
  } else {
    zelk_support::check(whole.error().line >= 1, "a syntax error has a line");
    zelk_support::check(whole.error().column <= size, "a column lies within the input");
    zelk_support::check(std::ranges::none_of(whole.error().message(),
                                             [](unsigned char c) { return c < 0x20 || c == 0x7F; }),
                        "an error message holds no control character");
  }
  return 0;
}
