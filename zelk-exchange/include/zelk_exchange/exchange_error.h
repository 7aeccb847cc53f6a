// The one error type of the exchange program encoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk_exchange {

/// The largest item count one transfer may carry.
constexpr std::uint32_t max_transfer_items = 4148;

/// Every failure the encoder reports. Callers match on the `Schedule` texts (notably
/// "SENDPICP instruction alignment"), so change one only together with its callers and its test.
/// Reports no cause.
class ExchangeError {
 public:
  /// Tag values are the positions; they are part of the type's vocabulary.
  enum class Kind : std::uint16_t {
    ValidationBudgetExceeded = 0,
    Tile = 1,
    DuplicateTile = 2,
    Count = 3,
    ReceiverSet = 4,
    Schedule = 5,
    PlanOffsetRange = 6,
    Address = 7,
    HostPacket = 8,
  };

  static ExchangeError validation_budget_exceeded() { return {Kind::ValidationBudgetExceeded}; }
  static ExchangeError tile(std::uint16_t logical_tile) { return {Kind::Tile, logical_tile}; }
  static ExchangeError duplicate_tile() { return {Kind::DuplicateTile}; }
  static ExchangeError count(std::uint32_t count) { return {Kind::Count, count}; }
  static ExchangeError receiver_set() { return {Kind::ReceiverSet}; }
  /// `text` must be a string constant of the program (it is kept as a view, never copied).
  static ExchangeError schedule(std::string_view text) {
    ExchangeError e{Kind::Schedule};
    e.text_ = text;
    return e;
  }
  static ExchangeError plan_offset_range(std::uint32_t cycles, std::uint32_t maximum) {
    return {Kind::PlanOffsetRange, cycles, maximum};
  }
  static ExchangeError address(std::uint32_t byte_address) { return {Kind::Address, byte_address}; }
  static ExchangeError host_packet() { return {Kind::HostPacket}; }

  Kind kind() const { return kind_; }
  /// `Tile`: the logical tile; `Count`: the count; `Address`: the byte address;
  /// `PlanOffsetRange`: the cycles. 0 for the other kinds.
  std::uint32_t value() const { return value_; }
  /// `PlanOffsetRange`: the encodable maximum. 0 for the other kinds.
  std::uint32_t maximum() const { return maximum_; }
  /// `Schedule`: the fixed text naming the broken rule; empty for the other kinds.
  std::string_view schedule_text() const { return text_; }
  /// True for `Schedule` errors whose text equals `text` (compared by content).
  bool is_schedule(std::string_view text) const { return kind_ == Kind::Schedule && text_ == text; }

  /// The display text, e.g. "exchange schedule is not encodable: send control".
  std::string message() const;
  /// The debug form: the variant name with its data, e.g. `Tile(3)` or
  /// `PlanOffsetRange { cycles: 1, maximum: 2 }`.
  std::string debug() const;

  friend bool operator==(const ExchangeError& a, const ExchangeError& b) {
    return a.kind_ == b.kind_ && a.value_ == b.value_ && a.maximum_ == b.maximum_ &&
           a.text_ == b.text_;
  }

 private:
  ExchangeError(Kind kind, std::uint32_t value = 0, std::uint32_t maximum = 0)
      : kind_(kind), value_(value), maximum_(maximum) {}

  Kind kind_;
  std::uint32_t value_ = 0;
  std::uint32_t maximum_ = 0;
  std::string_view text_;  // a string constant of the program
};

/// The texts compared by content across subsystems.
namespace schedule_text {
inline constexpr std::string_view sendpicp_alignment = "SENDPICP instruction alignment";
}  // namespace schedule_text

}  // namespace zelk_exchange
