// Fuzzes the patch audit's scan against a word-by-word reading of its rules: the input becomes
// the code of a valid package (its first byte picks the symbol table), and the audit must give
// the same report or the same error as the plain reference below.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_writer.h"
#include "patch_audit.h"
#include "zelk_package/package_writer.h"
#include "zelk_package/sample_application.h"
#include "zelk_support/check.h"

namespace {

using zelk_package::Application;

// The setzi word right before a call must load register reg. The number lands in bits 20 to 23 of
// the expected word, so 5 gives 0x19500000 and 3 gives 0x19300000.
struct Helper {
  const char* symbol;
  std::uint32_t reg;
};
// Order matters: when two symbols hold the same value, one word matches both helpers and yields
// two records in table order.
constexpr Helper helpers[] = {{"zelk_stack_static_patch_row", 5},
                              {"static_patch_repeat_tables", 3},
                              {"static_patch_repeat_arithmetic", 3}};

// The first symbol of that name wins. The result points into app.debug_symbols and is good only
// while that vector is unchanged.
const zelk_package::DebugSymbol* symbol(const Application& app, std::string_view name) {
  for (const auto& s : app.debug_symbols) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Every rule applied to every word in turn, with no shortcut; an error is its message.
std::string reference(const Application& app) {
  const std::string call_operand = "exchange schedule is not encodable: call operand";
  const auto* sample = symbol(app, "zelk_stack_static_sample_cycle");
  // Tested before any tile is read, so a bad sample address wins over every other error, even when
  // no code would call it.
  if ((sample->value & 0xFFE00003) != 0) return call_operand;
  // The target is stored as a word index: address 0x4C000 becomes 0x13000, and the call word is
  // 0x18A13000.
  const std::uint32_t sample_word = 0x18A00000 | (sample->value >> 2);
  meridel_audit::JsonArray calls;
  for (const auto& tile : app.tiles) {
    const zelk_package::TileProfilePlan* plan = nullptr;
    for (const auto& p : app.profile_tiles) {
      if (p.physical_tile == tile.physical_tile && plan == nullptr) plan = &p;
    }
    std::optional<std::uint32_t> base;
    // The output is taken by position while the audit finds it by name, so the comparison relies
    // on the sample package keeping its profile output at index 1.
    for (const auto& s : app.outputs[1].slices) {
      if (s.physical_tile == tile.physical_tile && !base) base = s.tile_address;
    }
    for (const auto& segment : tile.segments) {
      if ((segment.flags & 1) == 0) continue;
      std::vector<std::uint32_t> words(segment.data.size() / 4);
      for (std::size_t k = 0; k < words.size(); ++k) {
        // Bytes are folded in from the highest down, which reads them as little-endian: 01 00 A0
        // 18 becomes 0x18A00001.
        for (int b = 3; b >= 0; --b) words[k] = words[k] << 8 | segment.data[4 * k + b];
      }
      // Declared per segment, so a sample never carries over into the next segment or tile.
      std::optional<std::pair<std::uint32_t, std::uint32_t>> state;
      for (std::size_t k = 0; k < words.size(); ++k) {
        // The base comparison comes before the subtraction because unsigned arithmetic would wrap.
        // With base 0x1000, an immediate of 0x1008 selects step 2. A sample call that fails a
        // condition leaves the earlier state standing.
        if (k >= 1 && words[k] == sample_word && (words[k - 1] & 0xFFF00000) == 0x19200000 &&
            plan && base && (words[k - 1] & 0xFFFFF) >= *base) {
          const std::size_t step = ((words[k - 1] & 0xFFFFF) - *base) / 4;
          if (step < plan->steps.size()) {
            state = {plan->steps[step].phase_word & 0x7FFFFFFF, plan->steps[step].epoch_word};
          }
        }
        for (const Helper& helper : helpers) {
          const auto* s = symbol(app, helper.symbol);
          if (s == nullptr) continue;
          // A bad helper address is an error only once a code word is looked at, and helpers
          // earlier in the table get their turn on that word first.
          if ((s->value & 0xFFE00003) != 0) return call_operand;
          if (words[k] != (0x18900000 | (s->value >> 2))) continue;
          // Testing k first keeps words[k - 1] inside the vector; a call in the segment's first
          // word has no setzi before it and is an error.
          if (k == 0 || (words[k - 1] & 0xFFF00000) != (0x19000000 | helper.reg << 20)) {
            return "unrecognized patch ABI";
          }
          meridel_audit::JsonObject record;
          record["address"] = static_cast<std::uint32_t>(segment.tile_address + 4 * k);
          record["epoch"] = state ? meridel_audit::JsonValue(state->second) : nullptr;
          record["helper"] = helper.symbol;
          record["phase"] = state ? meridel_audit::JsonValue(state->first) : nullptr;
          record["tile"] = tile.physical_tile;
          record["word"] = words[k - 1] & 0xFFFFF;
          calls.push_back(std::move(record));
        }
      }
    }
  }
  meridel_audit::JsonObject report;
  report["calls"] = std::move(calls);
  // Dereferenced unchecked: the strings are ASCII literals and the nesting is three levels, so
  // writing cannot fail.
  return *meridel_audit::write_compact_json(report);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One byte is needed for the configuration, and the cap leaves at most 0x7FFF bytes of code,
  // which fit the memory size set below.
  if (size == 0 || size > 0x8000) return 0;
  const std::uint8_t config = data[0];
  zelk_package::SampleShape shape;
  shape.tiles = 2;
  shape.code_segments_per_tile = 1;
  shape.words_per_code_segment = 8;
  Application app = zelk_package::sample_application(shape);
  // The fuzzed bytes replace the first tile's code; bit 3 gives the second tile the same code.
  app.tiles[0].segments[0].data = std::vector<std::uint8_t>(data + 1, data + size);
  app.tiles[0].segments[0].memory_size = 0x8000;
  if (config & 8) app.tiles[1].segments[0] = app.tiles[0].segments[0];
  auto& symbols = app.debug_symbols;  // sample, patch row, repeat tables, repeat arithmetic
  // Sharing comes before the next line spoils symbols[2], so with both bits set symbols[3] keeps
  // the good value.
  if (config & 1) symbols[3].value = symbols[2].value;
  if (config & 4) symbols[2].value |= 2;
  if (config & 16) app.profile_tiles.clear();
  if (config & 32) symbols[0].value |= 1;
  // Erasing shifts the later symbols down by one, so it has to follow every edit made by index.
  if (config & 2) symbols.erase(symbols.begin() + 1);

  const std::string expected = reference(app);
  auto audited = meridel_audit::patch_audit(
      zelk_support::BufferedReader::from_bytes(zelk_package::write_package(app)));
  const std::string got = audited ? std::string(audited->view()) : audited.error().message();
  zelk_support::check(got == expected, "the patch audit follows its rules word by word");
  return 0;
}
