// The SRAM elements of tile memory: the unit in which reads and writes of one tile may not overlap
// in time.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <vector>

namespace zelk_codegen::exchange {

/// The SRAM element a tile byte address falls in: 16 KiB elements below 0x80000 (`upper` false,
/// indices 0 to 31), 32 KiB elements from 0x80000 up. Ordered by `upper`, then `index`.
struct ExchangeMemoryElement {
  bool upper = false;
  std::uint32_t index = 0;

  friend auto operator<=>(const ExchangeMemoryElement&, const ExchangeMemoryElement&) = default;
};

/// The element holding byte `address`. O(1).
constexpr ExchangeMemoryElement memory_element_of(std::uint32_t address) {
  constexpr std::uint32_t upper_base = 0x80000;
  if (address < upper_base) return {false, address / 0x4000};
  return {true, (address - upper_base) / 0x8000};
}

/// Appends the elements of the span [address, address + 4 x words) to `out`, ascending, each once.
/// The end saturates at 0xFFFFFFFF; an empty span appends nothing. O(elements).
void append_span_elements(std::vector<ExchangeMemoryElement>& out, std::uint32_t address,
                          std::uint32_t words);

/// The elements of the span [address, address + 4 x words), as `append_span_elements`.
std::vector<ExchangeMemoryElement> span_elements(std::uint32_t address, std::uint32_t words);

/// Whether two ascending lists of elements have one in common. O(a + b), no allocation.
bool elements_intersect(std::span<const ExchangeMemoryElement> a,
                        std::span<const ExchangeMemoryElement> b);

/// Whether the spans [a1, a1 + 4 x w1) and [a2, a2 + 4 x w2) touch a common element (so a read of
/// one and a write of the other may not overlap in time). False when either span is empty.
bool spans_share_effective_memory_element(std::uint32_t a1, std::uint32_t w1, std::uint32_t a2,
                                          std::uint32_t w2);

}  // namespace zelk_codegen::exchange
