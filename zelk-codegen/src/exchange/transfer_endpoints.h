// A transfer's endpoints as the schedulers' models see them: the endpoint resources of its tiles
// and the key of the tiles it occupies.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include "zelk_codegen/exchange/pending_transfer.h"

namespace zelk_codegen::exchange {

/// The endpoint resource of a tile's send side: 2 x tile.
constexpr std::uint32_t send_resource(std::uint16_t tile) { return 2 * std::uint32_t{tile}; }
/// The endpoint resource of a tile's receive side: 2 x tile + 1.
constexpr std::uint32_t receive_resource(std::uint16_t tile) { return send_resource(tile) + 1; }

/// Calls `visit` with each endpoint resource of `transfer`, in this order: the send side of its
/// source, the send side of its partner when it has one, the receive side of each destination
/// tile in destination order (a tile listed twice is visited twice).
template <class Visit>
void for_each_endpoint_resource(const PendingTransfer& transfer, Visit&& visit) {
  visit(send_resource(transfer.source));
  if (transfer.partner) visit(send_resource(*transfer.partner));
  for (const auto& destination : transfer.destinations) visit(receive_resource(destination.tile));
}

/// The tiles a transfer occupies. Keys compare field by field: source ascending; no partner
/// before any partner, partners ascending; destination lists lexicographically, element by
/// element, a proper prefix first.
struct EndpointKey {
  std::uint16_t source = 0;
  std::optional<std::uint16_t> partner;
  std::vector<std::uint16_t> destinations;

  friend auto operator<=>(const EndpointKey&, const EndpointKey&) = default;
};

/// Whether an endpoint key keeps the destination tiles as the transfer lists them, or sorts them
/// so that every order of the same tiles gives one key.
enum class DestinationOrder : std::uint8_t { Listed, Sorted };

/// The endpoint key of `transfer`. Allocates its destination list.
inline EndpointKey endpoint_key(const PendingTransfer& transfer, DestinationOrder order) {
  EndpointKey key{transfer.source, transfer.partner, {}};
  key.destinations.reserve(transfer.destinations.size());
  for (const auto& destination : transfer.destinations)
    key.destinations.push_back(destination.tile);
  if (order == DestinationOrder::Sorted) std::ranges::sort(key.destinations);
  return key;
}

}  // namespace zelk_codegen::exchange
