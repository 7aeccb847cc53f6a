// Well-formed UTF-8: the lead-byte table that every UTF-8 check of the project reads, and the check
// of a whole text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelk_support {

/// What a byte allows as the first of a UTF-8 sequence. Only well-formed UTF-8 counts: the range
/// of the second byte rules out overlong forms (after E0 and F0), surrogates (after ED) and
/// values above U+10FFFF (after F4); every later byte is a continuation byte.
struct Utf8Lead {
  std::uint8_t length = 0;         ///< bytes of the sequence, 1 to 4; 0 when it starts none
  std::uint8_t second_low = 0x80;  ///< the range of the second byte when length >= 2
  std::uint8_t second_high = 0xBF;
};

/// The lead of every byte value.
inline constexpr std::array<Utf8Lead, 256> utf8_leads = [] {
  std::array<Utf8Lead, 256> leads{};
  for (std::size_t b = 0x00; b <= 0x7F; ++b) leads[b].length = 1;
  for (std::size_t b = 0xC2; b <= 0xDF; ++b) leads[b].length = 2;
  for (std::size_t b = 0xE0; b <= 0xEF; ++b) leads[b].length = 3;
  for (std::size_t b = 0xF0; b <= 0xF4; ++b) leads[b].length = 4;
  leads[0xE0].second_low = 0xA0;
  leads[0xED].second_high = 0x9F;
  leads[0xF0].second_low = 0x90;
  leads[0xF4].second_high = 0x8F;
  return leads;
}();

/// Whether `b` may stand in a sequence after its lead (and after the second byte's own range).
constexpr bool is_utf8_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

/// Whether `bytes` is well-formed UTF-8. O(n).
bool is_valid_utf8(std::string_view bytes);

}  // namespace zelk_support
