// The exchange programs of all tiles of one phase under construction, placed one transfer at a
// time at the earliest offset where the transfer fits and every touched tile still encodes.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zelk_exchange/exchange_error.h"
#include "zelk_exchange/exchange_words.h"
#include "zelk_exchange/phase_transfer_timing.h"
#include "zelk_exchange/row_timing.h"
#include "zelk_exchange/tile_program_schedule.h"
#include "zelk_exchange/transfer_rows.h"
#include "zelk_support/check.h"

namespace zelk_exchange {

/// A touched tile's schedule after a trial placement: the source tile first, then each receiver
/// tile that is not the source, in receiver order (then, on commit, the extra tiles).
using PreparedSchedules = std::vector<std::pair<std::uint16_t, TileProgramSchedule>>;

/// What `PhaseProgramBuilder::finish` returns.
struct PhasePrograms {
  /// Per tile, in tile order: no program for a tile with horizon 0, else its program words.
  std::vector<std::optional<std::vector<std::uint32_t>>> programs;
  std::vector<std::uint32_t> horizons;  ///< per tile
  std::uint32_t horizon = 0;            ///< the largest horizon, as `event_cycles`
};

/// One transfer as the builder places it. All tiles are logical.
struct TransferRequest {
  std::uint16_t source = 0;
  /// The source's pair partner for a paired transfer, otherwise none: busy while the sender row
  /// runs.
  std::vector<std::uint16_t> extra_tiles;
  std::vector<std::uint16_t> receivers;  ///< one per receiver row of the plan, in plan order
  PreparedTransfer prepared;             ///< the plan with the timing of its rows
  std::uint32_t work = 0;                ///< the transfer length in items
};

/// The exchange programs of one phase, placed one transfer request at a time. An offset u puts
/// every row's cycle 0 at phase cycle u. Used by one thread at a time; copies share the budget
/// counter, which any number of builders on any threads may charge.
class PhaseProgramBuilder {
 public:
  /// A builder with `tile_count` empty tile schedules, nothing staged and no budget.
  static PhaseProgramBuilder create(std::uint16_t tile_count);

  /// Gives the validating search a new shared counter of `budget` work units (an earlier counter
  /// is released). The counter is charged atomically, in full or not at all.
  [[nodiscard]] PhaseProgramBuilder with_validation_budget(std::uint64_t budget) &&;

  /// The earliest offset >= `minimum` at which the transfer fits its tiles' timing rules and every
  /// touched tile still encodes; retries one cycle later while the encoding fails only for
  /// SENDPICP alignment. Charges the re-encoding work to the budget and stages the prepared
  /// schedules for the commit that follows (an identical request returns at once, uncharged).
  /// Fills the encoding caches of the touched tiles; never changes their schedules.
  /// Errors: Tile for a tile out of range; Schedule "receiver row count", "send offset overflow",
  /// "send offset order", "receive source timing", "receive pointer event", "receive offset
  /// overflow"; ValidationBudgetExceeded (counter and staging unchanged); and the errors of the
  /// receive window, of `prepare_transfer_at` and of the encoder.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset(
      const TransferRequest& request, std::uint32_t minimum);

  /// As `earliest_transfer_offset` by the timing rules only: no encoding, no charge, no staging.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset_deferred(
      const TransferRequest& request, std::uint32_t minimum) const;

  /// An offset found together with the transfer's cycles there.
  struct TimedOffset {
    std::uint32_t offset = 0;
    PhaseTransferTiming timing;
  };
  /// `earliest_transfer_offset` (with `validate`, else `earliest_transfer_offset_deferred`), then
  /// `transfer_timing_at` at the offset found, with the same results and errors in that order.
  /// The timing comes from the windows the search placed last, so no receive is placed again.
  [[nodiscard]] std::expected<TimedOffset, ExchangeError> earliest_timed_transfer_offset(
      const TransferRequest& request, std::uint32_t minimum, bool validate);

  /// The cycles of the transfer at `offset` (its extra tiles play no part); changes nothing.
  /// Errors: Schedule "receiver row count", Tile, Schedule "sender event horizon overflow", and
  /// the receive window's errors.
  [[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError> transfer_timing_at(
      const TransferRequest& request, std::uint32_t offset) const;

  /// The touched tiles' schedules with the transfer placed at `offset` (its extra tiles are left
  /// to the commit), made on clones that share their chunks with the builder's schedules. With
  /// `validate`, every clone is encoded (and the builder's caches of the touched tiles are filled
  /// first, so that each clone resumes from its tile's current encoding). Errors: Schedule
  /// "receiver row count", Tile, DuplicateTile for a receiver listed twice, Schedule "sender
  /// event horizon overflow", "overlapping outgoing messages", "unencodable initial send
  /// control", "receive address overflow", "overlapping receive streams", the receive window's
  /// errors and, with `validate`, the encoder's.
  [[nodiscard]] std::expected<PreparedSchedules, ExchangeError> prepare_transfer_at(
      const TransferRequest& request, std::uint32_t offset, bool validate) const;

  /// Commits the transfer at `offset` and returns its timing: installs the schedules staged by
  /// the last validating search when it was for this very request, else prepares them (without
  /// validation); marks the extra tiles busy until the sender row ends. On failure every tile
  /// schedule is as before and nothing is staged. Errors: those of `transfer_timing_at` and
  /// `prepare_transfer_at`; DuplicateTile for an extra tile that is the source or listed twice;
  /// Tile for an extra tile out of range.
  [[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError> append_transfer_at(
      const TransferRequest& request, std::uint32_t offset);
  /// `append_transfer_at` given `timing`, what `transfer_timing_at` returns for this very request
  /// on the builder as it stands (as `earliest_timed_transfer_offset` found it), so that the
  /// receive windows are not timed again. A timing of another request or state is a caller bug.
  [[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError> append_timed_transfer_at(
      const TransferRequest& request, std::uint32_t offset, PhaseTransferTiming timing);

  /// The phase horizon so far: the largest tile horizon, 0 without tiles. O(tiles).
  std::uint32_t event_cycles() const;

  /// Encodes every tile with a nonzero horizon (resuming from its last encoding) and validates
  /// the program against the tile's schedule. Errors: the encoder's and `validate_tile_program`'s.
  [[nodiscard]] std::expected<PhasePrograms, ExchangeError> finish() const;

  std::size_t tile_count() const { return tiles_.size(); }
  /// The tile's current schedule; `tile` < tile_count(), else the process ends (status 101).
  const TileProgramSchedule& tile(std::uint16_t tile) const {
    zelk_support::check(tile < tiles_.size(), "a builder tile is below its tile count");
    return tiles_[tile];
  }
  /// The work units left to validating searches; none without a budget.
  std::optional<std::uint64_t> validation_budget() const;
  /// Whether a validating search's result waits for its commit.
  bool has_staged_transfer() const { return staged_.has_value(); }

 private:
  // The request and result of the last successful validating search.
  struct StagedTransfer {
    std::uint16_t source = 0;
    std::vector<std::uint16_t> receivers;
    MulticastPlan plan;
    PreparedSchedules schedules;
    std::uint32_t offset = 0;
    std::uint32_t work = 0;

    /// Whether this is what a search for `request` at `offset` would stage: same source,
    /// receivers, rows, offset and work (the extra tiles and row timings are not compared).
    bool matches(const TransferRequest& request, std::uint32_t offset) const;
  };
  // The one search behind the three offset entry points: passes over the timing rules, and the
  // validating loop around them; defined in the library's offset search source.
  struct OffsetSearch;

  explicit PhaseProgramBuilder(std::uint16_t tile_count) : tiles_(tile_count) {}

  // Invariant: tiles_ change only by installing a complete prepared set in append_transfer_at,
  // after every check that can fail; staged_ holds the request and result of the last
  // successful validating search and is dropped when another starts preparing or a commit
  // takes it.
  std::vector<TileProgramSchedule> tiles_;
  std::optional<StagedTransfer> staged_;
  std::shared_ptr<std::atomic<std::uint64_t>> budget_;  // shareable; only ever decreases
};

}  // namespace zelk_exchange
