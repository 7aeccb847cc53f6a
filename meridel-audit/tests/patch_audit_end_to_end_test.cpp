// Runs `meridel_audit patch` on package files: the bundled example and packages written here.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "zelk_package/package_writer.h"
#include "zelk_package/sample_application.h"

namespace {

struct PatchRun {
  std::string out;
  std::string err;
  int status = -1;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The tool's trace settings are cleared so that error reports carry no backtrace.
PatchRun run_patch(const std::string& input) {
  // ctest runs tests in parallel processes: each needs its own file.
  const std::string err_path =
      testing::TempDir() + "patch-audit-stderr-" + std::to_string(getpid()) + ".txt";
  const std::string command = "env -u MERIDEL_BACKTRACE -u MERIDEL_LIB_BACKTRACE '" +
                              std::string(MERIDEL_AUDIT_BINARY) + "' patch '" + input + "' 2>'" +
                              err_path + "'";
  PatchRun run;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    run.out.append(buffer, got);
  }
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = slurp(err_path);
  return run;
}

std::string write_temp(const std::string& name, const std::string& bytes) {
  const std::string path = testing::TempDir() + std::to_string(getpid()) + "-" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(PatchAuditEndToEnd, BundledExamplePrintsOneReportLine) {
  const PatchRun run = run_patch(ZELK_EXAMPLES_DIR "/app-small.zpkg");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.rfind("{\"calls\":[{\"address\":311620,\"epoch\":0,\"helper\":"
                          "\"zelk_stack_static_patch_row\",\"phase\":1,\"tile\":2,\"word\":23688},",
                          0),
            0u)
      << run.out;
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
  EXPECT_EQ(run.out.substr(run.out.size() - 3), "]}\n");
}

TEST(PatchAuditEndToEnd, FailuresPrintTheErrorReport) {
  using zelk_package::Application;
  Application no_tiles = zelk_package::sample_application();
  no_tiles.tiles.clear();
  Application bad_abi = zelk_package::sample_application();
  // A helper call right after the routine bodies, whose last word is no setzi.
  const std::uint32_t call = zelk_package::helper_call(zelk_package::patch_row_routine);
  std::memcpy(bad_abi.tiles[0].segments[0].data.data() + 0x100, &call, 4);
  Application bad_symbol = zelk_package::sample_application();
  bad_symbol.debug_symbols[2].value = 0x4C0C2;
  const std::string directory = testing::TempDir();
  const struct {
    const char* name;
    std::string path;
    std::string err;
  } cases[] = {
      {"NotAPackage", write_temp("not-a-package.zpkg", "abc"), ""},
      {"Directory", directory,
       "Error: Cap'n Proto error: Is a directory (os error 21)\n\nCaused by:\n"
       "    Is a directory (os error 21)\n"},
      {"NoTiles", write_temp("no-tiles.zpkg", zelk_package::write_package(no_tiles)),
       "Error: invalid package: application has no tiles\n"},
      {"HelperWithoutSetzi", write_temp("bad-abi.zpkg", zelk_package::write_package(bad_abi)),
       "Error: unrecognized patch ABI\n"},
      {"HelperSymbolNotACallTarget",
       write_temp("bad-symbol.zpkg", zelk_package::write_package(bad_symbol)),
       "Error: exchange schedule is not encodable: call operand\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PatchRun run = run_patch(c.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err);
    } else {
      // A message reader failure shows its description twice: as the message and as the cause.
      const std::string prefix = "Error: Cap'n Proto error: ";
      ASSERT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
      const std::string description =
          run.err.substr(prefix.size(), run.err.find('\n') - prefix.size());
      EXPECT_EQ(run.err, prefix + description + "\n\nCaused by:\n    " + description + "\n");
    }
  }
}

}  // namespace
