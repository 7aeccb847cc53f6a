// Per-element busy intervals of one tile's SRAM: when its elements are read, or written, by the
// exchange.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "zelk_codegen/exchange/exchange_memory_element.h"

namespace zelk_codegen::exchange::hazards {

/// One busy interval [start, end) of one element, in cycles.
struct Interval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  /// The largest `end` of this interval and every interval before it in the element's list.
  std::uint32_t max_end = 0;

  friend bool operator==(const Interval&, const Interval&) = default;
};

/// The recorded busy intervals per element. Intervals are only ever added.
class MemoryHistory {
 public:
  /// Adds [start, end) to every element of `elements`. Per element one map search and one binary
  /// search, plus the shift of the later intervals and the update of their running maxima.
  void record(std::span<const ExchangeMemoryElement> elements, std::uint32_t start,
              std::uint32_t end);

  /// The latest end among the recorded intervals of `elements` that overlap [start, end) (start
  /// before the window ends and end after it starts; touching is not overlapping), or none.
  /// Per element one map search and one binary search; never scans intervals.
  std::optional<std::uint32_t> conflict_end(std::span<const ExchangeMemoryElement> elements,
                                            std::uint32_t start, std::uint32_t end) const;

  /// The intervals of `element` by start ascending (equal starts in recording order), or null
  /// when none was recorded.
  const std::vector<Interval>* intervals(ExchangeMemoryElement element) const;

  bool empty() const { return elements_.empty(); }

 private:
  // Invariant: every list is non-empty, sorted by start (equal starts in recording order), and
  // each `max_end` is the running maximum of `end` along its list.
  std::map<ExchangeMemoryElement, std::vector<Interval>> elements_;
};

}  // namespace zelk_codegen::exchange::hazards
