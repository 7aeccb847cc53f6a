// Matching-wave ordering of point-to-point transfers, one Hopcroft-Karp style matching per wave.
#include "zelk_codegen/exchange/order/matching_wave_order.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "exchange/order/ready_matching.h"
#include "zelk_support/check.h"

namespace zelk_codegen::exchange::order {
namespace {

// Orders single-destination transfers as a series of waves in which each tile sends at most once
// and receives at most once. Every wave matches senders to receivers among the transfers whose
// predecessors are all ordered, alternating a breadth-first layering with augmenting searches
// until no more pairs are gained. The matching state is rebuilt per wave, while the ready sets
// persist, losing the emitted transfers and gaining released successors. Baseline positions decide
// which candidates and senders are tried first.
std::uint16_t receiver_of(const PendingTransfer& transfer) {
  return transfer.destinations.front().tile;
}

}  // namespace

// A free receiver is taken at once; a held one only if its holder can move to another receiver. If
// A wants r1, held by B, and B can also reach free r2, B moves to r2 and A takes r1. Matches are
// written only on success, so a failed search changes nothing but layers.
bool augment_ready_matching(std::uint16_t sender, std::span<const PendingTransfer> transfers,
                            ReadyMatching& matching) {
  const std::uint64_t layer = matching.layers[sender];
  for (const std::size_t t : matching.candidates[sender]) {
    const std::uint16_t receiver = receiver_of(transfers[t]);
    const auto other = matching.receiver_match[receiver];
    // Without the unreached test, layer + 1 would wrap to 0 and accept a holder in layer 0.
    if (!other || (layer != ReadyMatching::unreached && matching.layers[*other] == layer + 1 &&
                   augment_ready_matching(*other, transfers, matching))) {
      matching.sender_match[sender] = t;
      matching.receiver_match[receiver] = sender;
      return true;
    }
  }
  // Later searches of the same pass skip this dead end; the next layering resets it.
  matching.layers[sender] = ReadyMatching::unreached;
  return false;
}

std::optional<std::vector<std::size_t>> point_to_point_matching_wave_order(
    const SchedulingProblem& problem, const MaterializedSchedule& baseline) {
  const auto transfers = problem.transfers;
  const std::size_t n = transfers.size();
  const std::size_t tiles = problem.tile_count;
  // Transfers absent from the baseline keep the maximum and so sort last.
  std::vector<std::uint64_t> position(n, std::numeric_limits<std::uint64_t>::max());
  for (std::size_t p = 0; p < baseline.order.size(); ++p) {
    zelk_support::check(baseline.order[p] < n, "the baseline orders transfers of the problem");
    position[baseline.order[p]] = p;
  }
  std::vector<std::size_t> unordered(n);

  // Per sender tile, per receiver tile, the ready transfers by (baseline position, index).
  using ReadySet = std::set<std::pair<std::uint64_t, std::size_t>>;
  std::vector<std::map<std::uint16_t, ReadySet>> ready(tiles);
  const auto make_ready = [&](std::size_t t) {
    ready[transfers[t].source][receiver_of(transfers[t])].insert({position[t], t});
  };
  for (std::size_t t = 0; t < n; ++t) {
    const auto& transfer = transfers[t];
    zelk_support::check(transfer.destinations.size() == 1,
                        "a matching-wave transfer has one destination");
    if (transfer.words == 0 ||
        (transfer.width == ExchangeItemWidth::Paired64 && transfer.words % 2 != 0)) {
      return std::nullopt;
    }
    // Counts predecessors not yet ordered, so the successor lists must mirror the predecessor
    // lists edge for edge.
    unordered[t] = problem.predecessors[t].size();
    if (unordered[t] == 0) make_ready(t);
  }

  std::vector<std::size_t> order;
  order.reserve(n);
  ReadyMatching matching;
  while (order.size() < n) {
    matching.candidates.assign(tiles, {});
    matching.sender_match.assign(tiles, std::nullopt);
    matching.receiver_match.assign(tiles, std::nullopt);
    matching.layers.assign(tiles, ReadyMatching::unreached);
    std::vector<std::uint16_t> senders;
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      auto& list = matching.candidates[tile];
      for (const auto& [receiver, set] : ready[tile]) {
        // One transfer per receiver is enough, since others to the same tile would give the same
        // pairing.
        if (!set.empty()) list.push_back(set.begin()->second);
      }
      std::ranges::sort(list, {}, [&](std::size_t t) { return position[t]; });
      if (!list.empty()) senders.push_back(static_cast<std::uint16_t>(tile));
    }
    std::ranges::sort(senders, {}, [&](std::uint16_t tile) {
      return position[matching.candidates[tile].front()];
    });

    for (;;) {
      std::deque<std::uint16_t> queue;
      // Unmatched senders are the roots; a matched one gets a layer only through the receiver it
      // holds.
      for (const std::uint16_t u : senders) {
        if (matching.sender_match[u]) {
          matching.layers[u] = ReadyMatching::unreached;
        } else {
          matching.layers[u] = 0;
          queue.push_back(u);
        }
      }
      bool found = false;
      while (!queue.empty()) {
        const std::uint16_t u = queue.front();
        queue.pop_front();
        for (const std::size_t t : matching.candidates[u]) {
          const auto w = matching.receiver_match[receiver_of(transfers[t])];
          if (!w) {
            found = true;
          } else if (matching.layers[*w] == ReadyMatching::unreached) {
            matching.layers[*w] = matching.layers[u] + 1;
            queue.push_back(*w);
          }
        }
      }
      // With no free receiver reachable, the matching is already maximum.
      if (!found || senders.empty()) break;
      bool augmented = false;
      for (const std::uint16_t u : senders) {
        if (!matching.sender_match[u] && augment_ready_matching(u, transfers, matching)) {
          augmented = true;
        }
      }
      if (!augmented) break;
    }

    std::vector<std::size_t> wave;
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      if (matching.sender_match[tile]) wave.push_back(*matching.sender_match[tile]);
    }
    // Nothing is ready although transfers remain, as in a dependency cycle; continuing would loop
    // forever.
    if (wave.empty()) return std::nullopt;
    std::ranges::sort(wave, {}, [&](std::size_t t) { return position[t]; });
    for (const std::size_t t : wave) {
      auto& by_receiver = ready[transfers[t].source];
      const auto entry = by_receiver.find(receiver_of(transfers[t]));
      zelk_support::check(entry != by_receiver.end() && entry->second.erase({position[t], t}) == 1,
                          "a wave transfer is ready");
      if (entry->second.empty()) by_receiver.erase(entry);
      order.push_back(t);
      for (const std::size_t s : problem.successors[t]) {
        // A released successor waits for the next wave, because this one is already fixed.
        if (--unordered[s] == 0) make_ready(s);
      }
    }
  }
  return order;
}

}  // namespace zelk_codegen::exchange::order
