// The in-memory application package: what a compiled application puts on each tile, its bindings,
// host exchange, entry points, device configuration writes, profile plans and debug tables.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk_package/package_error.h"
#include "zelk_support/buffered_reader.h"

namespace zelk_package {

// Fields called "opaque" are carried: read, kept and handed on unchanged, so that the model holds
// the whole package; nothing in this library interprets them.

/// The tile memory window of the package header: [tile_memory_base, tile_memory_end).
constexpr std::uint32_t tile_memory_base = 0x4C000;
constexpr std::uint32_t tile_memory_size = 0x9C000;
constexpr std::uint32_t tile_memory_end = tile_memory_base + tile_memory_size;
/// `DebugRegion::physical_tile` of a region that belongs to no tile.
constexpr std::uint32_t no_tile = 0xFFFFFFFF;
/// `Segment::flags` bit of a code segment.
constexpr std::uint32_t code_segment_flag = 1;

/// Bytes that nothing writes, shared by the copies of the value: a segment's contents, which the
/// package reader leaves where the package's message holds them rather than copy hundreds of
/// megabytes of tile code. A value keeps alive what holds its bytes (the vector it was made from,
/// or the message), so it stays valid after everything it was copied from is gone. Copying and
/// moving are O(1) and never allocate; equality compares the bytes.
class SharedBytes {
 public:
  using value_type = std::uint8_t;
  using const_iterator = const std::uint8_t*;
  using iterator = const_iterator;

  SharedBytes() = default;
  /// Takes ownership of `bytes`; allocates once, for the shared owner.
  SharedBytes(std::vector<std::uint8_t> bytes) {
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    bytes_ = std::span(*owner);
    owner_ = std::move(owner);
  }
  SharedBytes(std::initializer_list<std::uint8_t> bytes)
      : SharedBytes(std::vector<std::uint8_t>(bytes)) {}
  /// `bytes`, which lie in what `owner` keeps alive.
  SharedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}

  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const_iterator begin() const { return bytes_.data(); }
  const_iterator end() const { return bytes_.data() + bytes_.size(); }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return std::ranges::equal(a.bytes_, b.bytes_);
  }

 private:
  // Invariant: bytes_ is empty or lies in memory that owner_ keeps alive and nothing writes.
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> bytes_;
};

/// One block of a tile's memory image: byte i of `data` belongs at `tile_address` + i; the rest of
/// `memory_size` has no initial contents.
struct Segment {
  std::uint32_t tile_address = 0;
  std::uint32_t memory_size = 0;
  std::uint32_t flags = 0;  ///< bit 0: code (`code_segment_flag`); the other bits are carried
  SharedBytes data;
  friend bool operator==(const Segment&, const Segment&) = default;
};

/// What the application puts on one tile.
struct TileImage {
  std::uint32_t physical_tile = 0;  ///< hardware id; unique after validation
  std::uint32_t opaque_word1 = 0;
  std::uint32_t opaque_word2 = 0;
  std::uint32_t opaque_word3 = 0;
  std::vector<Segment> segments;
  friend bool operator==(const TileImage&, const TileImage&) = default;
};

/// The part of a binding that lives on one tile.
struct RegionSlice {
  std::uint32_t physical_tile = 0;
  std::uint32_t tile_address = 0;
  std::uint64_t opaque_long = 0;
  std::uint64_t size = 0;  ///< bytes; at most 0xFFFFFFFF after validation
  friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

/// A named input, output or weight and where its bytes live.
struct Binding {
  std::string name;  ///< non-empty and unique across inputs, outputs and weights after validation
  std::string opaque_text;
  std::vector<std::uint32_t> opaque_words;
  std::vector<RegionSlice> slices;
  friend bool operator==(const Binding&, const Binding&) = default;
};

/// Carried whole; nothing checks or reads entry points.
struct EntryPoint {
  std::string name;
  std::uint32_t opaque_word1 = 0;
  std::uint32_t opaque_word2 = 0;
  friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
};

struct DebugSymbol {
  std::string name;  ///< non-empty after validation
  std::uint32_t value = 0;
  friend bool operator==(const DebugSymbol&, const DebugSymbol&) = default;
};

struct DebugRegion {
  std::string name;                 ///< non-empty after validation
  std::uint32_t physical_tile = 0;  ///< `no_tile` for a region of no tile
  std::uint32_t tile_address = 0;
  std::uint32_t size = 0;  ///< bytes; non-zero after validation
  friend bool operator==(const DebugRegion&, const DebugRegion&) = default;
};

struct DeviceConfigWrite {
  std::uint32_t config_address = 0;  ///< a multiple of 4, unique after validation
  std::uint32_t value = 0;
  friend bool operator==(const DeviceConfigWrite&, const DeviceConfigWrite&) = default;
};

struct HostPage {
  std::uint32_t id = 0;  ///< unique after validation
  std::uint64_t size = 0;
  friend bool operator==(const HostPage&, const HostPage&) = default;
};

/// A byte range of a host page.
struct HostSlice {
  std::uint32_t page = 0;  ///< the page's id
  std::uint64_t page_offset = 0;
  std::uint64_t opaque_long = 0;
  std::uint64_t size = 0;
  friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

struct HostCall {
  std::string name;
  std::vector<HostSlice> input_slices;
  std::vector<HostSlice> output_slices;
  /// Exclusive slice-count ends of each batch: strictly increasing, the last equal to the slice
  /// count (after validation).
  std::vector<std::uint32_t> input_batch_ends;
  std::vector<std::uint32_t> output_batch_ends;
  std::uint32_t opaque_word1 = 0;
  std::uint32_t opaque_word2 = 0;
  std::uint32_t invocations = 1;  ///< non-zero after validation
  friend bool operator==(const HostCall&, const HostCall&) = default;
};

/// How the host exchanges data with the device.
struct HostExchange {
  std::uint32_t opaque_word1 = 0;
  std::uint32_t startup_page = 0;    ///< id of the page holding the 4-byte startup word
  std::uint64_t startup_offset = 0;  ///< byte offset of the startup word in that page
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> page_ids;  ///< each names a page (after validation)
  std::vector<HostCall> host_calls;
  friend bool operator==(const HostExchange&, const HostExchange&) = default;
};

/// Carried as a number in 0..=3; nothing gives the values a meaning.
enum class ProfileStepKind : std::uint8_t { Kind0 = 0, Kind1 = 1, Kind2 = 2, Kind3 = 3 };
/// Carried as a number in 0..=2; nothing gives the values a meaning.
enum class ProfileActivityKind : std::uint8_t { Kind0 = 0, Kind1 = 1, Kind2 = 2 };

struct ProfileMetadata {
  std::string key;
  std::string value;
  friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

/// Carried whole.
struct ProfileExchangeActivity {
  ProfileActivityKind kind = ProfileActivityKind::Kind0;
  std::uint16_t opaque_half = 0;
  std::uint32_t opaque_word1 = 0;
  std::uint32_t opaque_word2 = 0;
  bool flag = false;
  friend bool operator==(const ProfileExchangeActivity&, const ProfileExchangeActivity&) = default;
};

struct ProfileStep {
  std::uint32_t index = 0;       ///< the step's position in its plan (after validation)
  std::uint32_t phase_word = 0;  ///< low 31 bits: the profile phase
  std::uint32_t epoch_word = 0;  ///< the profile epoch
  ProfileStepKind kind = ProfileStepKind::Kind0;
  std::uint32_t opaque_word1 = 0;
  std::string opaque_text1;
  std::string opaque_text2;
  std::vector<ProfileMetadata> metadata;
  std::vector<ProfileExchangeActivity> activities;
  friend bool operator==(const ProfileStep&, const ProfileStep&) = default;
};

/// The profile plan of one tile.
struct TileProfilePlan {
  std::uint32_t physical_tile = 0;  ///< a tile of the application, one plan per tile
  std::vector<ProfileStep> steps;
  friend bool operator==(const TileProfilePlan&, const TileProfilePlan&) = default;
};

/// A compiled application. `Application{}` is the default application: compiler version "0.1.0",
/// every list empty and an empty host exchange. Owns all its data (segment contents as shares of
/// the package message, which they keep alive); lists keep package order.
struct Application {
  std::string compiler_version = "0.1.0";
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;
  std::vector<TileProfilePlan> profile_tiles;
  std::vector<DebugSymbol> debug_symbols;
  std::vector<DebugRegion> debug_regions;

  /// Reads one package message (standard unpacked stream framing) from `input`, checks its header
  /// and converts and validates the whole application. `input` is read up to the end of the
  /// message that its segment table announces, never further (so an endless stream or a pipe
  /// left open ends the read), and released (the file closed) before the call returns. Errors:
  /// `Capnp` for read, framing, pointer and bounds failures and for a message whose records would
  /// take more than 4 bytes of memory per byte of the message (the message reader's description is
  /// the cause), `Utf8` for a Text that is not UTF-8, `SchemaEnum` for an enumerant outside its
  /// schema, `Invalid` "incompatible package header" and every message of `validate`. Cost: a
  /// regular file is mapped, not read (its segment contents stay in the mapping, so it must not
  /// change while the application lives); any other stream's message is read into memory once and
  /// kept for the segments. Every other record is copied once into the result.
  [[nodiscard]] static std::expected<Application, PackageError> read(
      zelk_support::BufferedReader input);

  /// Checks tiles, segments, device configuration writes, profile plans, debug tables, bindings
  /// and the host exchange in a fixed order; returns the first failure as `Invalid`. Changes
  /// nothing. O(n log n) in the segments of a tile, linear otherwise.
  [[nodiscard]] std::expected<void, PackageError> validate() const;

  friend bool operator==(const Application&, const Application&) = default;
};

/// Checks the batch ends of one kind ("input" or "output") of `call` against `slice_count`: the
/// ends must be strictly increasing, at least 1, none above the count, the last equal to it (an
/// empty list only for no slices). Fails with `Invalid` naming the call and the kind.
[[nodiscard]] std::expected<void, PackageError> validate_host_batch_ends(
    const HostCall& call, std::string_view kind, std::span<const std::uint32_t> ends,
    std::size_t slice_count);

}  // namespace zelk_package
