// One exchange phase under construction: the phase program builder with the scheduler's own record
// of who uses which tile, SRAM element and bus when. Every strategy places transfers through
// `MaterializedSchedule::append`; only the order in which they call it is theirs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zelk_codegen/exchange/exchange_activity.h"
#include "zelk_codegen/exchange/exchange_lowering_error.h"
#include "zelk_codegen/exchange/pending_transfer.h"
#include "zelk_codegen/exchange/scheduling_problem.h"
#include "zelk_codegen/exchange/tile_memory_schedule.h"
#include "zelk_exchange/phase_program_builder.h"
#include "zelk_exchange/topology.h"

namespace zelk_codegen::exchange {

/// Where one committed transfer ended up.
struct TransferPlacement {
  /// The transfer last placed on the critical endpoint's side before this one.
  std::optional<std::size_t> critical_predecessor;
  std::uint32_t start = 0;   ///< send start of the committed transfer
  std::uint32_t finish = 0;  ///< the latest of its receivers' data ends and its send end
  std::uint16_t critical_tile = 0;

  friend bool operator==(const TransferPlacement&, const TransferPlacement&) = default;
};

/// Per tile, the last transfer placed with the tile as source or pair partner (`send`) and as a
/// destination (`receive`). Owned by the caller of `append`; all absent for a new schedule.
struct LastTransfers {
  std::optional<std::size_t> send;
  std::optional<std::size_t> receive;

  friend bool operator==(const LastTransfers&, const LastTransfers&) = default;
};
using LastTransferTable = std::vector<LastTransfers>;

/// The cycles at which a tile's send side and receive side were last freed.
struct EndpointFree {
  std::uint32_t send = 0;
  std::uint32_t receive = 0;

  friend bool operator==(const EndpointFree&, const EndpointFree&) = default;
};

/// A phase under construction. Grows by one transfer per successful `append`; a schedule on which
/// `append` failed is partly updated and must be discarded (every caller does).
struct MaterializedSchedule {
  zelk_exchange::PhaseProgramBuilder builder;  ///< owns the validation budget
  std::vector<EndpointFree> endpoint_free;     ///< per tile
  std::vector<TileMemorySchedule> memory;      ///< per tile SRAM access history
  /// Per tile, in placement order until phase assembly sorts them by start.
  std::vector<std::vector<ExchangeActivity>> activities;
  std::vector<std::size_t> order;  ///< transfer indices in placement order
  std::vector<std::optional<TransferPlacement>> placements;  ///< per transfer
  std::uint32_t horizon = 0;  ///< 0 until phase assembly sets it after the last placement
  /// The builder's programs as the encodability check of phase assembly found them, so that
  /// finishing the run does not encode and validate every tile again; dropped by `append`.
  std::optional<zelk_exchange::PhasePrograms> checked_programs;

  /// An empty schedule for `tile_count` tiles. The builder's validation budget is four times the
  /// sum over tiles of (s + r)(s + 3r + 1), s the sends from and r the destination records on the
  /// tile, at least 0x20000000. Every transfer's tiles must be below `tile_count`.
  static MaterializedSchedule create(std::uint16_t tile_count,
                                     std::span<const PendingTransfer> transfers);

  /// Places transfer `t` no earlier than `ready` and returns its finish cycle. Routes it (paired
  /// multicast, point-to-point when it is the only record at its tile's receive base, else
  /// multicast), patches its rows' addresses, searches the earliest offset the builder accepts at
  /// which no SRAM element of a touched tile is read and written at once, commits it and records
  /// its activities, memory use and placement. With `validate`, every candidate offset is encoded.
  /// Errors: UnalignedPayload (no source elements, 0 words, odd paired words); Invariant
  /// "multicast loopback requires separate source and destination memory elements"; Exchange
  /// wrapping the encoder's errors (Address for an unpatchable destination address, Schedule
  /// "truncated SENDPICP payload", ValidationBudgetExceeded, ...); Overflow. Cost: the builder's
  /// offset search and commit, plus per-transfer temporaries.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeLoweringError> append(
      const zelk_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
      const ReceiveConfiguration& receive, std::size_t t, std::uint32_t ready, bool validate,
      LastTransferTable& last);
};

}  // namespace zelk_codegen::exchange
