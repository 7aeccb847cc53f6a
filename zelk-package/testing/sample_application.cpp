// Deterministic realistic applications.
#include "zelk_package/sample_application.h"

#include <cstring>
#include <string>
#include <vector>

namespace zelk_package {

namespace {

// Builds a complete Application value from a SampleShape without reading any input. One generator
// with a fixed seed runs through the tiles and their code segments in order, so an added or
// removed draw changes the code words after it. Each tile gets its segments, then its slice of the
// cycles binding, then its plan; the binding moves into the outputs after the last tile. In tile
// memory, code ends where the profile slice starts and data lies above that slice.
constexpr std::uint32_t code_base = 0x4C000;
constexpr std::uint32_t routine_bytes = 0x100;  // the four routines at the start of the code
constexpr std::uint32_t code_end = profile_slice_base;
constexpr std::uint32_t data_base = 0xE4000;
constexpr std::uint32_t profile_slice_bytes = 0x1000;

// A small LCG so that the code looks irregular but is the same on every run.
struct Random {
  std::uint64_t state;
  std::uint32_t next() {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Keeps the upper 31 bits, since the low bits of an LCG modulo a power of two repeat after
    // short periods.
    return static_cast<std::uint32_t>(state >> 33);
  }
};

void put_word(std::vector<std::uint8_t>& bytes, std::uint32_t word) {
  const std::size_t at = bytes.size();
  bytes.resize(at + 4);
  std::memcpy(bytes.data() + at, &word, 4);  // little-endian host
}

// Works in pairs of words: where k is a multiple of spacing the pair is a setzi and its call,
// otherwise filler. With 48 words and spacing 8, k = 0, 8, ..., 40 gives six calls. As k is even,
// a spacing of 3 gives a call every 6 words.
std::vector<std::uint8_t> code_segment(std::uint32_t words, std::uint32_t steps,
                                       std::uint32_t spacing, Random& random) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(std::size_t{words} * 4);
  for (std::uint32_t k = 0; k + 2 <= words; k += 2) {
    if (k % spacing != 0) {
      // Filler: ALU-looking words whose top byte never forms a call or a setzi.
      put_word(bytes, 0x40000000 | (random.next() & 0x0FFFFFFF));
      put_word(bytes, 0x20000000 | (random.next() & 0x0FFFFFFF));
      continue;
    }
    // Drawn even for the cases that don't use it; moving it into the cases would shift the later
    // draws and change the generated code.
    const std::uint32_t argument = random.next() & 0xFFFFF;
    switch (random.next() % 6) {
      case 0:
      case 1: {  // a sample of a step in the plan
        const std::uint32_t step = random.next() % (steps == 0 ? 1 : steps);
        // The low two bits vary the address inside the step's own word: step 5 with offset 3 gives
        // 0xE0017.
        put_word(bytes, setzi(2, profile_slice_base + 4 * step + (random.next() & 3)));
        put_word(bytes, sample_call(sample_routine));
        break;
      }
      case 2:  // a sample past the plan or below the slice: no effect
        put_word(bytes, setzi(2, random.next() % 2 ? profile_slice_base + 4 * steps
                                                   : profile_slice_base - 4));
        put_word(bytes, sample_call(sample_routine));
        break;
      case 3:
        put_word(bytes, setzi(5, argument));
        put_word(bytes, helper_call(patch_row_routine));
        break;
      case 4:
        put_word(bytes, setzi(3, argument));
        put_word(bytes, helper_call(repeat_tables_routine));
        break;
      default:
        put_word(bytes, setzi(3, argument));
        put_word(bytes, helper_call(repeat_arithmetic_routine));
        break;
    }
  }
  // An odd word count leaves one word after the pairs, and this filler completes the requested
  // size.
  if (bytes.size() < std::size_t{words} * 4) put_word(bytes, 0x40000000);
  return bytes;
}

}  // namespace

Application sample_application(const SampleShape& shape) {
  Application app;
  app.compiler_version = "zelkc 3.4.1";
  Random random{0x5A17};
  Binding cycles{.name = "profile.cycles", .opaque_text = "u32", .opaque_words = {4}, .slices = {}};
  // Also keeps the modulus in code_segment from being zero.
  const std::uint32_t spacing = shape.call_spacing < 2 ? 2 : shape.call_spacing;
  const std::uint32_t segment_bytes = routine_bytes + 4 * shape.words_per_code_segment;
  // Rounds up to 256 bytes: 48 words give 0x1C0 bytes and a stride of 0x200, so memory_size
  // exceeds the data by 0x40.
  const std::uint32_t segment_stride = (segment_bytes + 0xFF) & ~std::uint32_t{0xFF};
  for (std::uint32_t t = 0; t < shape.tiles; ++t) {
    TileImage tile{.physical_tile = 2 * (t + 1),
                   .opaque_word1 = t,
                   .opaque_word2 = 0,
                   .opaque_word3 = 0,
                   .segments = {}};
    for (std::uint32_t s = 0; s < shape.code_segments_per_tile; ++s) {
      const std::uint32_t address = code_base + s * segment_stride;
      // Stops before a segment would overlap the profile slice, so a tile may get fewer segments
      // than asked; ending exactly at code_end is allowed.
      if (address + segment_stride > code_end) break;
      std::vector<std::uint8_t> routines(routine_bytes, 0);  // stand-in routine bodies
      std::vector<std::uint8_t> body =
          code_segment(shape.words_per_code_segment, shape.profile_steps, spacing, random);
      routines.insert(routines.end(), body.begin(), body.end());
      tile.segments.push_back({.tile_address = address,
                               .memory_size = segment_stride,
                               .flags = code_segment_flag,
                               .data = std::move(routines)});
    }
    tile.segments.push_back(
        {.tile_address = data_base, .memory_size = 0x100, .flags = 2, .data = {1, 2, 3, 4}});
    app.tiles.push_back(std::move(tile));
    cycles.slices.push_back({.physical_tile = 2 * (t + 1),
                             .tile_address = profile_slice_base,
                             .opaque_long = 0,
                             .size = profile_slice_bytes});
    // A single tile keeps its plan, and a skipped tile already has its segments and slice.
    if (t + 1 == shape.tiles && shape.tiles > 1) continue;  // the last tile has no plan
    TileProfilePlan plan{.physical_tile = 2 * (t + 1), .steps = {}};
    for (std::uint32_t k = 0; k < shape.profile_steps; ++k) {
      ProfileStep step;
      step.index = k;
      // Every third step has the top bit set: t = 1, k = 2 gives 0x8000000C.
      step.phase_word = (k % 3 == 2 ? 0x80000000u : 0u) | (10 * t + k);
      step.epoch_word = k / 2;
      // Stays within 0 to 3, as the reader refuses a step kind of 4.
      step.kind = static_cast<ProfileStepKind>(k % 4);
      step.metadata = {{"pass", "exchange"}};
      plan.steps.push_back(std::move(step));
    }
    app.profile_tiles.push_back(std::move(plan));
  }
  app.inputs = {{.name = "input", .opaque_text = "f32", .opaque_words = {}, .slices = {}}};
  app.outputs = {{.name = "result", .opaque_text = "f32", .opaque_words = {}, .slices = {}},
                 std::move(cycles)};
  app.host_exchange.startup_page = 1;
  app.host_exchange.pages = {{.id = 1, .size = 64}};
  app.host_exchange.page_ids = {1};
  HostCall call;
  call.name = "run";
  // Covers bytes 8 to 23 of the 64-byte page; the batch end of 1 below takes in this one slice.
  call.input_slices = {{.page = 1, .page_offset = 8, .opaque_long = 0, .size = 16}};
  call.input_batch_ends = {1};
  app.host_exchange.host_calls = {std::move(call)};
  app.entry_points = {{.name = "main", .opaque_word1 = 0, .opaque_word2 = 0}};
  app.device_config_writes = {{.config_address = 0x100, .value = 1}};
  app.debug_symbols = {
      {.name = "zelk_stack_static_sample_cycle", .value = sample_routine},
      {.name = "zelk_stack_static_patch_row", .value = patch_row_routine},
      {.name = "static_patch_repeat_tables", .value = repeat_tables_routine},
      {.name = "static_patch_repeat_arithmetic", .value = repeat_arithmetic_routine}};
  app.debug_regions = {{.name = "host", .physical_tile = no_tile, .tile_address = 0, .size = 64}};
  return app;
}

}  // namespace zelk_package
