// UTF-8 checking with the position and length of the first bad sequence.
#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace zelk_package {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Texts are mostly ASCII: skip eight such bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t chunk;
      std::memcpy(&chunk, s + i, sizeof chunk);
      if (chunk & 0x8080808080808080u) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const auto invalid = [&](std::uint8_t length) { return Utf8Error{i, length}; };
    const auto incomplete = [&] { return Utf8Error{i, std::nullopt}; };
    // The second byte's range excludes overlong forms (E0, F0), surrogates (ED) and values past
    // U+10FFFF (F4); later bytes only need to be continuations.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    std::size_t width;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return invalid(1);
    }
    if (i + 1 >= n) return incomplete();
    if (s[i + 1] < low || s[i + 1] > high) return invalid(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete();
      if (!is_continuation(s[i + k])) return invalid(static_cast<std::uint8_t>(k));
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace zelk_package
