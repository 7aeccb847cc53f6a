// Application::validate and validate_host_batch_ends: every check in its fixed order, since the
// order decides which message a package with several faults gets.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelk_package/application.h"

namespace zelk_package {

namespace {

// Checks a converted Application against rules that span several records and returns the first
// fault as an Invalid error. validate() works outward from the tiles: it collects their ids in
// tile_set, which the profile plans, debug regions and bindings are then checked against, and
// later builds page_sizes for the startup word and the host slices. Lookup tables must therefore
// be filled before the checks that use them. Ranges are half-open, and their ends are computed
// with checked_add before any comparison, so a wrapped sum cannot pass as a small address.
std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected(PackageError::invalid(std::move(message)));
}

// Sums that must not wrap: nothing, when a + b passes the type's largest value.
template <class T>
std::optional<T> checked_add(T a, T b) {
  // Subtracting first keeps the test itself from wrapping, which holds for the unsigned types used
  // here. In 32 bits, 0xfffffff0 + 0x0f gives 0xffffffff, while 0xfffffff0 + 0x10 gives nothing.
  if (a > std::numeric_limits<T>::max() - b) return std::nullopt;
  return static_cast<T>(a + b);
}

// Bounds are checked segment by segment in stored order, and overlaps only after all of them
// passed, so a bounds fault is reported ahead of an overlap. The stored order of the segments is
// left alone: only the local ranges are sorted.
std::expected<void, PackageError> validate_tile(const TileImage& tile) {
  struct Range {
    std::uint32_t start;
    std::uint32_t end;
    auto operator<=>(const Range&) const = default;  // by start, then by end
  };
  std::vector<Range> ranges;
  ranges.reserve(tile.segments.size());
  for (const Segment& segment : tile.segments) {
    auto end = checked_add(segment.tile_address, segment.memory_size);
    if (!end) return invalid("segment address overflow");
    // An end equal to tile_memory_end is allowed because it is exclusive. Data may be shorter than
    // the memory it is placed in, but not longer.
    if (segment.tile_address < tile_memory_base || *end > tile_memory_end ||
        segment.data.size() > segment.memory_size) {
      return invalid(fmt::format(
          "invalid segment on tile {}: address=0x{:x} end=0x{:x} memory_size={} data_size={}",
          tile.physical_tile, segment.tile_address, *end, segment.memory_size,
          segment.data.size()));
    }
    // An empty segment has passed the bounds check but occupies no bytes. Kept in the list, one
    // lying inside another segment would count as an overlap.
    if (segment.memory_size != 0) ranges.push_back({segment.tile_address, *end});
  }
  std::sort(ranges.begin(), ranges.end());
  // After sorting, comparing neighbours is enough: if no range starts before its predecessor ends,
  // none can reach past the next one. 0x100..0x200 followed by 0x200..0x300 only touch and pass; a
  // second start of 0x1ff fails.
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const Range& a = ranges[i - 1];
    const Range& b = ranges[i];
    if (b.start < a.end) {
      return invalid(
          fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
                      tile.physical_tile, a.start, a.end, b.start, b.end));
    }
  }
  return {};
}

// Adds the binding's name to the caller's set, which holds views, so the bindings must outlive it.
std::expected<void, PackageError> validate_binding(
    const Binding& binding, std::unordered_set<std::string_view>& names,
    const std::unordered_set<std::uint32_t>& tile_set) {
  if (binding.name.empty() || !names.insert(binding.name).second) {
    return invalid(fmt::format("empty or duplicate binding {}", binding.name));
  }
  for (const RegionSlice& slice : binding.slices) {
    // Must come before the cast below, which would cut a size of 0x100000010 down to 0x10 and let
    // it pass.
    if (slice.size > std::numeric_limits<std::uint32_t>::max()) {
      return invalid(fmt::format("binding {} slice is too large", binding.name));
    }
    auto end = checked_add(slice.tile_address, static_cast<std::uint32_t>(slice.size));
    if (!end) return invalid("binding address overflow");
    if (!tile_set.contains(slice.physical_tile) || *end > tile_memory_end ||
        slice.tile_address < tile_memory_base) {
      return invalid(fmt::format("binding {} references invalid tile memory", binding.name));
    }
  }
  return {};
}

std::expected<void, PackageError> validate_host_slices(
    const HostCall& call, const std::vector<HostSlice>& slices,
    const std::unordered_map<std::uint32_t, std::uint64_t>& page_sizes) {
  for (const HostSlice& slice : slices) {
    auto page = page_sizes.find(slice.page);
    if (page == page_sizes.end()) {
      return invalid(fmt::format("host call {} references missing page", call.name));
    }
    // The end may equal the page size: on an 8-byte page, offset 4 with size 4 passes and size 5
    // does not.
    auto end = checked_add(slice.page_offset, slice.size);
    if (!end || *end > page->second) {
      return invalid(fmt::format("host call {} exceeds page bounds", call.name));
    }
  }
  return {};
}

}  // namespace

std::expected<void, PackageError> Application::validate() const {
  if (tiles.empty()) return invalid("application has no tiles");

  std::unordered_set<std::uint32_t> config_addresses;
  for (const DeviceConfigWrite& write : device_config_writes) {
    if (write.config_address % 4 != 0 || !config_addresses.insert(write.config_address).second) {
      return invalid("unaligned or duplicate device configuration write");
    }
  }

  // Each tile is checked completely before the next, so a segment fault of an earlier tile wins
  // over a later duplicate id.
  std::unordered_set<std::uint32_t> tile_set;
  for (const TileImage& tile : tiles) {
    if (!tile_set.insert(tile.physical_tile).second) {
      return invalid(fmt::format("duplicate physical tile {}", tile.physical_tile));
    }
    auto valid = validate_tile(tile);
    if (!valid) return valid;
  }

  std::unordered_set<std::uint32_t> planned_tiles;
  for (const TileProfilePlan& plan : profile_tiles) {
    bool ok =
        tile_set.contains(plan.physical_tile) && planned_tiles.insert(plan.physical_tile).second;
    // Step indices must equal their positions, 0, 1, 2 and so on, without gaps or reordering. The
    // loop stops at the first mismatch and is skipped when the tile was already refused.
    for (std::size_t k = 0; ok && k < plan.steps.size(); ++k) ok = plan.steps[k].index == k;
    if (!ok) return invalid("invalid tile profile plan");
  }

  for (const DebugSymbol& symbol : debug_symbols) {
    if (symbol.name.empty()) return invalid("invalid package debug map");
  }
  for (const DebugRegion& region : debug_regions) {
    // A region marked no_tile belongs to no particular tile and skips the lookup; its address
    // range is still kept from wrapping, but is not compared with tile memory.
    if (region.name.empty() || region.size == 0 || !checked_add(region.tile_address, region.size) ||
        (region.physical_tile != no_tile && !tile_set.contains(region.physical_tile))) {
      return invalid("invalid package debug map");
    }
  }

  // One set serves all three lists, so an input and a weight cannot share a name either.
  std::unordered_set<std::string_view> binding_names;
  for (const auto* list : {&inputs, &outputs, &weights}) {
    for (const Binding& binding : *list) {
      auto valid = validate_binding(binding, binding_names, tile_set);
      if (!valid) return valid;
    }
  }

  std::unordered_map<std::uint32_t, std::uint64_t> page_sizes;
  // emplace ignores an id it already holds, so a repeated id leaves the map smaller than the list:
  // ids 1, 2, 2 give two entries for three pages.
  for (const HostPage& page : host_exchange.pages) page_sizes.emplace(page.id, page.size);
  if (page_sizes.size() < host_exchange.pages.size()) return invalid("invalid host page table");
  for (std::uint32_t id : host_exchange.page_ids) {
    if (!page_sizes.contains(id)) return invalid("invalid host page table");
  }

  // The startup word matters only to a host that makes calls.
  if (host_exchange.host_calls.empty()) return {};
  auto startup = page_sizes.find(host_exchange.startup_page);
  auto startup_end = checked_add(host_exchange.startup_offset, std::uint64_t{4});
  // The order of the tests matters: the page and the sum must both exist before they are
  // dereferenced.
  if (startup == page_sizes.end() || !startup_end || *startup_end > startup->second) {
    return invalid("invalid host startup protocol");
  }

  for (const HostCall& call : host_exchange.host_calls) {
    if (call.invocations == 0) {
      return invalid(fmt::format("host call {} has no invocations", call.name));
    }
    // Batch boundaries are checked before the slices they divide, inputs before outputs, so that
    // is also the order in which faults of one call surface.
    auto valid =
        validate_host_batch_ends(call, "input", call.input_batch_ends, call.input_slices.size());
    if (!valid) return valid;
    valid =
        validate_host_batch_ends(call, "output", call.output_batch_ends, call.output_slices.size());
    if (!valid) return valid;
    valid = validate_host_slices(call, call.input_slices, page_sizes);
    if (!valid) return valid;
    valid = validate_host_slices(call, call.output_slices, page_sizes);
    if (!valid) return valid;
  }
  return {};
}

// Each entry is the exclusive end of a batch, which starts where the previous one ended. For 5
// slices, {2, 5} means slices 0-1 and 2-4. {2, 2} fails in the loop as an empty batch, and {2, 4}
// passes the loop but leaves slice 4 uncovered.
std::expected<void, PackageError> validate_host_batch_ends(const HostCall& call,
                                                           std::string_view kind,
                                                           std::span<const std::uint32_t> ends,
                                                           std::size_t slice_count) {
  std::size_t previous = 0;
  for (std::uint32_t end : ends) {
    if (end <= previous || end > slice_count) {
      return invalid(
          fmt::format("host call {} has invalid {} batch boundary {}", call.name, kind, end));
    }
    previous = end;
  }
  // With no boundaries previous is still 0, so an empty list is accepted only when there are no
  // slices.
  if (previous != slice_count) {
    return invalid(fmt::format("host call {} {} batches cover {} of {} slices", call.name, kind,
                               previous, slice_count));
  }
  return {};
}

}  // namespace zelk_package
