// The error type of the tile table layout.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "zelk_codegen/exchange/exchange_activity_kind.h"
#include "zelk_codegen/exchange/exchange_lowering_error.h"
#include "zelk_codegen/kernel/kernel_materialization_error.h"
#include "zelk_codegen/low/graph.h"
#include "zelk_support/debug.h"
#include "zelk_support/variant_error.h"

namespace zelk_codegen::tile {

/// The variants of `TileLoweringError`, in declaration order, and its kinds.
struct TileLoweringErrorVariants {
  /// A kind's value is the position of its variant.
  enum class Kind : std::uint8_t {
    // The order here and in `Variant` below must stay the same: Overflow, for example, is value 5
    // and also alternative 5. A new kind goes into both lists at the same position, since an entry
    // added to one alone shifts the kind of each variant after it.
    Kernel,
    ExchangeDiagnostic,
    UnknownExchange,
    MissingExchangeRow,
    NestedRepeat,
    Overflow,
    InvalidRepeat,
    MissingExecutionTiles,
    ExchangeCodeMemory,
    ExchangeRowDataConflict,
    InvalidLocalCopy,
  };

  // Keeps the whole kernel materialisation error, so equality of two such errors compares the
  // wrapped errors too.
  struct Kernel {
    kernel::KernelMaterializationError error;
    friend bool operator==(const Kernel&, const Kernel&) = default;
    static constexpr auto debug_shape() {
      // The tuple form shows the payload by position without a label, which is enough for a single
      // value; variants with several fields use `debug_record` so that their numbers can be told
      // apart.
      return zelk_support::debug_tuple("Kernel", &Kernel::error);
    }
  };
  // The variant for a row whose diagnostic fails during layout; a row that decodes but clashes
  // with data is reported as `ExchangeRowDataConflict` instead.
  struct ExchangeDiagnostic {
    exchange::ExchangeLoweringError error;
    friend bool operator==(const ExchangeDiagnostic&, const ExchangeDiagnostic&) = default;
    static constexpr auto debug_shape() {
      return zelk_support::debug_tuple("ExchangeDiagnostic", &ExchangeDiagnostic::error);
    }
  };
  using UnknownExchange = zelk_support::DebugUnit<"UnknownExchange", TileLoweringErrorVariants>;
  // Records the tile alone, not the phase that lacks the entry.
  struct MissingExchangeRow {
    std::uint16_t tile = 0;
    friend bool operator==(const MissingExchangeRow&, const MissingExchangeRow&) = default;
    static constexpr auto debug_shape() {
      return zelk_support::debug_tuple("MissingExchangeRow", &MissingExchangeRow::tile);
    }
  };
  using NestedRepeat = zelk_support::DebugUnit<"NestedRepeat", TileLoweringErrorVariants>;
  using Overflow = zelk_support::DebugUnit<"Overflow", TileLoweringErrorVariants>;
  using InvalidRepeat = zelk_support::DebugUnit<"InvalidRepeat", TileLoweringErrorVariants>;
  // Both counts have the same type, so positional initialisers must keep the order scheduled, then
  // execution.
  struct MissingExecutionTiles {
    std::uint16_t scheduled = 0;
    std::uint16_t execution = 0;
    friend bool operator==(const MissingExecutionTiles&, const MissingExecutionTiles&) = default;
    static constexpr auto debug_shape() {
      using zelk_support::field;
      using T = MissingExecutionTiles;
      return zelk_support::debug_record("MissingExecutionTiles", field("scheduled", &T::scheduled),
                                        field("execution", &T::execution));
    }
  };
  // All three fields are plain 32-bit numbers in the order start, end, limit; the labels in the
  // debug form keep them apart.
  struct ExchangeCodeMemory {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t limit = 0;
    friend bool operator==(const ExchangeCodeMemory&, const ExchangeCodeMemory&) = default;
    static constexpr auto debug_shape() {
      using zelk_support::field;
      using T = ExchangeCodeMemory;
      return zelk_support::debug_record("ExchangeCodeMemory", field("start", &T::start),
                                        field("end", &T::end), field("limit", &T::limit));
    }
  };
  // The conflict is about a shared SRAM element, not about overlapping bytes, so `row_address` and
  // `data_address` may lie far apart. With 0x4000-byte elements, a row at 0x4000 and data at
  // 0x7000 both fall into the element that ends at 0x8000.
  struct ExchangeRowDataConflict {
    std::uint16_t tile = 0;
    low::graph::ExchangePhaseId phase;
    std::uint32_t row_address = 0;
    std::uint32_t transfer = 0;  ///< transfer index
    exchange::ExchangeActivityKind kind = exchange::ExchangeActivityKind::Send;
    std::uint32_t data_address = 0;
    friend bool operator==(const ExchangeRowDataConflict&,
                           const ExchangeRowDataConflict&) = default;
    static constexpr auto debug_shape() {
      using zelk_support::field;
      using T = ExchangeRowDataConflict;
      return zelk_support::debug_record(
          "ExchangeRowDataConflict", field("tile", &T::tile), field("phase", &T::phase),
          field("row_address", &T::row_address), field("transfer", &T::transfer),
          field("kind", &T::kind), field("data_address", &T::data_address));
    }
  };
  // One `tile` covers both ends, as the copy is local; each end is given as a shard and an offset
  // into it, and `bytes` applies to both.
  struct InvalidLocalCopy {
    std::uint16_t tile = 0;
    low::graph::BlockValueId source_shard;
    std::uint32_t source_offset = 0;
    low::graph::BlockValueId destination_shard;
    std::uint32_t destination_offset = 0;
    std::uint32_t bytes = 0;
    friend bool operator==(const InvalidLocalCopy&, const InvalidLocalCopy&) = default;
    static constexpr auto debug_shape() {
      using zelk_support::field;
      using T = InvalidLocalCopy;
      return zelk_support::debug_record(
          "InvalidLocalCopy", field("tile", &T::tile), field("source_shard", &T::source_shard),
          field("source_offset", &T::source_offset),
          field("destination_shard", &T::destination_shard),
          field("destination_offset", &T::destination_offset), field("bytes", &T::bytes));
    }
  };

  using Variant = std::variant<Kernel, ExchangeDiagnostic, UnknownExchange, MissingExchangeRow,
                               NestedRepeat, Overflow, InvalidRepeat, MissingExecutionTiles,
                               ExchangeCodeMemory, ExchangeRowDataConflict, InvalidLocalCopy>;
};

/// Every failure of the tile table layout, one fixed message per variant; the wrapping variants
/// show the wrapped message unchanged. Reports no cause, not even when wrapping. Kind, variant,
/// debug form, causes and equality come from `zelk_support::VariantError`.
class TileLoweringError : public zelk_support::VariantError<TileLoweringErrorVariants> {
 public:
  using VariantError::VariantError;
  /// Wrapping: the exchange scheduler's or the kernel materialisation's error, kept whole.
  TileLoweringError(exchange::ExchangeLoweringError error)  // NOLINT: implicit wrapping
      : VariantError(ExchangeDiagnostic{std::move(error)}) {}
  // Taking the error by value and moving it on lets a caller hand over a temporary without copying
  // its texts. The conversion is implicit, so a kernel error can be passed wherever a
  // `TileLoweringError` is expected.
  TileLoweringError(kernel::KernelMaterializationError error)  // NOLINT: implicit wrapping
      : VariantError(Kernel{std::move(error)}) {}

  // The return converts the alternative through the constructors inherited from `VariantError`, so
  // the result equals the one made by the implicit wrapping constructor.
  static TileLoweringError exchange_diagnostic(exchange::ExchangeLoweringError error) {
    return ExchangeDiagnostic{std::move(error)};
  }
  static TileLoweringError missing_exchange_row(std::uint16_t tile) {
    return MissingExchangeRow{tile};
  }
  // Carries no payload, so the error does not tell which address passed the range.
  static TileLoweringError overflow() { return Overflow{}; }

  /// The display text, e.g. "exchange phase has no row for tile 3"; a wrapping variant shows the
  /// wrapped message unchanged.
  std::string message() const;
};

}  // namespace zelk_codegen::tile
