// Display and debug texts of ExchangeError.
#include "zelk_exchange/exchange_error.h"

#include <fmt/format.h>

#include "zelk_support/check.h"
#include "zelk_support/debug.h"

namespace zelk_exchange {

// Both texts depend on kind_ alone, and each case reads just the payload its kind carries: value_,
// maximum_, text_ or nothing. message() writes a sentence for people, while debug() writes the
// kind's name with its raw fields.
std::string ExchangeError::message() const {
  switch (kind_) {  // no default: -Wswitch then finds every switch a new kind must join
    case Kind::ValidationBudgetExceeded:
      return "exchange incremental-encoding work budget exhausted";
    case Kind::Tile:
      return fmt::format("logical tile {} is out of range", value_);
    case Kind::DuplicateTile:
      return "exchange endpoints must be distinct";
    case Kind::Count:
      // The printed range includes both ends, so a count of 0 is reported as outside it, as is
      // max_transfer_items + 1.
      return fmt::format("exchange count {} is outside 1..={}", value_, max_transfer_items);
    case Kind::ReceiverSet:
      return "invalid multicast receiver set";
    case Kind::Schedule:
      return fmt::format("exchange schedule is not encodable: {}", text_);
    case Kind::PlanOffsetRange:
      return fmt::format(
          "exchange event offset {} cycles from the phase-entry sync exceeds the encodable "
          "maximum of {} cycles",
          value_, maximum_);
    case Kind::Address:
      return fmt::format("tile address 0x{:x} is not encodable", value_);
    case Kind::HostPacket:
      return "host exchange address or length is not encodable";
  }
  // Every case above returns, so control gets here only if kind_ holds a value that is none of the
  // listed kinds.
  zelk_support::unreachable("ExchangeError has an unknown kind");
}

std::string ExchangeError::debug() const {
  std::string out;
  using zelk_support::DebugStruct;
  using zelk_support::DebugTuple;
  switch (kind_) {
    case Kind::ValidationBudgetExceeded:
      DebugTuple(out, "ValidationBudgetExceeded").finish();
      break;
    case Kind::Tile:
      // value_ also carries addresses and cycle offsets, which are wider than a tile index, so the
      // cast gives the field the 16-bit tile type.
      DebugTuple(out, "Tile").field(static_cast<std::uint16_t>(value_)).finish();
      break;
    case Kind::DuplicateTile:
      DebugTuple(out, "DuplicateTile").finish();
      break;
    case Kind::Count:
      DebugTuple(out, "Count").field(value_).finish();
      break;
    case Kind::ReceiverSet:
      DebugTuple(out, "ReceiverSet").finish();
      break;
    case Kind::Schedule:
      DebugTuple(out, "Schedule").field(text_).finish();
      break;
    case Kind::PlanOffsetRange:
      DebugStruct(out, "PlanOffsetRange")
          .field("cycles", value_)
          .field("maximum", maximum_)
          .finish();
      break;
    case Kind::Address:
      // The address goes in as a plain number here, whereas message() prints it in hexadecimal.
      DebugTuple(out, "Address").field(value_).finish();
      break;
    case Kind::HostPacket:
      DebugTuple(out, "HostPacket").finish();
      break;
  }
  // A kind_ without a case leaves the text empty here instead of reaching unreachable() as in
  // message().
  return out;
}

}  // namespace zelk_exchange
