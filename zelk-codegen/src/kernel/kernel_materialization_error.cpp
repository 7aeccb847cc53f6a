// Display texts of KernelMaterializationError.
#include "zelk_codegen/kernel/kernel_materialization_error.h"

#include <fmt/format.h>

namespace zelk_codegen::kernel {
namespace {

// One overload per variant: a new variant without a text does not compile.
std::string text(const KernelMaterializationError::Abi& e) { return e.error.message(); }
std::string text(const KernelMaterializationError::Storage& e) { return e.error.message(); }
std::string text(const KernelMaterializationError::UnplacedShard& e) {
  return fmt::format("shard {} has no assigned address", e.shard);
}
std::string text(const KernelMaterializationError::FragmentedView& e) {
  return fmt::format("kernel operand view of shard {} has {} physical byte spans", e.shard,
                     e.spans);
}
std::string text(const KernelMaterializationError::AddressOverflow&) {
  return "placed kernel address overflowed";
}

}  // namespace

std::string KernelMaterializationError::message() const {
  return std::visit([](const auto& e) { return text(e); }, variant());
}

}  // namespace zelk_codegen::kernel
