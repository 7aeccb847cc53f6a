// What a tile does during one exchange activity of a transfer.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zelk_codegen::exchange {

/// Renders as "Send", "Receive" or "PartnerBusy"; the values are the kinds' positions.
enum class ExchangeActivityKind : std::uint8_t { Send = 0, Receive = 1, PartnerBusy = 2 };
constexpr std::array<std::string_view, 3> debug_names(ExchangeActivityKind) {
  return {"Send", "Receive", "PartnerBusy"};
}

}  // namespace zelk_codegen::exchange
