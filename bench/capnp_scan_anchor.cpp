// What reading a package and scanning its code costs with nothing but the message reader: maps
// the file, walks every tile's code segments through the generated readers and compares every
// code word with the sample and helper call words, as the patch audit does. The speed of the
// patch audit is measured against this (bench/patch_audit_speed.sh).
//   capnp_scan_anchor <package>   prints the number of words that are one of the call words
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "schema/application.capnp.h"

namespace {

namespace schema = zelk_package::application_capnp;

constexpr std::uint32_t helper_call_base = 0x18900000;
constexpr std::uint32_t sample_call_base = 0x18A00000;
constexpr std::array<std::string_view, 3> helper_symbols = {
    "zelk_stack_static_patch_row", "static_patch_repeat_tables", "static_patch_repeat_arithmetic"};

std::uint64_t count_calls(schema::Application::Reader root) {
  // A word equal to no call word stands in for an absent symbol.
  std::array<std::uint32_t, 4> calls;
  calls.fill(0);
  for (auto symbol : root.getDebugSymbols()) {
    const std::string_view name(symbol.getName().cStr());
    if (name == "zelk_stack_static_sample_cycle" && calls[0] == 0) {
      calls[0] = sample_call_base | (symbol.getValue() >> 2);
    }
    for (std::size_t h = 0; h < helper_symbols.size(); ++h) {
      if (name == helper_symbols[h] && calls[h + 1] == 0) {
        calls[h + 1] = helper_call_base | (symbol.getValue() >> 2);
      }
    }
  }
  std::uint64_t count = 0;
  for (auto tile : root.getTiles()) {
    for (auto segment : tile.getSegments()) {
      if ((segment.getFlags() & 1) == 0) continue;
      const auto data = segment.getData();
      const std::size_t words = data.size() / 4;
      for (std::size_t k = 0; k < words; ++k) {
        std::uint32_t word;
        std::memcpy(&word, data.begin() + 4 * k, sizeof word);  // little-endian host
        count += static_cast<std::uint64_t>((word == calls[0]) | (word == calls[1]) |
                                            (word == calls[2]) | (word == calls[3]));
      }
    }
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: capnp_scan_anchor <package>\n", stderr);
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0 || status.st_size < 8) {
    std::perror(argv[1]);
    return 1;
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) {
    std::perror(argv[1]);
    return 1;
  }
  close(fd);
  capnp::ReaderOptions options;
  options.traversalLimitInWords = UINT64_MAX;
  const kj::ArrayPtr<const capnp::word> words(static_cast<const capnp::word*>(mapped),
                                              size / sizeof(capnp::word));
  capnp::FlatArrayMessageReader message(words, options);
  std::printf("%llu\n",
              static_cast<unsigned long long>(count_calls(message.getRoot<schema::Application>())));
  return 0;
}
