// The error type of the exchange scheduler, its snapshot checks, phase validation and diagnostics.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "zelk_codegen/storage/storage_error.h"
#include "zelk_exchange/exchange_error.h"
#include "zelk_support/debug.h"
#include "zelk_support/variant_error.h"

namespace zelk_codegen::exchange {

/// The variants of `ExchangeLoweringError`, in declaration order, and its kinds.
struct ExchangeLoweringErrorVariants {
  /// A kind's value is the position of its variant.
  enum class Kind : std::uint8_t {
    Exchange,
    Storage,
    UnplacedShard,
    InvalidDestination,
    UnalignedPayload,
    SizeMismatch,
    Overflow,
    IncompatibleRepeatRows,
    DiagnosticTile,
    InvalidSnapshot,
    Invariant,
  };

  struct Exchange {
    zelk_exchange::ExchangeError error;
    friend bool operator==(const Exchange&, const Exchange&) = default;
    static constexpr auto debug_shape() {
      return zelk_support::debug_tuple("Exchange", &Exchange::error);
    }
  };
  struct Storage {
    storage::StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
    static constexpr auto debug_shape() {
      return zelk_support::debug_tuple("Storage", &Storage::error);
    }
  };
  using UnplacedShard = zelk_support::DebugUnit<"UnplacedShard", ExchangeLoweringErrorVariants>;
  using InvalidDestination =
      zelk_support::DebugUnit<"InvalidDestination", ExchangeLoweringErrorVariants>;
  using UnalignedPayload =
      zelk_support::DebugUnit<"UnalignedPayload", ExchangeLoweringErrorVariants>;
  using SizeMismatch = zelk_support::DebugUnit<"SizeMismatch", ExchangeLoweringErrorVariants>;
  using Overflow = zelk_support::DebugUnit<"Overflow", ExchangeLoweringErrorVariants>;
  struct IncompatibleRepeatRows {
    std::string_view text;  ///< a string constant of the program
    friend bool operator==(const IncompatibleRepeatRows&, const IncompatibleRepeatRows&) = default;
    static constexpr auto debug_shape() {
      return zelk_support::debug_tuple("IncompatibleRepeatRows", &IncompatibleRepeatRows::text);
    }
  };
  struct DiagnosticTile {
    std::uint16_t tile = 0;
    friend bool operator==(const DiagnosticTile&, const DiagnosticTile&) = default;
    static constexpr auto debug_shape() {
      return zelk_support::debug_tuple("DiagnosticTile", &DiagnosticTile::tile);
    }
  };
  struct InvalidSnapshot {
    std::string text;
    friend bool operator==(const InvalidSnapshot&, const InvalidSnapshot&) = default;
    static constexpr auto debug_shape() {
      return zelk_support::debug_tuple("InvalidSnapshot", &InvalidSnapshot::text);
    }
  };
  struct Invariant {
    std::string text;
    friend bool operator==(const Invariant&, const Invariant&) = default;
    static constexpr auto debug_shape() {
      return zelk_support::debug_tuple("Invariant", &Invariant::text);
    }
  };

  using Variant = std::variant<Exchange, Storage, UnplacedShard, InvalidDestination,
                               UnalignedPayload, SizeMismatch, Overflow, IncompatibleRepeatRows,
                               DiagnosticTile, InvalidSnapshot, Invariant>;
};

/// Every failure the exchange scheduler reports, one fixed message per variant; the wrapping
/// variants show the wrapped message unchanged. Callers match on kinds and texts, so change a
/// message only together with its test. Reports no cause, not even when wrapping. Kind, variant,
/// debug form, causes and equality come from `zelk_support::VariantError`.
class ExchangeLoweringError : public zelk_support::VariantError<ExchangeLoweringErrorVariants> {
 public:
  using VariantError::VariantError;
  /// Wrapping: the encoder's error, kept whole (so an early return passes encoder errors on).
  ExchangeLoweringError(zelk_exchange::ExchangeError error)  // NOLINT: implicit wrapping
      : VariantError(Exchange{std::move(error)}) {}
  ExchangeLoweringError(storage::StorageError error)  // NOLINT: implicit wrapping
      : VariantError(Storage{std::move(error)}) {}

  static ExchangeLoweringError exchange(zelk_exchange::ExchangeError error) {
    return Exchange{std::move(error)};
  }
  static ExchangeLoweringError invalid_destination() { return InvalidDestination{}; }
  static ExchangeLoweringError unaligned_payload() { return UnalignedPayload{}; }
  static ExchangeLoweringError overflow() { return Overflow{}; }
  static ExchangeLoweringError diagnostic_tile(std::uint16_t tile) { return DiagnosticTile{tile}; }
  static ExchangeLoweringError invalid_snapshot(std::string text) {
    return InvalidSnapshot{std::move(text)};
  }
  static ExchangeLoweringError invariant(std::string text) { return Invariant{std::move(text)}; }

  /// The wrapped encoder error of an `Exchange` error, else null.
  const zelk_exchange::ExchangeError* exchange_error() const {
    const auto* wrapped = std::get_if<Exchange>(&variant());
    return wrapped ? &wrapped->error : nullptr;
  }

  /// The display text, e.g. "invalid exchange-schedule snapshot: phase 1 transfer 0 has no
  /// destinations"; a wrapping variant shows the wrapped message unchanged.
  std::string message() const;
};

}  // namespace zelk_codegen::exchange
