// Schema lists to application records, element by element in list order; the first failing
// element ends its list.
#include "list_readers.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "utf8.h"

namespace zelk_package {

namespace {

template <class T>
std::vector<std::uint32_t> read_words(T list) {
  std::vector<std::uint32_t> words;
  words.reserve(list.size());
  for (std::uint32_t word : list) words.push_back(word);
  return words;
}

// Highest enumerants of the two enums; anything above is outside the schema.
constexpr std::uint16_t max_step_kind = 3;
constexpr std::uint16_t max_activity_kind = 2;

std::expected<std::vector<ProfileStep>, PackageError> read_steps(
    capnp::List<schema::ProfileStepPlan>::Reader steps) {
  std::vector<ProfileStep> out;
  out.reserve(steps.size());
  for (auto step : steps) {
    ProfileStep s;
    s.index = step.getIndex();
    s.phase_word = step.getPhaseWord();
    s.epoch_word = step.getEpochWord();
    s.opaque_word1 = step.getOpaqueWord1();
    auto text1 = read_text(step.getOpaqueText1());
    if (!text1) return std::unexpected(std::move(text1).error());
    s.opaque_text1 = std::move(*text1);
    const auto kind = static_cast<std::uint16_t>(step.getKind());
    if (kind > max_step_kind) return std::unexpected(PackageError::schema_enum(kind));
    s.kind = static_cast<ProfileStepKind>(kind);
    auto text2 = read_text(step.getOpaqueText2());
    if (!text2) return std::unexpected(std::move(text2).error());
    s.opaque_text2 = std::move(*text2);
    auto metadata = step.getMetadata();
    s.metadata.reserve(metadata.size());
    for (auto entry : metadata) {
      auto key = read_text(entry.getKey());
      if (!key) return std::unexpected(std::move(key).error());
      auto value = read_text(entry.getValue());
      if (!value) return std::unexpected(std::move(value).error());
      s.metadata.push_back({std::move(*key), std::move(*value)});
    }
    auto activities = step.getActivities();
    s.activities.reserve(activities.size());
    for (auto activity : activities) {
      const auto activity_kind = static_cast<std::uint16_t>(activity.getKind());
      if (activity_kind > max_activity_kind) {
        return std::unexpected(PackageError::schema_enum(activity_kind));
      }
      s.activities.push_back({.kind = static_cast<ProfileActivityKind>(activity_kind),
                              .opaque_half = activity.getOpaqueHalf(),
                              .opaque_word1 = activity.getOpaqueWord1(),
                              .opaque_word2 = activity.getOpaqueWord2(),
                              .flag = activity.getFlag()});
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::expected<std::string, PackageError> read_text(capnp::Text::Reader text) {
  const std::string_view bytes(text.begin(), text.size());
  if (auto error = find_utf8_error(bytes)) return std::unexpected(PackageError::utf8(*error));
  return std::string(bytes);
}

std::vector<TileImage> read_tiles(capnp::List<schema::TileImage>::Reader tiles) {
  std::vector<TileImage> out;
  out.reserve(tiles.size());
  for (auto tile : tiles) {
    TileImage t{.physical_tile = tile.getPhysicalTile(),
                .opaque_word1 = tile.getOpaqueWord1(),
                .opaque_word2 = tile.getOpaqueWord2(),
                .opaque_word3 = tile.getOpaqueWord3(),
                .segments = {}};
    auto segments = tile.getSegments();
    t.segments.reserve(segments.size());
    for (auto segment : segments) {
      auto data = segment.getData();
      t.segments.push_back({.tile_address = segment.getTileAddress(),
                            .memory_size = segment.getMemorySize(),
                            .flags = segment.getFlags(),
                            .data = std::vector<std::uint8_t>(data.begin(), data.end())});
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::expected<std::vector<Binding>, PackageError> read_bindings(
    capnp::List<schema::Binding>::Reader bindings) {
  std::vector<Binding> out;
  out.reserve(bindings.size());
  for (auto binding : bindings) {
    Binding b;
    auto name = read_text(binding.getName());
    if (!name) return std::unexpected(std::move(name).error());
    b.name = std::move(*name);
    auto text = read_text(binding.getOpaqueText());
    if (!text) return std::unexpected(std::move(text).error());
    b.opaque_text = std::move(*text);
    b.opaque_words = read_words(binding.getOpaqueWords());
    auto slices = binding.getSlices();
    b.slices.reserve(slices.size());
    for (auto slice : slices) {
      b.slices.push_back({.physical_tile = slice.getPhysicalTile(),
                          .tile_address = slice.getTileAddress(),
                          .opaque_long = slice.getOpaqueLong(),
                          .size = slice.getSize()});
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<HostSlice> read_host_slices(capnp::List<schema::HostSlice>::Reader slices) {
  std::vector<HostSlice> out;
  out.reserve(slices.size());
  for (auto slice : slices) {
    out.push_back({.page = slice.getPage(),
                   .page_offset = slice.getPageOffset(),
                   .opaque_long = slice.getOpaqueLong(),
                   .size = slice.getSize()});
  }
  return out;
}

std::expected<HostExchange, PackageError> read_host_exchange(schema::HostExchange::Reader host) {
  HostExchange out;
  out.opaque_word1 = host.getOpaqueWord1();
  out.startup_page = host.getStartupPage();
  out.startup_offset = host.getStartupOffset();
  auto pages = host.getPages();
  out.pages.reserve(pages.size());
  for (auto page : pages) out.pages.push_back({.id = page.getId(), .size = page.getSize()});
  out.page_ids = read_words(host.getPageIds());
  auto calls = host.getHostCalls();
  out.host_calls.reserve(calls.size());
  for (auto call : calls) {
    HostCall c;
    auto name = read_text(call.getName());
    if (!name) return std::unexpected(std::move(name).error());
    c.name = std::move(*name);
    c.opaque_word1 = call.getOpaqueWord1();
    c.opaque_word2 = call.getOpaqueWord2();
    c.invocations = call.getInvocations();
    c.input_slices = read_host_slices(call.getInputSlices());
    c.output_slices = read_host_slices(call.getOutputSlices());
    c.input_batch_ends = read_words(call.getInputBatchEnds());
    c.output_batch_ends = read_words(call.getOutputBatchEnds());
    out.host_calls.push_back(std::move(c));
  }
  return out;
}

std::expected<std::vector<TileProfilePlan>, PackageError> read_profile_tiles(
    capnp::List<schema::TileProfilePlan>::Reader plans) {
  std::vector<TileProfilePlan> out;
  out.reserve(plans.size());
  for (auto plan : plans) {
    TileProfilePlan p;
    p.physical_tile = plan.getPhysicalTile();
    auto steps = read_steps(plan.getSteps());
    if (!steps) return std::unexpected(std::move(steps).error());
    p.steps = std::move(*steps);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace zelk_package
