// Names for the kinds of ReceiveEvent, shared by the receive window, the builder and the validator.
#pragma once

#include <cstdint>

namespace zelk_exchange::receive_kind {

inline constexpr std::uint8_t source = 0;
inline constexpr std::uint8_t teardown = 1;
inline constexpr std::uint8_t paired_source = 2;
inline constexpr std::uint8_t paired_teardown = 3;
inline constexpr std::uint8_t paired_pointer = 4;
inline constexpr std::uint8_t pointer = 5;
inline constexpr std::uint8_t format_marker = 6;

/// Kinds below this one are XPIC controls, the others PIC controls.
inline constexpr std::uint8_t first_pic = paired_pointer;

/// The one same-cycle pair that encoders accept: a receive pointer with an ordinary source or
/// teardown.
constexpr bool is_compatible_pair(std::uint8_t a, std::uint8_t b) {
  return (a == pointer && (b == source || b == teardown)) ||
         (b == pointer && (a == source || a == teardown));
}

}  // namespace zelk_exchange::receive_kind
