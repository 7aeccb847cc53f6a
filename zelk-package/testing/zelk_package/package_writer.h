// Writes application values as package messages: the inverse of Application::read, for tests,
// benchmarks and the example generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zelk_package/application.h"

namespace zelk_package {

/// The header words of a package; the defaults are the ones the reader accepts.
struct PackageHeader {
  std::uint32_t format_version = 5;
  std::string target = "zelk21";
  std::uint32_t tile_memory_base = zelk_package::tile_memory_base;
  std::uint32_t tile_memory_size = zelk_package::tile_memory_size;
};

/// The package message of `application` in the standard unpacked stream framing. Texts are
/// written byte for byte (invalid UTF-8 stays invalid) and enum fields as their numbers, so tests
/// can write what the reader must refuse. Cost: about three copies of the application's bytes
/// at its peak.
std::string write_package(const Application& application, const PackageHeader& header = {});

/// The list that `write_zero_size_list_package` fills.
enum class ZeroSizeList : std::uint8_t { Inputs, HostCalls, ProfileSteps };

/// A package with a valid header, one tile (id 0) and a host page 0 of 8 bytes, whose `list` (for
/// profile steps: of the one plan, for tile 0) holds `elements` structs of no data and no
/// pointers: nothing on the wire beyond the list's tag, and each reads as a record of defaults.
/// Unreferenced zero words pad the message to at least `message_bytes`. For tests and
/// measurements of what such lists cost the reader.
std::string write_zero_size_list_package(ZeroSizeList list, std::uint32_t elements,
                                         std::size_t message_bytes = 0);

}  // namespace zelk_package
