// Realistic applications for tests, benchmarks and the bundled example: tiles whose code calls
// the profile sample routine and the static patch helpers, with profile plans, a
// "profile.cycles" output binding and the debug symbols that name the routines.
#pragma once

#include <cstdint>

#include "zelk_package/application.h"

namespace zelk_package {

/// Tile code words as the patch audit knows them.
constexpr std::uint32_t helper_call(std::uint32_t target) { return 0x18900000 | (target >> 2); }
constexpr std::uint32_t sample_call(std::uint32_t target) { return 0x18A00000 | (target >> 2); }
constexpr std::uint32_t setzi(std::uint32_t reg, std::uint32_t immediate) {
  return 0x19000000 | (reg << 20) | (immediate & 0xFFFFF);
}

/// Routine addresses of the sample application (the same on every tile).
constexpr std::uint32_t sample_routine = 0x4C000;
constexpr std::uint32_t patch_row_routine = 0x4C040;
constexpr std::uint32_t repeat_tables_routine = 0x4C080;
constexpr std::uint32_t repeat_arithmetic_routine = 0x4C0C0;
/// Where each tile's part of "profile.cycles" starts.
constexpr std::uint32_t profile_slice_base = 0xE0000;

struct SampleShape {
  std::uint32_t tiles = 3;
  std::uint32_t code_segments_per_tile = 2;
  std::uint32_t words_per_code_segment = 48;  ///< at most 0x94000 / 4 - 0x40
  std::uint32_t profile_steps = 6;
  /// One call sequence (a setzi and its call) every this many words; at least 2.
  std::uint32_t call_spacing = 8;
};

/// A valid application of `shape.tiles` tiles (physical ids 2, 4, 6, ...): each has its code
/// segments (routines first, then filler with call sequences: samples of in-plan, out-of-plan and
/// below-base steps, and calls of all three helpers), one data segment, a profile plan on every
/// tile but the last, and a slice of "profile.cycles" on every tile. Deterministic.
Application sample_application(const SampleShape& shape = {});

}  // namespace zelk_package
