// Checked snapshot transfers in the form the scheduler works with.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "zelk_codegen/exchange/exchange_lowering_error.h"
#include "zelk_codegen/exchange/exchange_memory_element.h"
#include "zelk_codegen/exchange/snapshot.h"

namespace zelk_codegen::exchange {

/// One transfer that passed `pending_from_problem`: every tile is below the tile count, the
/// payload is 1 to 4148 words (even for `Paired64`), every address is aligned to the item width
/// and no span runs past 0xFFFFFFFF.
struct PendingTransfer {
  std::vector<ExchangeScheduleDestination> destinations;  ///< in snapshot order
  std::vector<std::uint32_t> source_addresses;            ///< in snapshot order
  /// Every element touched by a source span [a, a + 4 x words), ascending, without repeats.
  std::vector<ExchangeMemoryElement> source_elements;
  std::optional<std::uint16_t> partner;  ///< the pair partner of `source`, for `Paired64` only
  std::uint32_t index = 0;               ///< the transfer's position in its problem
  std::uint32_t words = 0;               ///< payload length in 32-bit words
  std::uint16_t source = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;

  /// Recomputes `source_elements` from `source_addresses` and `words`. Allocates.
  void refresh_source_elements();

  friend bool operator==(const PendingTransfer&, const PendingTransfer&) = default;
};

/// The length in items, the unit of endpoint loads: 0 for 0 words, words / 2 for an even
/// `Paired64` payload, else words.
constexpr std::uint64_t transfer_work(std::uint32_t words, ExchangeItemWidth width) {
  const std::uint32_t shift = width == ExchangeItemWidth::Paired64 ? 1 : 0;
  return (words & shift) == 0 ? words >> shift : words;
}
constexpr std::uint64_t transfer_work(const PendingTransfer& transfer) {
  return transfer_work(transfer.words, transfer.width);
}

/// Checks every transfer of `problem` against `tile_count` and converts it, in snapshot order.
/// The first failing transfer ends the call: `InvalidSnapshot` with a text naming the phase and
/// the transfer, `Overflow` for a span past 0xFFFFFFFF, or `Exchange(Tile(source))` for a
/// `Paired64` source without a partner below `tile_count` in the q40 table.
[[nodiscard]] std::expected<std::vector<PendingTransfer>, ExchangeLoweringError>
pending_from_problem(const ExchangeScheduleProblem& problem, std::uint16_t tile_count);

}  // namespace zelk_codegen::exchange
