// The error type of placing tile kernels into tile memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zelk_codegen/low/call/kernel_abi_error.h"
#include "zelk_codegen/storage/storage_error.h"
#include "zelk_support/debug.h"

namespace zelk_codegen::kernel {

/// Every failure of kernel materialisation, one fixed message per variant; the wrapping variants
/// show the wrapped message unchanged. No operation of this system builds one. Reports no cause.
class KernelMaterializationError {
 public:
  /// The variants in declaration order; a kind's value is its position.
  enum class Kind : std::uint8_t { Abi, Storage, UnplacedShard, FragmentedView, AddressOverflow };

  struct Abi {
    low::call::KernelAbiError error;
    friend bool operator==(const Abi&, const Abi&) = default;
    static constexpr auto debug_shape() { return zelk_support::debug_tuple("Abi", &Abi::error); }
  };
  struct Storage {
    storage::StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
    static constexpr auto debug_shape() {
      return zelk_support::debug_tuple("Storage", &Storage::error);
    }
  };
  struct UnplacedShard {
    std::uint32_t shard = 0;
    friend bool operator==(const UnplacedShard&, const UnplacedShard&) = default;
    static constexpr auto debug_shape() {
      return zelk_support::debug_tuple("UnplacedShard", &UnplacedShard::shard);
    }
  };
  struct FragmentedView {
    std::uint32_t shard = 0;
    std::size_t spans = 0;
    friend bool operator==(const FragmentedView&, const FragmentedView&) = default;
    static constexpr auto debug_shape() {
      using zelk_support::field;
      return zelk_support::debug_record("FragmentedView", field("shard", &FragmentedView::shard),
                                        field("spans", &FragmentedView::spans));
    }
  };
  using AddressOverflow = zelk_support::DebugUnit<"AddressOverflow", KernelMaterializationError>;

  using Variant = std::variant<Abi, Storage, UnplacedShard, FragmentedView, AddressOverflow>;

  template <zelk_support::AlternativeOf<Variant> A>
  KernelMaterializationError(A alternative)  // NOLINT: implicit, like the variant
      : value_(std::move(alternative)) {}
  /// Wrapping: the error of the kernel ABI or of tensor storage, kept whole.
  KernelMaterializationError(low::call::KernelAbiError error)  // NOLINT: implicit wrapping
      : value_(Abi{std::move(error)}) {}
  KernelMaterializationError(storage::StorageError error)  // NOLINT: implicit wrapping
      : value_(Storage{std::move(error)}) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& variant() const { return value_; }
  /// The fixed display text, e.g. "shard 3 has no assigned address".
  std::string message() const;
  /// The debug form, e.g. `UnplacedShard(3)`.
  std::string debug() const { return zelk_support::debug_string(value_); }
  /// The messages of the cause chain: always empty, also for the wrapping variants, whose
  /// message is the wrapped one.
  std::vector<std::string> causes() const { return {}; }

  friend bool operator==(const KernelMaterializationError&,
                         const KernelMaterializationError&) = default;

 private:
  Variant value_;
};

}  // namespace zelk_codegen::kernel
