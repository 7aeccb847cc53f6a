// UTF-8 checking with the position and length of the first bad sequence.
#include "utf8.h"

#include <cstdint>
#include <cstring>

#include "zelk_support/utf8.h"

namespace zelk_package {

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
    const zelk_support::Utf8Lead lead = zelk_support::utf8_leads[s[i]];
    if (lead.length == 1) {
      ++i;
      continue;
    }
    const auto invalid = [&](std::uint8_t length) { return Utf8Error{i, length}; };
    const auto incomplete = [&] { return Utf8Error{i, std::nullopt}; };
    if (lead.length == 0) return invalid(1);
    if (i + 1 >= n) return incomplete();
    if (s[i + 1] < lead.second_low || s[i + 1] > lead.second_high) return invalid(1);
    for (std::size_t k = 2; k < lead.length; ++k) {
      if (i + k >= n) return incomplete();
      if (!zelk_support::is_utf8_continuation(s[i + k])) {
        return invalid(static_cast<std::uint8_t>(k));
      }
    }
    i += lead.length;
  }
  return std::nullopt;
}

}  // namespace zelk_package
