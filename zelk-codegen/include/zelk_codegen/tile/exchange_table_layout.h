// The per-tile exchange table: every phase's row of one tile laid out in its SRAM, rows that
// differ only in their addresses stored once, and the size of the largest such table.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "zelk_codegen/exchange/physical_exchange_phase.h"
#include "zelk_codegen/low/graph.h"
#include "zelk_codegen/tile/tile_lowering_error.h"

namespace zelk_codegen::tile {

/// How a phase restores its own address words into a row stored in address-free form: write
/// `words[k]` at byte offset `offsets[k]` of the row.
struct ExchangeSetupPatch {
  std::vector<std::uint32_t> offsets;  ///< the shared row's offset table
  std::uint32_t offsets_address = 0;
  std::vector<std::uint32_t> words;  ///< this phase's differing words, in word order
  std::uint32_t words_address = 0;

  friend bool operator==(const ExchangeSetupPatch&, const ExchangeSetupPatch&) = default;
};

/// A repeat patch whose values are stored in the table at `address`.
struct ExchangePatchTable {
  std::vector<std::uint32_t> values;
  std::uint32_t address = 0;

  friend bool operator==(const ExchangePatchTable&, const ExchangePatchTable&) = default;
};

/// A repeat patch whose values are start, start + stride, start + 2 stride, ... (wrapping); it
/// takes no table space.
struct ExchangePatchArithmetic {
  std::uint32_t start = 0;
  std::uint32_t stride = 0;

  friend bool operator==(const ExchangePatchArithmetic&, const ExchangePatchArithmetic&) = default;
};

/// One placed repeat patch; `target` is the row patch's, unchanged.
struct ExchangePatch {
  std::variant<ExchangePatchTable, ExchangePatchArithmetic> form;
  std::uint32_t target = 0;

  friend bool operator==(const ExchangePatch&, const ExchangePatch&) = default;
};

/// The layout of one phase's row on one tile.
struct PlacedExchange {
  std::vector<std::uint32_t> words;    ///< the stored words (address-free form for a shared row)
  std::uint32_t address = 0;           ///< where `words` lie
  std::vector<ExchangePatch> patches;  ///< in the order of the phase's repeat patches
  /// Present when the row is stored in address-free form and this phase has address words.
  std::optional<ExchangeSetupPatch> setup;
  std::uint32_t incoming_base = 0;
  bool active = false;

  friend bool operator==(const PlacedExchange&, const PlacedExchange&) = default;
};

/// The table of one tile: the placed row of every phase id, and the first byte after the table.
struct ExchangeRowLayout {
  std::map<low::graph::ExchangePhaseId, PlacedExchange> exchanges;
  std::uint32_t bytes = 0;

  friend bool operator==(const ExchangeRowLayout&, const ExchangeRowLayout&) = default;
};

/// Lays out the rows of `tile` in every phase, in list order, from `base` rounded up to 8. Tiles
/// at or above `executable_tiles` get the end word alone in every phase, inactive. A phase id
/// listed twice keeps the later phase's record; the space of both stays in the table.
/// With `diagnose`, every active row is decoded at its address and checked against the tile's
/// activities.
/// Errors: MissingExchangeRow when a phase has no entry for an executable tile; Overflow when an
/// address passes the 32-bit space (base 0xFFFFFFF9 or more included); ExchangeDiagnostic when the
/// diagnostic of a row fails; ExchangeRowDataConflict when an activity's data shares an SRAM
/// element with the row. Cost: expected O(total row words); a row met before on the tile costs one
/// hash lookup, a new one two and its address-free copy.
[[nodiscard]] std::expected<ExchangeRowLayout, TileLoweringError> layout_exchange_rows(
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t tile,
    std::uint16_t executable_tiles, std::uint32_t base, bool diagnose);

/// The largest table end over tiles 0..tile_count-1, each laid out from base 0 without the
/// diagnostic; 0 for no tiles. Returns the error of the first tile that fails, unchanged.
/// Cost: that of layout_exchange_rows for every executable tile and one more. The phases are read a
/// block of tiles at a time, so phases that outgrow the caches cost little more per (tile, phase).
[[nodiscard]] std::expected<std::uint32_t, TileLoweringError> compact_exchange_table_bytes(
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t tile_count,
    std::uint16_t executable_tiles);

/// compact_exchange_table_bytes restricted to the tiles [first_tile, end_tile): the largest table
/// end among them, or the error of the first of them that fails. The maximum over a partition of
/// the tiles, with the error of the lowest failing part, is compact_exchange_table_bytes, so
/// parts may be laid out side by side.
[[nodiscard]] std::expected<std::uint32_t, TileLoweringError> compact_exchange_table_bytes_of_tiles(
    std::span<const exchange::PhysicalExchangePhase* const> phases, std::uint16_t first_tile,
    std::uint16_t end_tile, std::uint16_t executable_tiles);

}  // namespace zelk_codegen::tile
