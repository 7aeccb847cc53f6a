// Application::read: framing and limits, the header check, and the conversion of every list, all
// inside the one boundary where the message reader's exceptions become PackageError values.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "list_readers.h"
#include "message_stream.h"
#include "zelk_package/application.h"
#include "zelk_support/check.h"
#include "zelk_support/trace.h"

namespace zelk_package {

namespace {

constexpr std::uint32_t package_format_version = 5;
constexpr std::string_view package_target = "zelk21";
constexpr std::size_t word_bytes = sizeof(capnp::word);

const char* const incompatible_header = "incompatible package header";

// Framing checks of the stream form that the flat-array reader leaves out: it reads a short or
// empty input as an empty message and accepts any segment count.
std::optional<PackageError> check_stream_framing(std::span<const unsigned char> bytes) {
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

std::expected<Application, PackageError> convert(schema::Application::Reader root,
                                                 RecordBudget& budget,
                                                 const std::shared_ptr<const void>& message) {
  if (root.getFormatVersion() != package_format_version) {
    return std::unexpected(PackageError::invalid(incompatible_header));
  }
  auto target = read_text(root.getTarget(), budget);
  if (!target) return std::unexpected(std::move(target).error());
  if (*target != package_target || root.getTileMemoryBase() != tile_memory_base ||
      root.getTileMemorySize() != tile_memory_size) {
    return std::unexpected(PackageError::invalid(incompatible_header));
  }
  auto compiler_version = read_text(root.getCompilerVersion(), budget);
  if (!compiler_version) return std::unexpected(std::move(compiler_version).error());

  Application app;
  app.compiler_version = std::move(*compiler_version);
  auto tiles = read_tiles(root.getTiles(), budget, message);
  if (!tiles) return std::unexpected(std::move(tiles).error());
  app.tiles = std::move(*tiles);
  auto inputs = read_bindings(root.getInputs(), budget);
  if (!inputs) return std::unexpected(std::move(inputs).error());
  app.inputs = std::move(*inputs);
  auto outputs = read_bindings(root.getOutputs(), budget);
  if (!outputs) return std::unexpected(std::move(outputs).error());
  app.outputs = std::move(*outputs);
  auto weights = read_bindings(root.getWeights(), budget);
  if (!weights) return std::unexpected(std::move(weights).error());
  app.weights = std::move(*weights);
  auto host = read_host_exchange(root.getHostExchange(), budget);
  if (!host) return std::unexpected(std::move(host).error());
  app.host_exchange = std::move(*host);

  auto entry_points = root.getEntryPoints();
  auto room = budget.reserve(app.entry_points, entry_points.size());
  if (!room) return std::unexpected(std::move(room).error());
  for (auto entry : entry_points) {
    auto name = read_text(entry.getName(), budget);
    if (!name) return std::unexpected(std::move(name).error());
    app.entry_points.push_back({.name = std::move(*name),
                                .opaque_word1 = entry.getOpaqueWord1(),
                                .opaque_word2 = entry.getOpaqueWord2()});
  }
  auto writes = root.getDeviceConfigWrites();
  room = budget.reserve(app.device_config_writes, writes.size());
  if (!room) return std::unexpected(std::move(room).error());
  for (auto write : writes) {
    app.device_config_writes.push_back(
        {.config_address = write.getConfigAddress(), .value = write.getValue()});
  }
  auto profile_tiles = read_profile_tiles(root.getProfileTiles(), budget);
  if (!profile_tiles) return std::unexpected(std::move(profile_tiles).error());
  app.profile_tiles = std::move(*profile_tiles);
  auto symbols = root.getDebugSymbols();
  room = budget.reserve(app.debug_symbols, symbols.size());
  if (!room) return std::unexpected(std::move(room).error());
  for (auto symbol : symbols) {
    auto name = read_text(symbol.getName(), budget);
    if (!name) return std::unexpected(std::move(name).error());
    app.debug_symbols.push_back({.name = std::move(*name), .value = symbol.getValue()});
  }
  auto regions = root.getDebugRegions();
  room = budget.reserve(app.debug_regions, regions.size());
  if (!room) return std::unexpected(std::move(room).error());
  for (auto region : regions) {
    auto name = read_text(region.getName(), budget);
    if (!name) return std::unexpected(std::move(name).error());
    app.debug_regions.push_back({.name = std::move(*name),
                                 .physical_tile = region.getPhysicalTile(),
                                 .tile_address = region.getTileAddress(),
                                 .size = region.getSize()});
  }
  return app;
}

// The message held in `input`, converted but not yet validated; its segments share `input`,
// which `owner` keeps alive. Bytes after the message are not looked at: they give the message
// reader nothing to read and the limits nothing to count, so the input may hold more than one
// message's bytes (a whole file, for instance).
std::expected<Application, PackageError> read_message(std::span<const unsigned char> input,
                                                      const std::shared_ptr<const void>& owner) {
  if (auto framing = check_stream_framing(input)) return std::unexpected(std::move(*framing));
  const auto message_bytes =
      static_cast<std::size_t>(std::min<std::uint64_t>(framed_message_bytes(input), input.size()));
  zelk_support::check(reinterpret_cast<std::uintptr_t>(input.data()) % alignof(capnp::word) == 0,
                      "the package buffer is word-aligned");
  const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(input.data()),
                                              message_bytes / word_bytes);

  capnp::ReaderOptions options;
  // Packages of any size must read, so the reader's default 8 Mi-word traversal limit cannot
  // stay. The limit remains as a bound on amplification: a well-formed package is traversed at
  // most once, so twice its message's size (plus room for tiny messages) refuses only pointers
  // that make a few bytes count as millions of list elements.
  options.traversalLimitInWords = 2 * words.size() + 1024;
  options.nestingLimit = 64;  // the reader's default, stated because packages rely on it
  // What the reader lets through may still expand: the budget bounds the records it becomes.
  RecordBudget budget = RecordBudget::for_message(words.size() * word_bytes);

  std::optional<std::expected<Application, PackageError>> result;
  auto exception = kj::runCatchingExceptions([&] {
    capnp::FlatArrayMessageReader message(words, options);
    result = convert(message.getRoot<schema::Application>(), budget, owner);
  });
  KJ_IF_MAYBE (e, exception) {
    // Whole, embedded NULs included: the error's display escapes what it cannot show.
    const kj::StringPtr description = e->getDescription();
    return std::unexpected(
        PackageError::capnp(std::string(description.begin(), description.size())));
  }
  zelk_support::check(result.has_value(), "package conversion returned without a result");
  return std::move(*result);
}

}  // namespace

std::expected<Application, PackageError> Application::read(zelk_support::BufferedReader input) {
  ZELK_TRACE_INFO("reading application package");
  // The whole message is in memory (mapped or read) before any field is looked at, and the file
  // is closed right after. The message lives on in the application's segments.
  std::shared_ptr<const void> message;
  std::span<const unsigned char> bytes;
  {
    zelk_support::BufferedReader source = std::move(input);
    if (auto mapping = FileMapping::map(source.file_descriptor())) {
      auto mapped = std::make_shared<const FileMapping>(std::move(*mapping));
      bytes = mapped->view();
      message = std::move(mapped);
    } else {
      auto read = read_framed_message(source);
      if (!read) return std::unexpected(PackageError::capnp(read.error().message()));
      auto held = std::make_shared<const MessageBytes>(std::move(*read));
      bytes = held->view();
      message = std::move(held);
    }
  }
  auto app = read_message(bytes, message);
  if (!app) return std::unexpected(std::move(app).error());

  auto valid = app->validate();
  if (!valid) return std::unexpected(std::move(valid).error());
  ZELK_TRACE_INFO("application package read",
                  zelk_support::trace::field("tiles", app->tiles.size()),
                  zelk_support::trace::field("compiler", app->compiler_version));
  return std::move(*app);
}

}  // namespace zelk_package
