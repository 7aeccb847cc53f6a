// Conversion of the package's schema lists into application records. Capnp readers throw
// kj::Exception on malformed pointers and bounds; these functions let it pass, and
// Application::read catches it at its one exception boundary.
#pragma once

#include <capnp/list.h>

#include <expected>
#include <string>
#include <vector>

#include "schema/application.capnp.h"
#include "zelk_package/application.h"
#include "zelk_package/package_error.h"

namespace zelk_package {

namespace schema = application_capnp;

/// A Text as an owned string; `Utf8` when its bytes are not UTF-8.
std::expected<std::string, PackageError> read_text(capnp::Text::Reader text);

/// Tile images with their segments; only the message reader can fail here.
std::vector<TileImage> read_tiles(capnp::List<schema::TileImage>::Reader tiles);
/// One binding list (inputs, outputs or weights) with its slices; `Utf8` from the texts.
std::expected<std::vector<Binding>, PackageError> read_bindings(
    capnp::List<schema::Binding>::Reader bindings);
/// The host exchange with its pages, page ids and host calls; `Utf8` from the call names.
std::expected<HostExchange, PackageError> read_host_exchange(schema::HostExchange::Reader host);
/// Profile plans with steps, metadata and activities; `Utf8` and `SchemaEnum`.
std::expected<std::vector<TileProfilePlan>, PackageError> read_profile_tiles(
    capnp::List<schema::TileProfilePlan>::Reader plans);
std::vector<HostSlice> read_host_slices(capnp::List<schema::HostSlice>::Reader slices);

}  // namespace zelk_package
