// Phase validation: every check runs in a fixed order and the first failure is the result, so the
// texts stay stable for callers who compare them.
#include "zelk_codegen/exchange/exchange_schedule_validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk_codegen/exchange/exchange_memory_element.h"
#include "zelk_exchange/diagnostic/plan_program_diagnostic.h"
#include "zelk_exchange/topology.h"
#include "zelk_support/check.h"

namespace zelk_codegen::exchange {
namespace {

using Elements = std::vector<ExchangeMemoryElement>;

// The format string is checked against the argument types at compile time. Returning
// `std::unexpected` lets each check write a plain `return invariant(...)`, which converts to its
// own result type.
template <class... Args>
std::unexpected<ExchangeLoweringError> invariant(fmt::format_string<Args...> text, Args&&... args) {
  return std::unexpected(
      ExchangeLoweringError::invariant(fmt::format(text, std::forward<Args>(args)...)));
}

// Wraps an error of the exchange library whole, so its own message survives.
std::unexpected<ExchangeLoweringError> exchange_error(zelk_exchange::ExchangeError error) {
  return std::unexpected(ExchangeLoweringError::exchange(std::move(error)));
}

// Every element any source span of `transfer` touches, ascending, each once, into `out`: a send
// clashes with a receive exactly when one of its source spans shares an element with the
// received span.
void source_elements(const ExchangeScheduleTransfer& transfer, Elements& out) {
  // Clearing keeps the capacity, so a buffer that is passed in again rarely allocates.
  out.clear();
  for (std::uint32_t address : transfer.source_addresses) {
    append_span_elements(out, address, transfer.words);
  }
  // Source spans may come in any address order, while `elements_intersect` is a merge pass that
  // needs ascending input; `unique` too removes only neighbouring duplicates. Sources at 0x5000
  // and 0x1000 first yield elements 1, 0 and end up as 0, 1.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

// The per-transfer counters of the final passes.
struct Counts {
  std::vector<std::size_t> sends;
  std::vector<std::size_t> partner_busy;
  std::vector<std::vector<std::size_t>> receives;  // per destination, in destination order
};

// Checks one phase against the problem it was scheduled from, for a single call of `run`. The
// steps build on each other: the length check makes indexing by tile valid, the partner lookup
// feeds the tile checks, and the tile checks fill the counters that the last pass reads. The
// problem and the phase are held by reference and must outlive the validator.
class PhaseValidator {
 public:
  PhaseValidator(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                 const PhysicalExchangePhase& phase)
      : tiles_(tile_count), problem_(problem), phase_(phase), p_(problem.phase) {}

  std::expected<void, ExchangeLoweringError> run() {
    if (phase_.phase != p_) {
      return invariant("phase id {} differs from snapshot phase {}", phase_.phase, p_);
    }
    // Must precede the other checks on the per-tile lists, because `check_tile` indexes them by
    // tile without looking at their sizes.
    if (auto r = check_lengths(); !r) return r;
    if (auto r = check_standalone(); !r) return r;
    // Starting from 0 means that a phase without tiles must have horizon 0. Tile horizons of 0, 40
    // and 25 require a phase horizon of 40.
    std::uint32_t largest = 0;
    for (std::uint32_t h : phase_.tile_horizons) largest = std::max(largest, h);
    if (phase_.horizon != largest) {
      return invariant("phase {} horizon {} differs from maximum tile horizon {}", p_,
                       phase_.horizon, largest);
    }
    // Runs before the tile loop, since a tile's expected active state and its partner-busy
    // activities are judged by the partners found here.
    if (auto r = find_partners(); !r) return r;
    const std::size_t transfers = problem_.transfers.size();
    counts_.sends.assign(transfers, 0);
    counts_.partner_busy.assign(transfers, 0);
    counts_.receives.resize(transfers);
    for (std::size_t i = 0; i < transfers; ++i) {
      // One counter per destination rather than a total, so two receives at one destination cannot
      // make up for a missing one at another: the counts 2 and 0 fail although they add up to 2.
      counts_.receives[i].assign(problem_.transfers[i].destinations.size(), 0);
    }
    for (std::uint32_t t = 0; t < tiles_; ++t) {
      if (auto r = check_tile(static_cast<std::uint16_t>(t)); !r) return r;
    }
    // Has to come last, as the counters are complete only after every tile has been visited.
    return check_counts();
  }

 private:
  std::expected<void, ExchangeLoweringError> check_lengths() const {
    // The order of this list decides which mismatch is reported when several lists have the wrong
    // length.
    const std::pair<std::size_t, std::string_view> lists[] = {
        {phase_.active.size(), "active"},
        {phase_.programs.size(), "programs"},
        {phase_.incoming_bases.size(), "incoming bases"},
        {phase_.tile_horizons.size(), "tile horizons"},
        {phase_.activities.size(), "activities"},
        {phase_.repeat_patches.size(), "repeat patches"},
        {phase_.outgoing_bases.size(), "outgoing bases"},
    };
    for (const auto& [length, label] : lists) {
      if (length != tiles_) {
        return invariant("phase {} has {} {} entries for {} tiles", p_, length, label, tiles_);
      }
    }
    return {};
  }

  std::expected<void, ExchangeLoweringError> check_standalone() const {
    // The patch and base lists still need one entry per tile, but in a standalone phase each patch
    // list must be empty and each outgoing base unset.
    const bool patched = std::any_of(phase_.repeat_patches.begin(), phase_.repeat_patches.end(),
                                     [](const auto& patches) { return !patches.empty(); });
    const bool relocated = std::any_of(phase_.outgoing_bases.begin(), phase_.outgoing_bases.end(),
                                       [](const auto& base) { return base.has_value(); });
    if (patched || relocated) {
      return invariant("standalone phase {} unexpectedly contains repeat relocation", p_);
    }
    return {};
  }

  // Partners come from the full q40 table: the problem's own topology may end before a partner.
  std::expected<void, ExchangeLoweringError> find_partners() {
    const auto& q40 = zelk_exchange::Topology::q40();
    partner_of_.assign(problem_.transfers.size(), std::nullopt);
    for (std::size_t i = 0; i < problem_.transfers.size(); ++i) {
      const auto& transfer = problem_.transfers[i];
      // Other widths keep `nullopt`, which equals no tile.
      if (transfer.width != ExchangeItemWidth::Paired64) continue;
      auto partner = q40.paired_logical(transfer.source);
      if (!partner) return exchange_error(std::move(partner).error());
      partner_of_[i] = *partner;
      // A set, because several transfers may have the same partner and the tile checks only ask
      // whether a tile is one.
      partner_tiles_.insert(*partner);
    }
    return {};
  }

  std::expected<void, ExchangeLoweringError> check_tile(std::uint16_t t) {
    // Decodes into the member so that its storage is reused from tile to tile; the returned value
    // is needed only to detect failure.
    auto decoded =
        zelk_exchange::diagnostic::diagnose_plan_program_into(phase_.programs[t], {}, decoded_);
    if (!decoded) return exchange_error(std::move(decoded).error());
    const std::uint32_t horizon = phase_.tile_horizons[t];
    // Ties the stored horizon to what the program really takes: a program that decodes to 40
    // cycles with a stored horizon of 41 is rejected.
    if (decoded_.cycles != horizon) {
      return invariant("phase {} tile {} decoded horizon {} differs from {}", p_, t,
                       decoded_.cycles, horizon);
    }
    const auto& activities = phase_.activities[t];
    // A tile that lends its transmit side to a paired send counts as active even if its activity
    // list is empty.
    const bool expected_active = !activities.empty() || partner_tiles_.contains(t);
    const bool active = phase_.active[t];
    // The stored flag, the expected state and a nonzero horizon must all agree. A tile with
    // activities and a set flag but horizon 0 passes the first comparison and fails the second.
    if (active != expected_active || active != (horizon != 0)) {
      return invariant("phase {} tile {} has inconsistent active state", p_, t);
    }
    // Each activity is checked before the overlap checks, which rely on it: `check_bus` needs
    // start <= bus_end, and `check_sram` uses the transfer index without a bounds check.
    for (const ExchangeActivity& a : activities) {
      if (auto r = check_activity(t, horizon, a); !r) return r;
    }
    if (auto r = check_bus(t, activities, ExchangeActivityKind::Send, "Send"); !r) return r;
    if (auto r = check_bus(t, activities, ExchangeActivityKind::Receive, "Receive"); !r) return r;
    if (auto r = check_sram(t, activities); !r) return r;
    return check_borrowed(t, activities);
  }

  std::expected<void, ExchangeLoweringError> check_activity(std::uint16_t t, std::uint32_t horizon,
                                                            const ExchangeActivity& a) {
    // Equal bounds are allowed. Start 10, bus end 14, end 20 passes with horizon 20 and fails with
    // horizon 19.
    if (!(a.start <= a.bus_end && a.bus_end <= a.end && a.end <= horizon)) {
      return invariant("phase {} tile {} transfer {} has invalid cycle interval", p_, t,
                       a.transfer);
    }
    // Guards the index into the transfers here and the counter increments below.
    if (a.transfer >= problem_.transfers.size()) {
      return invariant("phase {} tile {} references missing transfer {}", p_, t, a.transfer);
    }
    const ExchangeScheduleTransfer& x = problem_.transfers[a.transfer];
    if (a.words != x.words) {
      return invariant("phase {} tile {} transfer {} has wrong word count", p_, t, a.transfer);
    }
    // A transfer without source addresses breaks the precondition; it matches no activity.
    const bool from_first_source =
        !x.source_addresses.empty() && a.address == x.source_addresses.front();
    // A counter goes up only after the activity has matched its transfer, so `check_counts` sees
    // matched activities alone.
    switch (a.kind) {
      case ExchangeActivityKind::Send:
        // A send activity names just the first source address; the remaining source spans come
        // into play in `check_sram`.
        if (x.source != t || !from_first_source) {
          return invariant("phase {} transfer {} has a mismatched send activity", p_, a.transfer);
        }
        ++counts_.sends[a.transfer];
        return {};
      case ExchangeActivityKind::Receive: {
        const auto& destinations = x.destinations;
        // The first destination with this tile and address takes the activity. Two destinations
        // equal in both could therefore never each reach a count of one, and `check_counts` would
        // reject the transfer.
        for (std::size_t d = 0; d < destinations.size(); ++d) {
          if (destinations[d].tile == t && destinations[d].address == a.address) {
            ++counts_.receives[a.transfer][d];
            return {};
          }
        }
        return invariant("phase {} transfer {} has an unexpected receive activity on tile {}", p_,
                         a.transfer, t);
      }
      case ExchangeActivityKind::PartnerBusy:
        // Every Paired64 transfer's partner was looked up before the tiles.
        if (x.width != ExchangeItemWidth::Paired64 || partner_of_[a.transfer] != t ||
            !from_first_source) {
          return invariant("phase {} transfer {} has a mismatched partner-busy activity", p_,
                           a.transfer);
        }
        ++counts_.partner_busy[a.transfer];
        return {};
    }
    // Each enumerator returns above, so only a value outside the enumeration gets here.
    zelk_support::unreachable("ExchangeActivity has an unknown kind");
  }

  // Activities of one kind may not share the bus. With start <= bus_end for each, sorting by
  // (start, bus_end) makes comparing neighbours enough.
  std::expected<void, ExchangeLoweringError> check_bus(std::uint16_t t,
                                                       std::span<const ExchangeActivity> activities,
                                                       ExchangeActivityKind kind,
                                                       std::string_view name) {
    intervals_.clear();
    for (const auto& a : activities) {
      // The bus is occupied up to `bus_end`, not `end`, so activities may overlap in their
      // remaining cycles.
      if (a.kind == kind) intervals_.emplace_back(a.start, a.bus_end);
    }
    std::sort(intervals_.begin(), intervals_.end());
    for (std::size_t i = 1; i < intervals_.size(); ++i) {
      // The intervals are half-open: 0 to 4 followed by 4 to 8 passes, while 0 to 5 followed by 4
      // to 8 fails.
      if (intervals_[i].first < intervals_[i - 1].second) {
        return invariant("phase {} tile {} has overlapping {} bus intervals", p_, t, name);
      }
    }
    return {};
  }

  // A tile's SRAM element may not be read by a send while a receive writes it. The element lists
  // live in buffers reused across tiles, so the check allocates only while they grow.
  std::expected<void, ExchangeLoweringError> check_sram(
      std::uint16_t t, std::span<const ExchangeActivity> activities) {
    receives_.clear();
    written_.clear();
    for (const auto& r : activities) {
      if (r.kind != ExchangeActivityKind::Receive) continue;
      // The range is kept as indices because later appends may reallocate `written_`, which would
      // leave pointers or spans dangling.
      const std::size_t first = written_.size();
      append_span_elements(written_, r.address, r.words);
      receives_.push_back({&r, first, written_.size()});
    }
    if (receives_.empty()) return {};
    for (const auto& s : activities) {
      if (s.kind != ExchangeActivityKind::Send) continue;
      bool read_known = false;  // the send's elements, computed at its first overlap in time
      for (const auto& r : receives_) {
        // Compares whole activity intervals up to `end`, unlike the bus check. A send over cycles
        // 0 to 10 and a receive over 10 to 20 do not overlap, so they may use the same element.
        if (!(s.start < r.activity->end && r.activity->start < s.end)) continue;
        if (!read_known) {
          // Reads the transfer's full source list, as the activity itself holds only the first
          // address.
          source_elements(problem_.transfers[s.transfer], read_);
          read_known = true;
        }
        // Building the span here is valid because `written_` no longer grows once the receives
        // have been collected.
        const std::span<const ExchangeMemoryElement> written(written_.data() + r.first,
                                                             r.last - r.first);
        if (elements_intersect(read_, written)) {
          return invariant("phase {} tile {} overlaps send/receive access to one SRAM element", p_,
                           t);
        }
      }
    }
    return {};
  }

  // A tile lending its transmit side to its partner's paired send may not send on its own then.
  std::expected<void, ExchangeLoweringError> check_borrowed(
      std::uint16_t t, std::span<const ExchangeActivity> activities) const {
    for (const auto& p : activities) {
      if (p.kind != ExchangeActivityKind::PartnerBusy) continue;
      for (const auto& a : activities) {
        // Skips the loan itself through its transfer and ignores receives, which do not use the
        // transmit side. What remains is sends and loans of other transfers, so two overlapping
        // loans on one tile fail as well.
        if (a.transfer == p.transfer || a.kind == ExchangeActivityKind::Receive) continue;
        if (a.start < p.bus_end && p.start < a.bus_end) {
          return invariant("phase {} tile {} overlaps borrowed and local transmit intervals", p_,
                           t);
        }
      }
    }
    return {};
  }

  // Each count is checked over all transfers before the next one starts, so a missing send of
  // transfer 5 is reported ahead of a missing receive of transfer 0.
  std::expected<void, ExchangeLoweringError> check_counts() const {
    const auto& transfers = problem_.transfers;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      if (counts_.sends[i] != 1) {
        return invariant("phase {} transfer {} has {} send activities", p_, i, counts_.sends[i]);
      }
    }
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      // A paired transfer needs exactly one partner-busy activity, and for any other width a
      // single one is already too many.
      const std::size_t expected = transfers[i].width == ExchangeItemWidth::Paired64 ? 1 : 0;
      if (counts_.partner_busy[i] != expected) {
        return invariant("phase {} transfer {} has {} partner-busy activities, expected {}", p_, i,
                         counts_.partner_busy[i], expected);
      }
    }
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const auto& per_destination = counts_.receives[i];
      // A transfer without destinations passes, since there is no counter that could differ from
      // one.
      if (std::any_of(per_destination.begin(), per_destination.end(),
                      [](std::size_t n) { return n != 1; })) {
        return invariant("phase {} transfer {} does not have exactly one activity per destination",
                         p_, i);
      }
    }
    return {};
  }

  const std::uint16_t tiles_;
  const ExchangeScheduleProblem& problem_;                // the caller's
  const PhysicalExchangePhase& phase_;                    // the caller's
  const std::uint32_t p_;                                 // the problem's phase id, in every text
  std::vector<std::optional<std::uint16_t>> partner_of_;  // per transfer, Paired64 only
  std::set<std::uint16_t> partner_tiles_;
  Counts counts_;
  zelk_exchange::diagnostic::PlanProgramDiagnostic decoded_;        // reused by check_tile
  std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals_;  // reused by check_bus
  // Reused by check_sram: the tile's receives with their element ranges in `written_`, and the
  // elements read by the send at hand.
  struct WrittenSpan {
    // Points into the phase's own activity list, which stays in place during validation.
    const ExchangeActivity* activity;
    std::size_t first;
    std::size_t last;
  };
  std::vector<WrittenSpan> receives_;
  Elements written_;
  Elements read_;
};

}  // namespace

// Returns an empty `expected` when every check passes. The validator is a temporary of this one
// expression, so its references to the arguments never outlive the call.
std::expected<void, ExchangeLoweringError> validate_exchange_schedule(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
    const PhysicalExchangePhase& phase) {
  return PhaseValidator(tile_count, problem, phase).run();
}

}  // namespace zelk_codegen::exchange
