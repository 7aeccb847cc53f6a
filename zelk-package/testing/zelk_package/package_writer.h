// Writes application values as package messages: the inverse of Application::read, for tests,
// benchmarks and the example generator.
#pragma once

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

}  // namespace zelk_package
