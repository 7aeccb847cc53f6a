// Environment reading.
#include "zelk_support/env.h"

#include <cstdlib>
#include <limits>

#include "zelk_support/utf8.h"

namespace zelk_support {

std::optional<std::string> env_bytes(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // The copy is needed because a later setenv may change or free the text getenv points to.
  return std::string(value);
}

// A value that is not valid UTF-8 is treated like an unset one.
std::optional<std::string> env_text(const char* name) {
  auto value = env_bytes(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<unsigned long long> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned long long>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. At
    // 1844674407370955161 a next digit 5 has the limit 1844674407370955161 and passes; a digit 6
    // lowers it to 1844674407370955160 and fails.
    if (value > (std::numeric_limits<unsigned long long>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace zelk_support
