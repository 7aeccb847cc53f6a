// UTF-8 checking that says where and how a text goes wrong.
#pragma once

#include <optional>
#include <string_view>

#include "zelk_package/package_error.h"

namespace zelk_package {

/// The first UTF-8 error of `bytes`, or nothing when all of it is well-formed (no overlong forms,
/// surrogates or values above U+10FFFF). An invalid sequence is as long as its longest prefix
/// that could still start a valid character, so its length is 1 to 3. O(n).
std::optional<Utf8Error> find_utf8_error(std::string_view bytes);

}  // namespace zelk_package
