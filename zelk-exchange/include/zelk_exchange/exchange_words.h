// Exchange instruction words: the nine-word row, the word kinds and the word-level operations.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zelk_exchange/exchange_error.h"

namespace zelk_exchange {

/// The fixed-size template of one transfer endpoint: row entry first, the end word at a position
/// from 1 to 8, zero words after it.
using Row = std::array<std::uint32_t, 9>;

inline constexpr std::uint32_t end_word = 0x43A00000;
inline constexpr std::uint32_t row_entry_word = 0x41800003;

/// Sets the send-control bits (2..0) of every initial send, continuation send and addressed
/// SENDPICP first word of `row` to `control`. Errors: Schedule "send control" when control is
/// outside 1..=7, Schedule "sender payload" when no word takes it; the row is then unchanged.
[[nodiscard]] std::expected<void, ExchangeError> set_sender_control(Row& row, std::uint8_t control);

/// Writes the source byte address into the row's first initial send (in items of 4 bytes, or of 8
/// for a paired send). Errors: Address with `address` when there is no initial send, the address
/// is misaligned for the unit or does not fit 18 bits; the row is then unchanged.
[[nodiscard]] std::expected<void, ExchangeError> patch_sender_address(Row& row,
                                                                      std::uint32_t address);

/// The address-free form of `words` (same length): send addresses and PIC receive pointers
/// cleared, everything else as it is. Used to recognise rows that differ only in addresses.
std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> words);

}  // namespace zelk_exchange
