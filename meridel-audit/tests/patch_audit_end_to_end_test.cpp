// Runs `meridel_audit patch` on package files and streams: the bundled example, packages written
// here, endless and hostile inputs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tool_process.h"
#include "zelk_package/package_writer.h"
#include "zelk_package/sample_application.h"

namespace {

using meridel_audit::end_to_end::Outcome;
using meridel_audit::end_to_end::run_shell;
using meridel_audit::end_to_end::write_temp_file;

// The tool in a shell script. The launcher clears its trace settings, so that error reports carry
// no backtrace.
const std::string tool = meridel_audit::end_to_end::tool_command();

Outcome run_patch(const std::string& input) { return run_shell(tool + " patch '" + input + "'"); }

// A message reader failure shows its description twice: as the message and as the cause, each on
// one line.
void expect_message_reader_report(const std::string& err) {
  const std::string prefix = "Error: Cap'n Proto error: ";
  ASSERT_EQ(err.rfind(prefix, 0), 0u) << err;
  const std::string description = err.substr(prefix.size(), err.find('\n') - prefix.size());
  EXPECT_EQ(err, prefix + description + "\n\nCaused by:\n    " + description + "\n");
}

TEST(PatchAuditEndToEnd, BundledExamplePrintsOneReportLine) {
  const Outcome run = run_patch(ZELK_EXAMPLES_DIR "/app-small.zpkg");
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
  std::vector<std::uint8_t> code(bad_abi.tiles[0].segments[0].data.begin(),
                                 bad_abi.tiles[0].segments[0].data.end());
  std::memcpy(code.data() + 0x100, &call, 4);
  bad_abi.tiles[0].segments[0].data = std::move(code);
  Application bad_symbol = zelk_package::sample_application();
  bad_symbol.debug_symbols[2].value = 0x4C0C2;
  const std::string directory = testing::TempDir();
  const struct {
    const char* name;
    std::string path;
    std::string err;
  } cases[] = {
      {"NotAPackage", write_temp_file("not-a-package.zpkg", "abc"), ""},
      {"Directory", directory,
       "Error: Cap'n Proto error: Is a directory (os error 21)\n\nCaused by:\n"
       "    Is a directory (os error 21)\n"},
      {"NoTiles", write_temp_file("no-tiles.zpkg", zelk_package::write_package(no_tiles)),
       "Error: invalid package: application has no tiles\n"},
      {"HelperWithoutSetzi", write_temp_file("bad-abi.zpkg", zelk_package::write_package(bad_abi)),
       "Error: unrecognized patch ABI\n"},
      {"HelperSymbolNotACallTarget",
       write_temp_file("bad-symbol.zpkg", zelk_package::write_package(bad_symbol)),
       "Error: exchange schedule is not encodable: call operand\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = run_patch(c.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err);
    } else {
      expect_message_reader_report(run.err);
    }
  }
}

// Streams that never end, framing that promises more than arrives, lists that expand far beyond
// their bytes and names that try to forge a line: each ends promptly with the report of its one
// error, within a memory bound. Under ASan (whose shadow memory rules out an address-space limit)
// no single allocation may pass 64 MiB; elsewhere the address space is limited to 600000 KiB.
// `timeout` turns a hang into a failure with status 124.
TEST(PatchAuditEndToEnd, HostileInputsEndWithOneErrorReport) {
#if defined(__SANITIZE_ADDRESS__)
  const std::string capped =
      "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}max_allocation_size_mb=64 ";
#else
  const std::string capped = "ulimit -v 600000 && ";
#endif
  const auto patch = [&](const std::string& input) {
    return "{ " + capped + "timeout 60 " + tool + " patch " + input + "; }";
  };
  // One segment of 1 Mi words (8 MiB) announced, as the start of an endless stream of zeros.
  const std::string big_segment =
      write_temp_file("big-segment-table", std::string("\0\0\0\0\0\0\x10\0", 8));
  // A 1 MiB file whose one segment claims 0xFFFFFFFF words.
  const std::string lying_table = write_temp_file(
      "lying-table.zpkg", "\0\0\0\0\xFF\xFF\xFF\xFF" + std::string((1 << 20) - 8, '\0'));
  // 1 Mi host calls of no bytes each in a 4 MiB message: 144 MiB as records.
  const std::string zero_size_calls = write_temp_file(
      "zero-size-calls.zpkg", zelk_package::write_zero_size_list_package(
                                  zelk_package::ZeroSizeList::HostCalls, 1 << 20, 4 << 20));
  zelk_package::Application forged = zelk_package::sample_application();
  forged.inputs.push_back(forged.outputs.at(0));
  forged.inputs.back().name = "x\n\nError: forged\x1B[1A\x1B[2K\a\r";
  forged.outputs.at(0).name = forged.inputs.back().name;
  const std::string forged_names =
      write_temp_file("forged.zpkg", zelk_package::write_package(forged));
  const struct {
    const char* name;
    std::string script;
    std::string err;  // empty: a message reader failure, whatever the reader's description
  } cases[] = {
      {"DevZero", patch("/dev/zero"), ""},
      {"EndlessPipe", "cat /dev/zero | " + patch("/dev/stdin"), ""},
      // The announced segment arrives and the stream goes on: its null root fails the header.
      {"EndlessPipeAfterAWholeMessage",
       "cat '" + big_segment + "' /dev/zero | " + patch("/dev/stdin"),
       "Error: invalid package: incompatible package header\n"},
      {"LyingSegmentTable", patch("'" + lying_table + "'"), ""},
      {"ZeroSizeHostCalls", patch("'" + zero_size_calls + "'"), ""},
      {"ForgedErrorLine", patch("'" + forged_names + "'"),
       "Error: invalid package: empty or duplicate binding "
       "x\\n\\nError: forged\\u{1b}[1A\\u{1b}[2K\\u{7}\\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = run_shell(c.script);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err);
    } else {
      expect_message_reader_report(run.err);
    }
  }
}

// A package delivered through a FIFO whose writer keeps it open: the audit reports as soon as the
// message is in, without waiting for the writer to close. The writer is ended by its own id.
TEST(PatchAuditEndToEnd, ReportsAPackageFromAFifoLeftOpen) {
  const std::string fifo = testing::TempDir() + std::to_string(getpid()) + "-package.fifo";
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string example = ZELK_EXAMPLES_DIR "/app-small.zpkg";
  const Outcome from_file = run_patch(example);
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  const Outcome run = run_shell("{ cat '" + example + "'; exec sleep 120; } >'" + fifo +
                                "' & writer=$!; timeout 60 " + tool + " patch '" + fifo +
                                "'; status=$?; kill $writer; exit $status");
  unlink(fifo.c_str());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, from_file.out);
}

}  // namespace
