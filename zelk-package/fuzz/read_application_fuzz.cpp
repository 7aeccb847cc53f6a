// Fuzzes the package reader: any input must end in an application or an error, the same one
// whether it arrives in one fill or in small fills; an application that reads must validate
// again and survive writing and reading back unchanged. Seeds of hostile inputs (lying segment
// tables, endless zeros, zero-size list elements, bytes after the message, control characters
// in names) are in read_application_seeds/:
//   scripts/fuzz.sh read_application_fuzz <seconds> zelk-package/fuzz/read_application_seeds
#include <cstddef>
#include <cstdint>
#include <string>

#include "zelk_package/application.h"
#include "zelk_package/package_writer.h"
#include "zelk_support/check.h"

namespace {

using zelk_package::Application;
using zelk_support::BufferedReader;

auto read(const std::string& bytes, std::size_t chunk) {
  return Application::read(BufferedReader::from_bytes(bytes, chunk));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto whole = read(bytes, BufferedReader::buffer_size);
  // The chunk size comes from the input so that the fuzzer explores fill boundaries too.
  const std::size_t chunk = size == 0 ? 1 : 1 + data[size - 1] % 16;
  const auto split = read(bytes, chunk);
  zelk_support::check(whole == split, "the package read does not depend on the fill size");
  if (whole) {
    zelk_support::check(whole->validate().has_value(), "a read application is valid");
    const auto again = read(zelk_package::write_package(*whole), BufferedReader::buffer_size);
    zelk_support::check(again.has_value() && *again == *whole,
                        "a read application writes and reads back unchanged");
  } else {
    zelk_support::check(!whole.error().message().empty(), "every error has a message");
  }
  return 0;
}
