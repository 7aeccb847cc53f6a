// The error type of placing tile kernels into tile memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "zelk_codegen/low/call/kernel_abi_error.h"
#include "zelk_codegen/storage/storage_error.h"
#include "zelk_support/debug.h"
#include "zelk_support/variant_error.h"

namespace zelk_codegen::kernel {

/// The variants of `KernelMaterializationError`, in declaration order, and its kinds.
struct KernelMaterializationErrorVariants {
  /// A kind's value is the position of its variant.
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
  using AddressOverflow =
      zelk_support::DebugUnit<"AddressOverflow", KernelMaterializationErrorVariants>;

  using Variant = std::variant<Abi, Storage, UnplacedShard, FragmentedView, AddressOverflow>;
};

/// Every failure of kernel materialisation, one fixed message per variant; the wrapping variants
/// show the wrapped message unchanged. No operation of this system builds one. Reports no cause.
/// Kind, variant, debug form, causes and equality come from `zelk_support::VariantError`.
class KernelMaterializationError
    : public zelk_support::VariantError<KernelMaterializationErrorVariants> {
 public:
  using VariantError::VariantError;
  /// Wrapping: the error of the kernel ABI or of tensor storage, kept whole.
  KernelMaterializationError(low::call::KernelAbiError error)  // NOLINT: implicit wrapping
      : VariantError(Abi{std::move(error)}) {}
  KernelMaterializationError(storage::StorageError error)  // NOLINT: implicit wrapping
      : VariantError(Storage{std::move(error)}) {}

  /// The fixed display text, e.g. "shard 3 has no assigned address".
  std::string message() const;
};

}  // namespace zelk_codegen::kernel
