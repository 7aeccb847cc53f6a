// Schema lists to application records, element by element in list order; the first failing
// element ends its list.
#include "list_readers.h"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "utf8.h"

namespace zelk_package {

namespace {

// Copies a list of 32-bit words. The element loop needs only size() and iteration, so one body
// serves the word lists of bindings, host exchanges and host calls. The whole list is charged
// first at 4 bytes a word, so 1000 words take 4000 bytes from the budget, and the appends then
// never reallocate.
template <class T>
std::expected<std::vector<std::uint32_t>, PackageError> read_words(T list, RecordBudget& budget) {
  std::vector<std::uint32_t> words;
  auto room = budget.reserve(words, list.size());
  // Moving the expected makes error() an rvalue, so the error's strings are moved out rather than
  // copied. The readers below pass failures on in the same way.
  if (!room) return std::unexpected(std::move(room).error());
  for (std::uint32_t word : list) words.push_back(word);
  return words;
}

// Highest enumerants of the two enums; anything above is outside the schema.
constexpr std::uint16_t max_step_kind = 3;
constexpr std::uint16_t max_activity_kind = 2;

// Converts the steps of one profile plan. Within a step the checks run in a fixed order: first
// text, kind, second text, metadata, activities. A step with several faults therefore reports the
// earliest, and reordering these blocks would change which error callers see. A failure drops the
// steps already converted, but what they took from the budget is not given back.
std::expected<std::vector<ProfileStep>, PackageError> read_steps(
    capnp::List<schema::ProfileStepPlan>::Reader steps, RecordBudget& budget) {
  std::vector<ProfileStep> out;
  auto room = budget.reserve(out, steps.size());
  if (!room) return std::unexpected(std::move(room).error());
  for (auto step : steps) {
    ProfileStep s;
    s.index = step.getIndex();
    s.phase_word = step.getPhaseWord();
    s.epoch_word = step.getEpochWord();
    s.opaque_word1 = step.getOpaqueWord1();
    auto text1 = read_text(step.getOpaqueText1(), budget);
    if (!text1) return std::unexpected(std::move(text1).error());
    s.opaque_text1 = std::move(*text1);
    // Cap'n Proto hands over an enum as the 16-bit number on the wire, without checking that the
    // schema names it. The range check must come before the value is stored as a ProfileStepKind:
    // 3 passes, while 4 returns SchemaEnum(4).
    const auto kind = static_cast<std::uint16_t>(step.getKind());
    if (kind > max_step_kind) return std::unexpected(PackageError::schema_enum(kind));
    s.kind = static_cast<ProfileStepKind>(kind);
    auto text2 = read_text(step.getOpaqueText2(), budget);
    if (!text2) return std::unexpected(std::move(text2).error());
    s.opaque_text2 = std::move(*text2);
    auto metadata = step.getMetadata();
    // This charge covers the entry records alone; read_text charges the characters on top. With
    // 64-byte records, an entry with a 5-byte key and a 7-byte value takes 64 + 12 = 76 bytes.
    room = budget.reserve(s.metadata, metadata.size());
    if (!room) return std::unexpected(std::move(room).error());
    for (auto entry : metadata) {
      auto key = read_text(entry.getKey(), budget);
      if (!key) return std::unexpected(std::move(key).error());
      auto value = read_text(entry.getValue(), budget);
      if (!value) return std::unexpected(std::move(value).error());
      // Both texts have passed by now, so an entry is never stored with only its key.
      s.metadata.push_back({std::move(*key), std::move(*value)});
    }
    auto activities = step.getActivities();
    room = budget.reserve(s.activities, activities.size());
    if (!room) return std::unexpected(std::move(room).error());
    for (auto activity : activities) {
      // The same check against the lower limit: 2 passes and 3 is refused. Both enums fail with
      // the same error kind, so SchemaEnum(4) alone does not tell whether a step or an activity
      // caused it.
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

// Compares before subtracting, so left_ cannot wrap below zero, and a request for exactly what is
// left succeeds. For a 1000-byte message the budget starts at 4 * 1000 + 65536 = 69536 bytes: 480
// records of 144 bytes take 69120 and leave 416, while 500 would need 72000 and are refused.
// Nothing is ever given back, so the limit holds for a whole message only if all its readers are
// passed the same budget object.
std::expected<void, PackageError> RecordBudget::take(std::uint64_t count, std::uint64_t size) {
  // Lists hold fewer than 2^29 elements and records are a few hundred bytes: no overflow.
  const std::uint64_t bytes = count * size;
  if (bytes > left_) {
    return std::unexpected(PackageError::capnp(fmt::format(
        "Exceeded the message's record budget: its lists and texts would take more than {} bytes "
        "of memory per byte of the message.",
        bytes_per_message_byte)));
  }
  left_ -= bytes;
  return {};
}

// Checks the encoding before the budget, so a text that is both malformed and too large reports
// Utf8. The size of a Cap'n Proto text leaves out its terminating NUL, which is thus neither
// checked nor charged. An empty text costs nothing here.
std::expected<std::string, PackageError> read_text(capnp::Text::Reader text, RecordBudget& budget) {
  const std::string_view bytes(text.begin(), text.size());
  if (auto error = find_utf8_error(bytes)) return std::unexpected(PackageError::utf8(*error));
  auto room = budget.take(bytes.size(), 1);
  if (!room) return std::unexpected(std::move(room).error());
  // Built from pointer and length, so a NUL inside the text does not cut it short. The copy is
  // made only after its bytes have been charged.
  return std::string(bytes);
}

// Two levels of lists, each charged as it is reached: the tile records together, then for every
// tile its segment records, then each segment's data. Only the records are newly built; the data
// pointers lead into the memory the readers walk, so `message` must own that same memory.
std::expected<std::vector<TileImage>, PackageError> read_tiles(
    capnp::List<schema::TileImage>::Reader tiles, RecordBudget& budget,
    const std::shared_ptr<const void>& message) {
  std::vector<TileImage> out;
  auto room = budget.reserve(out, tiles.size());
  if (!room) return std::unexpected(std::move(room).error());
  for (auto tile : tiles) {
    TileImage t{.physical_tile = tile.getPhysicalTile(),
                .opaque_word1 = tile.getOpaqueWord1(),
                .opaque_word2 = tile.getOpaqueWord2(),
                .opaque_word3 = tile.getOpaqueWord3(),
                .segments = {}};
    auto segments = tile.getSegments();
    room = budget.reserve(t.segments, segments.size());
    if (!room) return std::unexpected(std::move(room).error());
    for (auto segment : segments) {
      auto data = segment.getData();
      // Charged like a copy, though shared: which packages the budget refuses must not depend
      // on how their records hold their bytes.
      room = budget.take(data.size(), 1);
      if (!room) return std::unexpected(std::move(room).error());
      t.segments.push_back({.tile_address = segment.getTileAddress(),
                            .memory_size = segment.getMemorySize(),
                            .flags = segment.getFlags(),
                            .data = SharedBytes(message, {data.begin(), data.size()})});
    }
    out.push_back(std::move(t));
  }
  return out;
}

// A binding is charged in stages: its record with the whole list, then its name, its text, its
// words and its slices. The budget can thus run out halfway through a binding, and the caller then
// receives only the error, not the bindings finished before it.
std::expected<std::vector<Binding>, PackageError> read_bindings(
    capnp::List<schema::Binding>::Reader bindings, RecordBudget& budget) {
  std::vector<Binding> out;
  auto room = budget.reserve(out, bindings.size());
  if (!room) return std::unexpected(std::move(room).error());
  for (auto binding : bindings) {
    Binding b;
    auto name = read_text(binding.getName(), budget);
    if (!name) return std::unexpected(std::move(name).error());
    b.name = std::move(*name);
    auto text = read_text(binding.getOpaqueText(), budget);
    if (!text) return std::unexpected(std::move(text).error());
    b.opaque_text = std::move(*text);
    auto words = read_words(binding.getOpaqueWords(), budget);
    if (!words) return std::unexpected(std::move(words).error());
    b.opaque_words = std::move(*words);
    auto slices = binding.getSlices();
    room = budget.reserve(b.slices, slices.size());
    if (!room) return std::unexpected(std::move(room).error());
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

// The records are flat numbers without texts or enums, so the one error returned here is an
// exhausted budget. read_host_exchange calls this twice for every host call.
std::expected<std::vector<HostSlice>, PackageError> read_host_slices(
    capnp::List<schema::HostSlice>::Reader slices, RecordBudget& budget) {
  std::vector<HostSlice> out;
  auto room = budget.reserve(out, slices.size());
  if (!room) return std::unexpected(std::move(room).error());
  for (auto slice : slices) {
    out.push_back({.page = slice.getPage(),
                   .page_offset = slice.getPageOffset(),
                   .opaque_long = slice.getOpaqueLong(),
                   .size = slice.getSize()});
  }
  return out;
}

// Charges only the lists and texts inside the exchange, not the HostExchange record itself, of
// which there is one per call. The scalar fields are copied as read, without range checks.
std::expected<HostExchange, PackageError> read_host_exchange(schema::HostExchange::Reader host,
                                                             RecordBudget& budget) {
  HostExchange out;
  out.opaque_word1 = host.getOpaqueWord1();
  out.startup_page = host.getStartupPage();
  out.startup_offset = host.getStartupOffset();
  auto pages = host.getPages();
  auto room = budget.reserve(out.pages, pages.size());
  if (!room) return std::unexpected(std::move(room).error());
  for (auto page : pages) out.pages.push_back({.id = page.getId(), .size = page.getSize()});
  auto page_ids = read_words(host.getPageIds(), budget);
  if (!page_ids) return std::unexpected(std::move(page_ids).error());
  out.page_ids = std::move(*page_ids);
  auto calls = host.getHostCalls();
  // Charges the fixed part of every host call at once; the name, the slices and the batch ends of
  // each are charged inside the loop as they are converted.
  room = budget.reserve(out.host_calls, calls.size());
  if (!room) return std::unexpected(std::move(room).error());
  for (auto call : calls) {
    HostCall c;
    auto name = read_text(call.getName(), budget);
    if (!name) return std::unexpected(std::move(name).error());
    c.name = std::move(*name);
    c.opaque_word1 = call.getOpaqueWord1();
    c.opaque_word2 = call.getOpaqueWord2();
    c.invocations = call.getInvocations();
    auto inputs = read_host_slices(call.getInputSlices(), budget);
    if (!inputs) return std::unexpected(std::move(inputs).error());
    c.input_slices = std::move(*inputs);
    auto outputs = read_host_slices(call.getOutputSlices(), budget);
    if (!outputs) return std::unexpected(std::move(outputs).error());
    c.output_slices = std::move(*outputs);
    auto input_ends = read_words(call.getInputBatchEnds(), budget);
    if (!input_ends) return std::unexpected(std::move(input_ends).error());
    c.input_batch_ends = std::move(*input_ends);
    auto output_ends = read_words(call.getOutputBatchEnds(), budget);
    if (!output_ends) return std::unexpected(std::move(output_ends).error());
    c.output_batch_ends = std::move(*output_ends);
    out.host_calls.push_back(std::move(c));
  }
  return out;
}

// Converts one plan per list element and leaves the nested lists to read_steps, the one place in
// these readers where SchemaEnum arises. A single bad enum value in any step therefore refuses the
// profile plans of all tiles. A plan without steps is kept, with an empty step list.
std::expected<std::vector<TileProfilePlan>, PackageError> read_profile_tiles(
    capnp::List<schema::TileProfilePlan>::Reader plans, RecordBudget& budget) {
  std::vector<TileProfilePlan> out;
  auto room = budget.reserve(out, plans.size());
  if (!room) return std::unexpected(std::move(room).error());
  for (auto plan : plans) {
    TileProfilePlan p;
    p.physical_tile = plan.getPhysicalTile();
    auto steps = read_steps(plan.getSteps(), budget);
    if (!steps) return std::unexpected(std::move(steps).error());
    p.steps = std::move(*steps);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace zelk_package
