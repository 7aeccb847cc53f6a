// Conversion of the package's schema lists into application records. Capnp readers throw
// kj::Exception on malformed pointers and bounds; these functions let it pass, and
// Application::read catches it at its one exception boundary.
#pragma once

#include <capnp/list.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "schema/application.capnp.h"
#include "zelk_package/application.h"
#include "zelk_package/package_error.h"

namespace zelk_package {

namespace schema = application_capnp;

/// The memory that the records converted from one message may take. The message reader bounds
/// what is read, but not what it becomes: a list of zero-size structs costs nothing on the wire
/// beyond its tag, yet each element becomes a whole record of up to 144 bytes. Every list is
/// charged its element count times its record size before anything is reserved for it, and
/// every text and data copy its length, so an application never outgrows its message by more
/// than the budget allows.
class RecordBudget {
 public:
  /// A package whose structs have the schema's sizes (as every writer of the schema makes them)
  /// needs less than 4 bytes of records per byte of its message (the densest case, a metadata
  /// entry with null texts, is 16 bytes on the wire and a 64-byte record, and its list adds a
  /// tag), so 4 per byte refuses no such package; the constant leaves room for tiny messages.
  static constexpr std::uint64_t bytes_per_message_byte = 4;
  static constexpr std::uint64_t slack_bytes = 64 * 1024;
  static RecordBudget for_message(std::uint64_t message_bytes) {
    return RecordBudget(bytes_per_message_byte * message_bytes + slack_bytes);
  }

  /// Takes room for `count` values of `size` bytes each; `Capnp` when less than that is left (and
  /// then nothing is taken).
  [[nodiscard]] std::expected<void, PackageError> take(std::uint64_t count, std::uint64_t size);
  /// Takes room for `count` more elements of `out`, then reserves them.
  template <class T>
  [[nodiscard]] std::expected<void, PackageError> reserve(std::vector<T>& out, std::size_t count) {
    auto taken = take(count, sizeof(T));
    if (taken) out.reserve(out.size() + count);
    return taken;
  }

 private:
  explicit RecordBudget(std::uint64_t bytes) : left_(bytes) {}
  std::uint64_t left_;
};

/// A Text as an owned string, charged to `budget`; `Utf8` when its bytes are not UTF-8.
std::expected<std::string, PackageError> read_text(capnp::Text::Reader text, RecordBudget& budget);

// Each list reader charges `budget` for what it converts; a list that does not fit is refused
// with `Capnp` before any of its elements is read.

/// Tile images with their segments, whose contents stay in the message: `message` keeps the
/// memory that `tiles` was read from alive, and every segment shares it.
std::expected<std::vector<TileImage>, PackageError> read_tiles(
    capnp::List<schema::TileImage>::Reader tiles, RecordBudget& budget,
    const std::shared_ptr<const void>& message);
/// One binding list (inputs, outputs or weights) with its slices; `Utf8` from the texts.
std::expected<std::vector<Binding>, PackageError> read_bindings(
    capnp::List<schema::Binding>::Reader bindings, RecordBudget& budget);
/// The host exchange with its pages, page ids and host calls; `Utf8` from the call names.
std::expected<HostExchange, PackageError> read_host_exchange(schema::HostExchange::Reader host,
                                                             RecordBudget& budget);
/// Profile plans with steps, metadata and activities; `Utf8` and `SchemaEnum`.
std::expected<std::vector<TileProfilePlan>, PackageError> read_profile_tiles(
    capnp::List<schema::TileProfilePlan>::Reader plans, RecordBudget& budget);
std::expected<std::vector<HostSlice>, PackageError> read_host_slices(
    capnp::List<schema::HostSlice>::Reader slices, RecordBudget& budget);

}  // namespace zelk_package
