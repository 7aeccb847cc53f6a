// One scheduled and encoded exchange phase: per tile its program, horizon and activities.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zelk_codegen/exchange/exchange_activity.h"
#include "zelk_codegen/exchange/tile_list.h"
#include "zelk_exchange/exchange_words.h"

namespace zelk_codegen::exchange {

/// A repeat relocation of a tile's row: the values written to `target` on successive repeats.
struct ExchangeRowPatch {
  std::vector<std::uint32_t> values;
  std::uint32_t target = 0;

  friend bool operator==(const ExchangeRowPatch&, const ExchangeRowPatch&) = default;
};

/// Where a tile's outgoing data starts when a phase relocates it. Phases scheduled here never
/// carry one; validation only tests whether one is present.
struct OutgoingExchangeBase {
  std::uint32_t address = 0;

  friend bool operator==(const OutgoingExchangeBase&, const OutgoingExchangeBase&) = default;
};

/// The program of a tile without exchange work: the end word alone.
inline const std::vector<std::uint32_t>& idle_program() {
  static const std::vector<std::uint32_t> program{zelk_exchange::end_word};
  return program;
}

/// Every per-tile list has one entry per tile. Copying copies every list. The lists that the
/// exchange table layout reads store only the entries of tiles that are not idle; the others are
/// plain lists, which `release_validation_lists` frees once the phase is validated.
struct PhysicalExchangePhase {
  std::vector<bool> active;  ///< the tile has an exchange program (its horizon is not 0)
  /// The encoded program words; an inactive tile holds the end word 0x43A00000 alone.
  TileList<std::vector<std::uint32_t>, idle_program> programs;
  TileList<std::uint32_t> incoming_bases;    ///< receive base address, 0 when it has none
  std::vector<std::uint32_t> tile_horizons;  ///< encoded horizon in cycles, 0 when inactive
  /// Sorted by `start`; equal starts keep their placement order.
  std::vector<std::vector<ExchangeActivity>> activities;
  TileList<std::vector<ExchangeRowPatch>> repeat_patches;
  std::vector<std::optional<OutgoingExchangeBase>> outgoing_bases;
  std::uint32_t phase = 0;    ///< the phase id of the snapshot problem
  std::uint32_t horizon = 0;  ///< the largest tile horizon

  friend bool operator==(const PhysicalExchangePhase&, const PhysicalExchangePhase&) = default;
};

/// Frees the lists that only validation and the tile diagnostic read, leaving them without
/// entries: the activities, the tile horizons and the outgoing bases. What the report and the
/// table layout without diagnostic read stays, so a caller that keeps many validated phases keeps
/// little more than their programs; such a phase no longer passes validation.
inline void release_validation_lists(PhysicalExchangePhase& phase) {
  // Assigning from a fresh list frees the buffer; `= {}` would keep it.
  phase.activities = std::vector<std::vector<ExchangeActivity>>();
  phase.tile_horizons = std::vector<std::uint32_t>();
  phase.outgoing_bases = std::vector<std::optional<OutgoingExchangeBase>>();
}

}  // namespace zelk_codegen::exchange
