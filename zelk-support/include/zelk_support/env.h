// Process environment and the number syntax shared by the settings of the tool and its libraries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk_support {

/// The raw bytes of environment variable `name`, or nothing when it is unset.
std::optional<std::string> env_bytes(const char* name);

/// The value of environment variable `name` as text: nothing when it is unset or not UTF-8.
std::optional<std::string> env_text(const char* name);

/// Parses an unsigned decimal number with an optional leading "+", as the settings accept it;
/// nothing for anything else (empty, signs, blanks, overflow).
std::optional<unsigned long long> parse_unsigned(std::string_view text);

}  // namespace zelk_support
