// Display texts of StorageError.
#include "zelk_codegen/storage/storage_error.h"

#include <fmt/format.h>

namespace zelk_codegen::storage {
namespace {

// One overload per variant: a new variant without a text does not compile.
std::string text(const StorageError::WrongShard&) {
  return "view does not refer to the supplied shard";
}
std::string text(const StorageError::InvalidView&) {
  return "view extents are not a valid subset of the shard";
}
std::string text(const StorageError::MatrixRank&) {
  return "matrix storage requires a tensor of rank at least two";
}
// The text names the role alone; the dimensions and the block shape that clash are not in it.
std::string text(const StorageError::AmpBlock& e) {
  return fmt::format("AMP {} storage dimensions are incompatible with its block shape",
                     zelk_support::debug_string(e.role));
}
// Ends in the same words as the AMP text, so the "block-major" prefix and the order are what tell
// the two apart.
std::string text(const StorageError::BlockMajorBlock& e) {
  return fmt::format("block-major {} storage dimensions are incompatible with its block shape",
                     zelk_support::debug_string(e.order));
}
std::string text(const StorageError::Overflow&) { return "tensor storage size overflowed"; }

}  // namespace

// Visits the held alternative and builds a new string on each call; the texts without a parameter
// name use nothing from the error but its type.
std::string StorageError::message() const {
  return std::visit([](const auto& e) { return text(e); }, variant());
}

}  // namespace zelk_codegen::storage
