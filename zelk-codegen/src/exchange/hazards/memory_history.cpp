// Busy-interval lists with running maxima.
#include "zelk_codegen/exchange/hazards/memory_history.h"

#include <algorithm>

namespace zelk_codegen::exchange::hazards {

void MemoryHistory::record(std::span<const ExchangeMemoryElement> elements, std::uint32_t start,
                           std::uint32_t end) {
  for (const auto element : elements) {
    auto& list = elements_[element];
    // After every interval with an equal start, so equal starts keep their recording order.
    const auto at = std::ranges::upper_bound(list, start, {}, &Interval::start);
    const std::uint32_t before = at == list.begin() ? 0 : std::prev(at)->max_end;
    auto inserted = list.insert(at, Interval{start, end, std::max(before, end)});
    // A later running maximum changes only while it is below the new end; once one reaches it,
    // all after it already do.
    for (auto later = std::next(inserted); later != list.end() && later->max_end < end; ++later) {
      later->max_end = end;
    }
  }
}

std::optional<std::uint32_t> MemoryHistory::conflict_end(
    std::span<const ExchangeMemoryElement> elements, std::uint32_t start, std::uint32_t end) const {
  std::optional<std::uint32_t> latest;
  for (const auto element : elements) {
    const auto found = elements_.find(element);
    if (found == elements_.end()) continue;
    const auto& list = found->second;
    // The last interval starting before the window ends; its running maximum is the latest end
    // of every interval that starts before the window ends.
    const auto after = std::ranges::lower_bound(list, end, {}, &Interval::start);
    if (after == list.begin()) continue;
    const std::uint32_t max_end = std::prev(after)->max_end;
    if (max_end > start && (!latest || max_end > *latest)) latest = max_end;
  }
  return latest;
}

const std::vector<Interval>* MemoryHistory::intervals(ExchangeMemoryElement element) const {
  const auto found = elements_.find(element);
  return found == elements_.end() ? nullptr : &found->second;
}

}  // namespace zelk_codegen::exchange::hazards
