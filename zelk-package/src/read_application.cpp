// Application::read: framing and limits, the header check, and the conversion of every list, all
// inside the one boundary where the message reader's exceptions become PackageError values.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "list_readers.h"
#include "zelk_package/application.h"
#include "zelk_support/check.h"
#include "zelk_support/trace.h"

namespace zelk_package {

namespace {

constexpr std::uint32_t package_format_version = 5;
constexpr std::string_view package_target = "zelk21";
// The stream framing allows at most 511 segments: a first table word above 510 is refused.
constexpr std::uint32_t max_segment_table_word = 510;
constexpr std::size_t word_bytes = sizeof(capnp::word);

const char* const incompatible_header = "incompatible package header";

// Framing checks of the stream form that the flat-array reader leaves out: it reads a short or
// empty input as an empty message and accepts any segment count.
std::optional<PackageError> check_stream_framing(const std::vector<unsigned char>& bytes) {
  if (bytes.size() < 4) {
    return PackageError::capnp("Premature EOF: message ends before its segment count");
  }
  std::uint32_t last_segment;
  std::memcpy(&last_segment, bytes.data(), sizeof last_segment);  // little-endian host
  if (last_segment > max_segment_table_word) {
    return PackageError::capnp("Message has too many segments.");
  }
  if (bytes.size() < word_bytes) {
    return PackageError::capnp("Premature EOF: message ends in its segment table");
  }
  return std::nullopt;
}

// The bytes a message announces in its segment table, or nothing until the whole table is in
// `prefix` (or when the table is refused anyway).
std::optional<std::uint64_t> announced_size(const std::vector<unsigned char>& prefix) {
  std::uint32_t last_segment;
  if (prefix.size() < 4) return std::nullopt;
  std::memcpy(&last_segment, prefix.data(), 4);
  if (last_segment > max_segment_table_word) return std::nullopt;
  const std::uint64_t segments = std::uint64_t{last_segment} + 1;
  const std::uint64_t table_bytes = (segments / 2 + 1) * word_bytes;
  if (prefix.size() < table_bytes) return std::nullopt;
  std::uint64_t total = table_bytes;
  for (std::uint64_t i = 0; i < segments; ++i) {
    std::uint32_t words;
    std::memcpy(&words, prefix.data() + 4 + 4 * i, 4);
    total += std::uint64_t{words} * word_bytes;
  }
  return total;
}

// Appends the rest of `source` to `bytes`. A large package is not copied again at every growth of
// the buffer: once a megabyte of it has arrived, the buffer is sized for the whole message its
// segment table announces. The table is untrusted, so that waits for real data and the reserve
// stops at 1 GiB; tiny inputs never set aside more than they hold.
std::expected<void, zelk_support::IoError> read_stream(zelk_support::BufferedReader& source,
                                                       std::vector<unsigned char>& bytes) {
  constexpr std::size_t reserve_after = std::size_t{1} << 20;
  constexpr std::uint64_t max_reserve = std::uint64_t{1} << 30;
  bool sized = false;
  for (;;) {
    auto chunk = source.fill();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return {};
    bytes.insert(bytes.end(), chunk->begin(), chunk->end());
    source.consume(chunk->size());
    if (!sized && bytes.size() >= reserve_after) {
      sized = true;
      if (auto size = announced_size(bytes); size && *size > bytes.size()) {
        bytes.reserve(static_cast<std::size_t>(std::min(*size, max_reserve)));
      }
    }
  }
}

std::expected<Application, PackageError> convert(schema::Application::Reader root) {
  if (root.getFormatVersion() != package_format_version) {
    return std::unexpected(PackageError::invalid(incompatible_header));
  }
  auto target = read_text(root.getTarget());
  if (!target) return std::unexpected(std::move(target).error());
  if (*target != package_target || root.getTileMemoryBase() != tile_memory_base ||
      root.getTileMemorySize() != tile_memory_size) {
    return std::unexpected(PackageError::invalid(incompatible_header));
  }
  auto compiler_version = read_text(root.getCompilerVersion());
  if (!compiler_version) return std::unexpected(std::move(compiler_version).error());

  Application app;
  app.compiler_version = std::move(*compiler_version);
  app.tiles = read_tiles(root.getTiles());
  auto inputs = read_bindings(root.getInputs());
  if (!inputs) return std::unexpected(std::move(inputs).error());
  app.inputs = std::move(*inputs);
  auto outputs = read_bindings(root.getOutputs());
  if (!outputs) return std::unexpected(std::move(outputs).error());
  app.outputs = std::move(*outputs);
  auto weights = read_bindings(root.getWeights());
  if (!weights) return std::unexpected(std::move(weights).error());
  app.weights = std::move(*weights);
  auto host = read_host_exchange(root.getHostExchange());
  if (!host) return std::unexpected(std::move(host).error());
  app.host_exchange = std::move(*host);

  auto entry_points = root.getEntryPoints();
  app.entry_points.reserve(entry_points.size());
  for (auto entry : entry_points) {
    auto name = read_text(entry.getName());
    if (!name) return std::unexpected(std::move(name).error());
    app.entry_points.push_back({.name = std::move(*name),
                                .opaque_word1 = entry.getOpaqueWord1(),
                                .opaque_word2 = entry.getOpaqueWord2()});
  }
  auto writes = root.getDeviceConfigWrites();
  app.device_config_writes.reserve(writes.size());
  for (auto write : writes) {
    app.device_config_writes.push_back(
        {.config_address = write.getConfigAddress(), .value = write.getValue()});
  }
  auto profile_tiles = read_profile_tiles(root.getProfileTiles());
  if (!profile_tiles) return std::unexpected(std::move(profile_tiles).error());
  app.profile_tiles = std::move(*profile_tiles);
  auto symbols = root.getDebugSymbols();
  app.debug_symbols.reserve(symbols.size());
  for (auto symbol : symbols) {
    auto name = read_text(symbol.getName());
    if (!name) return std::unexpected(std::move(name).error());
    app.debug_symbols.push_back({.name = std::move(*name), .value = symbol.getValue()});
  }
  auto regions = root.getDebugRegions();
  app.debug_regions.reserve(regions.size());
  for (auto region : regions) {
    auto name = read_text(region.getName());
    if (!name) return std::unexpected(std::move(name).error());
    app.debug_regions.push_back({.name = std::move(*name),
                                 .physical_tile = region.getPhysicalTile(),
                                 .tile_address = region.getTileAddress(),
                                 .size = region.getSize()});
  }
  return app;
}

}  // namespace

std::expected<Application, PackageError> Application::read(zelk_support::BufferedReader input) {
  ZELK_TRACE_INFO("reading application package");
  // The whole stream is read before any field is looked at, and the file is closed right after.
  std::vector<unsigned char> bytes;
  {
    zelk_support::BufferedReader source = std::move(input);
    auto read = read_stream(source, bytes);
    if (!read) return std::unexpected(PackageError::capnp(read.error().message()));
  }
  if (auto framing = check_stream_framing(bytes)) return std::unexpected(std::move(*framing));
  // operator new aligns the buffer for any object, so the message reader can use it in place.
  zelk_support::check(reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(capnp::word) == 0,
                      "the package buffer is word-aligned");
  const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(bytes.data()),
                                              bytes.size() / word_bytes);

  capnp::ReaderOptions options;
  // Packages of any size must read, so the reader's default 8 Mi-word traversal limit cannot
  // stay. The limit remains as a bound on amplification: a well-formed package is traversed at
  // most once, so twice its size (plus room for tiny messages) refuses only pointers that make a
  // few bytes count as millions of list elements.
  options.traversalLimitInWords = 2 * words.size() + 1024;
  options.nestingLimit = 64;  // the reader's default, stated because packages rely on it

  std::optional<std::expected<Application, PackageError>> result;
  auto exception = kj::runCatchingExceptions([&] {
    capnp::FlatArrayMessageReader message(words, options);
    result = convert(message.getRoot<schema::Application>());
  });
  KJ_IF_MAYBE (e, exception) {
    return std::unexpected(PackageError::capnp(std::string(e->getDescription().cStr())));
  }
  zelk_support::check(result.has_value(), "package conversion returned without a result");
  std::vector<unsigned char>().swap(bytes);  // the application owns copies of what it keeps
  if (!*result) return std::unexpected(std::move(*result).error());

  auto valid = (*result)->validate();
  if (!valid) return std::unexpected(std::move(valid).error());
  ZELK_TRACE_INFO("application package read",
                  zelk_support::trace::field("tiles", (*result)->tiles.size()),
                  zelk_support::trace::field("compiler", (*result)->compiler_version));
  return std::move(**result);
}

}  // namespace zelk_package
