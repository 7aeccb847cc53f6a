// Writes a snapshot of problems of about one size on the q40 tiles, for timing the schedule audit
// on a known load: generate_audit_snapshot <problems> <transfers per problem> <output>.
// bench/audit_speedup.sh makes its inputs with 60 150 and 60 800.
#include <cstdio>
#include <string>

#include "zelk_codegen/exchange/snapshot_generator.h"
#include "zelk_support/env.h"

namespace {

int usage() {
  std::fputs("usage: generate_audit_snapshot <problems> <transfers per problem> <output>\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  const auto problems = zelk_support::parse_unsigned(argv[1]);
  const auto transfers = zelk_support::parse_unsigned(argv[2]);
  if (!problems || !transfers || *problems > 100000 || *transfers < 4 || *transfers > 20000) {
    return usage();
  }
  const std::string document = zelk_codegen::exchange::snapshot_to_json(
      zelk_codegen::exchange::sized_phases_snapshot(*problems, *transfers));
  std::FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  const bool written = std::fwrite(document.data(), 1, document.size(), out) == document.size();
  if (std::fclose(out) != 0 || !written) {
    std::perror(argv[3]);
    return 1;
  }
  return 0;
}
