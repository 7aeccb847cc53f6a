// SRAM element lists of address spans.
#include "zelk_codegen/exchange/exchange_memory_element.h"

#include <algorithm>

namespace zelk_codegen::exchange {
namespace {

constexpr std::uint64_t address_limit = 0xFFFFFFFF;

// The first address after `element`, saturating at the top of the address space.
std::uint32_t element_end(ExchangeMemoryElement element) {
  const std::uint64_t base = element.upper ? 0x80000 : 0;
  const std::uint64_t size = element.upper ? 0x8000 : 0x4000;
  return static_cast<std::uint32_t>(
      std::min(base + (std::uint64_t{element.index} + 1) * size, address_limit));
}

}  // namespace

void append_span_elements(std::vector<ExchangeMemoryElement>& out, std::uint32_t address,
                          std::uint32_t words) {
  const std::uint64_t bytes = words >= 0x40000000 ? address_limit : std::uint64_t{words} * 4;
  const auto end = static_cast<std::uint32_t>(std::min(address + bytes, address_limit));
  std::uint32_t cursor = address;
  while (cursor < end) {
    const auto element = memory_element_of(cursor);
    out.push_back(element);
    cursor = element_end(element);
  }
}

std::vector<ExchangeMemoryElement> span_elements(std::uint32_t address, std::uint32_t words) {
  std::vector<ExchangeMemoryElement> elements;
  append_span_elements(elements, address, words);
  return elements;
}

bool elements_intersect(std::span<const ExchangeMemoryElement> a,
                        std::span<const ExchangeMemoryElement> b) {
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i == *j) return true;
    if (*i < *j) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

bool spans_share_effective_memory_element(std::uint32_t a1, std::uint32_t w1, std::uint32_t a2,
                                          std::uint32_t w2) {
  // Both lists are ascending and short (a span of at most 4148 words touches three elements), so
  // one merge-style pass finds a common element.
  return elements_intersect(span_elements(a1, w1), span_elements(a2, w2));
}

}  // namespace zelk_codegen::exchange
