// The anchor of the snapshot reader's whole-process benchmark: loads a JSON file into simdjson's
// DOM, walks every value and exits, as a general JSON reader would read the same snapshot.
// Usage: json_dom_anchor <file>; prints a digest of the values so that the walk cannot be skipped.
#include <simdjson.h>

#include <cstdint>
#include <cstdio>

namespace {

std::uint64_t walk(simdjson::dom::element value) {
  using Type = simdjson::dom::element_type;
  switch (value.type()) {
    case Type::ARRAY: {
      std::uint64_t digest = 1;
      // The array is kept in a variable: a range over a temporary result would dangle.
      const simdjson::dom::array items = value.get_array().value_unsafe();
      for (const simdjson::dom::element item : items) digest += walk(item);
      return digest;
    }
    case Type::OBJECT: {
      std::uint64_t digest = 1;
      const simdjson::dom::object members = value.get_object().value_unsafe();
      for (const simdjson::dom::key_value_pair member : members) {
        digest += member.key.size() + walk(member.value);
      }
      return digest;
    }
    case Type::UINT64:
      return value.get_uint64().value_unsafe();
    case Type::INT64:
      return static_cast<std::uint64_t>(value.get_int64().value_unsafe());
    case Type::DOUBLE:
      return static_cast<std::uint64_t>(value.get_double().value_unsafe());
    case Type::STRING:
      return value.get_string().value_unsafe().size();
    case Type::BOOL:
      return value.get_bool().value_unsafe() ? 1 : 0;
    case Type::NULL_VALUE:
      return 0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: json_dom_anchor <file>\n", stderr);
    return 2;
  }
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (const auto error = parser.load(argv[1]).get(document); error) {
    std::fprintf(stderr, "%s: %s\n", argv[1], simdjson::error_message(error));
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(walk(document)));
  return 0;
}
