// Runs the built meridel_audit binary and checks its output streams and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tool_process.h"
#include "zelk_package/package_writer.h"
#include "zelk_package/sample_application.h"

namespace {

using meridel_audit::end_to_end::Launch;
using meridel_audit::end_to_end::Outcome;
using meridel_audit::end_to_end::read_file;
using meridel_audit::end_to_end::run_tool;
using meridel_audit::end_to_end::Stream;
using meridel_audit::end_to_end::write_temp_file;

// The path is meant not to exist, so a run that gets as far as opening it fails with the system's
// error 2. Any other error therefore shows that the run stopped before opening the file.
constexpr const char* missing_path = "/nonexistent/meridel-audit/input.json";

// Each launch must end with status 1, nothing on stdout and exactly one line on stderr. The
// position in a UTF-8 message counts from 1 after the program name, so the bad fourth value is
// reported as argument 4 although the tool uses only two.
TEST(EndToEnd, ArgumentErrorsTeachTheUsage) {
  struct Case {
    const char* name;
    Launch launch;
    std::string_view err;
  };
  // An empty mode string still counts as a present argument, so Launch({""}) lacks the input and
  // not the mode. The byte 0xFF never occurs in UTF-8, and 0xC3 opens a two-byte character whose
  // second byte is absent here. Both bad launches also carry missing_path, whose error would
  // appear instead if the file were opened first.
  const Case cases[] = {
      {"no arguments", Launch(),
       "Error: missing <mode> argument; usage: meridel_audit <mode> <input>\n"},
      {"no program name either", Launch().without_program_name(),
       "Error: missing <mode> argument; usage: meridel_audit <mode> <input>\n"},
      {"patch alone", Launch({"patch"}),
       "Error: missing <input> argument; usage: meridel_audit <mode> <input>\n"},
      {"schedule alone", Launch({""}),
       "Error: missing <input> argument; usage: meridel_audit <mode> <input>\n"},
      // Checked before the mode is looked at or the file touched, ignored positions included.
      {"non-UTF-8 mode", Launch({"\xFF", missing_path}),
       "Error: command-line argument 1 is not valid UTF-8\n"},
      {"non-UTF-8 ignored argument", Launch({"patch", missing_path, "ok", "\xC3"}),
       "Error: command-line argument 4 is not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = run_tool(c.launch);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

TEST(EndToEnd, MissingInputFileShowsTheSystemText) {
  for (const char* mode : {"patch", "schedule"}) {
    SCOPED_TRACE(mode);
    const Outcome run = run_tool({mode, missing_path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: No such file or directory (os error 2)\n");
    EXPECT_EQ(run.out, "");
  }
}

// Linux lets a directory be opened for reading and fails only the read itself, so this error comes
// from a later step than that of a missing file. Schedule mode prints the bare system text,
// without the prefix and the cause section that patch mode adds for the same input.
TEST(EndToEnd, ADirectoryFailsInTheSnapshotReader) {
  const Outcome run = run_tool({"schedule", testing::TempDir()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: Is a directory (os error 21)\n");
  EXPECT_EQ(run.out, "");
}

// The run with extra arguments is compared with a plain run on the same file instead of with fixed
// text, so the test holds whatever message each mode gives for this input. One of the extras looks
// like an option, which must not be interpreted either.
TEST(EndToEnd, ExtraArgumentsAreIgnored) {
  const std::string input = write_temp_file("ignored-argument.bin", "not a snapshot");
  for (const char* mode : {"patch", "schedule"}) {
    SCOPED_TRACE(mode);
    const Outcome plain = run_tool({mode, input});
    const Outcome extra = run_tool({mode, input, "--verbose", "more"});
    EXPECT_EQ(extra.status, plain.status);
    EXPECT_EQ(extra.out, plain.out);
    EXPECT_EQ(extra.err, plain.err);
  }
}

TEST(EndToEnd, OnlyTheExactModePatchSelectsThePatchAudit) {
  // The explicit length 6 is needed because the bytes begin with NUL: built from the literal
  // alone, the string would end at once and the file would be empty.
  const std::string input = write_temp_file("mode.bin", std::string("\x00\x00\x00\x00\x02\x00", 6));
  const Outcome patch = run_tool({"patch", input});
  EXPECT_EQ(patch.status, 1);
  EXPECT_EQ(patch.out, "");
  // The near misses vary the case, add a trailing space, cut a letter, add letters or leave the
  // mode empty. All of them must behave as "schedule" does, so an unknown mode is no error of its
  // own.
  for (const char* mode : {"PATCH", "Patch", "patch ", "patc", "patches", "", "schedule"}) {
    // PrintToString puts quotes around the mode, which keeps "patch " and the empty string
    // recognizable in a failure trace.
    SCOPED_TRACE(testing::PrintToString(std::string(mode)));
    const Outcome run = run_tool({mode, input});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // The package bytes are no JSON: the snapshot reader's message with its position.
    EXPECT_EQ(run.err.rfind("Error: ", 0), 0u);
    EXPECT_NE(run.err.find(" at line 1 column "), std::string::npos) << run.err;
    // Both modes fail on these bytes with status 1 and an empty stdout, so the differing error
    // text is what tells which audit ran.
    EXPECT_NE(run.err, patch.err);
  }
}

// MERIDEL_LIB_BACKTRACE decides when it is set: "0" suppresses the trace even with
// MERIDEL_BACKTRACE at "1". When it is unset, MERIDEL_BACKTRACE decides. A value that is not UTF-8
// does not switch the trace on by itself, as the case with MERIDEL_BACKTRACE at "0" shows.
TEST(EndToEnd, ErrorTraceFollowsTheTraceSettings) {
  // Each case that adds settings does so on its own copy of this launch, so no variable carries
  // over into the next case, and the last case runs without either one.
  const Launch missing = Launch({"schedule", missing_path});
  struct Case {
    const char* name;
    Launch launch;
    bool traced;
  };
  const Case cases[] = {
      {"error trace off, crash trace on",
       Launch(missing).with("MERIDEL_LIB_BACKTRACE", "0").with("MERIDEL_BACKTRACE", "1"), false},
      {"error trace unset, crash trace on", Launch(missing).with("MERIDEL_BACKTRACE", "1"), true},
      {"error trace on", Launch(missing).with("MERIDEL_LIB_BACKTRACE", "1"), true},
      {"error trace not UTF-8",
       Launch(missing).with("MERIDEL_LIB_BACKTRACE", "\xFF").with("MERIDEL_BACKTRACE", "0"), false},
      {"nothing set", missing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = run_tool(c.launch);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const std::string head = "Error: No such file or directory (os error 2)\n";
    // Stack frames differ between builds and machines, so a traced run is checked only for its
    // beginning and its last character. An untraced run must match in full, which rules out even
    // an empty trace section.
    if (c.traced) {
      EXPECT_EQ(run.err.rfind(head + "\nStack backtrace:\n", 0), 0u) << run.err;
      EXPECT_NE(run.err.back(), ' ');
    } else {
      EXPECT_EQ(run.err, head);
    }
  }
}

TEST(EndToEnd, ClosedStdoutStillReportsTheError) {
  // The file error must come out on stderr with the usual text and status even though descriptor 1
  // is closed when the program starts.
  const Outcome run = run_tool(Launch({"schedule", missing_path}).stdout_as(Stream::Closed));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: No such file or directory (os error 2)\n");
}

// The report line whose three configuration objects are all `configuration`.
std::string report_of_equal_configurations(const std::string& configuration) {
  // The keys stand in byte order, b1024 before current before original, because the expected text
  // is compared byte for byte with the tool's sorted output. The final line feed belongs to the
  // report line.
  return "{\"b1024\":" + configuration + ",\"current\":" + configuration +
         ",\"original\":" + configuration + "}\n";
}

// The schedule report of a snapshot without problems: empty phase lists, no table bytes and one
// zero per tile.
std::string empty_report(const std::string& unshared) {
  // The argument is the raw text between the brackets: "0,0,0" for three tiles and an empty string
  // for none. It must contain no spaces, as the report has none.
  return report_of_equal_configurations(
      "{\"phases\":[],\"shared_max_bytes\":0,\"unshared_tile_bytes\":[" + unshared + "]}");
}

TEST(ScheduleAudit, SnapshotWithoutProblemsReportsEmptyConfigurations) {
  struct Case {
    const char* name;
    std::string snapshot;
    std::string out;
  };
  // A snapshot may be an object with named keys or an array read by position: [1, 0, []] gives
  // schema version 1, tile count 0 and no phases. A tile count of 0 is accepted here because there
  // is no problem to schedule; with a problem present it is an error.
  const Case cases[] = {
      {"three tiles", R"({"schema_version":1,"tile_count":3,"phases":[]})", empty_report("0,0,0")},
      {"no tiles", "[1, 0, []]", empty_report("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = run_tool({"schedule", write_temp_file("empty-snapshot.json", c.snapshot)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, c.out);
  }
}

TEST(ScheduleAudit, ProblemsWithoutTransfersReportIdleTilesInProblemOrder) {
  // Each problem is in array form, the phase number followed by its transfers, so [4,[]] is phase
  // 4 with nothing to send. Phase 4 occurs twice and out of numeric order to show that problems
  // are neither sorted nor merged.
  const std::string snapshot =
      R"({"schema_version":1,"tile_count":3,"phases":[[4,[]],[2,[]],[4,[]]]})";
  // Every tile runs the end word alone in each phase, and all phases share that one stored row.
  const std::string idle = R"("tile_bytes":[4,4,4]})";
  // Each of the three tiles needs 4 bytes in each of the three phases, so unshared storage is 3 *
  // 4 = 12 bytes per tile. One shared row serves all phases, which leaves shared_max_bytes at 4.
  const std::string configuration = R"({"phases":[{"cycles":0,"phase":4,)" + idle +
                                    R"(,{"cycles":0,"phase":2,)" + idle +
                                    R"(,{"cycles":0,"phase":4,)" + idle +
                                    R"(],"shared_max_bytes":4,"unshared_tile_bytes":[12,12,12]})";
  const Outcome run = run_tool({"schedule", write_temp_file("idle-snapshot.json", snapshot)});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, report_of_equal_configurations(configuration));
}

// A valid problem comes before the failing one in the second case, yet stdout stays empty: results
// of problems that succeeded are not printed once another has failed.
TEST(ScheduleAudit, AFailingProblemEndsTheAuditWithItsErrorAlone) {
  struct Case {
    const char* name;
    std::string snapshot;
    std::string err;
  };
  // A transfer in array form lists source tile, source addresses, destinations, word count and
  // width. This one sends 8 words from address 0 of tile 0 to address 4096 of tile 1.
  const std::string good = R"({"phase":1,"transfers":[[0,[0],[[1,4096]],8,"Word32"]]})";
  // The phase in a message is the problem's own phase number and not its index: the bad second
  // problem has index 1 but is reported as phase 2. The transfer is given by its index from 0. The
  // tile count case uses the same valid problem, so only the count can be at fault.
  const Case cases[] = {
      {"tile count 0", R"({"schema_version":1,"tile_count":0,"phases":[)" + good + "]}",
       "Error: invalid exchange-schedule snapshot: tile count 0 is outside the Q40 topology\n"},
      {"bad second problem",
       R"({"schema_version":1,"tile_count":4,"phases":[)" + good +
           R"(,{"phase":2,"transfers":[[0,[2],[[1,0]],8,"Word32"]]}]})",
       "Error: invalid exchange-schedule snapshot: phase 2 transfer 0 has unaligned source "
       "address 0x2\n"},
      // A valid multicast of 28 words that also copies to its odd source tile: that copy's
      // teardown falls on the cycle after the first send at every offset.
      {"copy to the source tile tears down after the first send",
       R"({"schema_version":1,"tile_count":1472,"phases":[{"phase":16,"transfers":[[949,[311296],)"
       R"([[1469,524288],[809,524288],[1343,524544],[956,527552],[1128,534912],[88,524288],)"
       R"([585,524352],[1237,527552],[913,524288],[343,524288],[949,527552]],28,"Word32"]]}]})",
       "Error: exchange schedule is not encodable: unencodable initial send control\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run =
        run_tool({"schedule", write_temp_file("failing-snapshot.json", c.snapshot)});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(ScheduleAudit, OfSeveralFailingProblemsTheLowestIsReportedAtAnyWorkerCount) {
  // Problem 2 fails at once; problem 3, heavier and scheduled first, fails as well; problem 1 is
  // valid and problem 0 is heavier still.
  const std::string good = R"({"phase":1,"transfers":[[0,[0],[[1,4096]],8,"Word32"]]})";
  // This problem is large but valid. Transfer i goes from tile i % 4 to the next tile, so every
  // tile number stays below the tile count of 4. Its 64 words take 256 bytes and the buffers lie
  // 4096 bytes apart, so none overlap, and the highest source address, 4096 * 39 = 0x27000, is
  // well below the first destination at 0x80000. For i = 1 the text is
  // [1,[4096],[[2,528384]],64,"Word32"].
  std::string heavy = R"({"phase":0,"transfers":[)";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) heavy += ',';
    heavy += "[" + std::to_string(i % 4) + ",[" + std::to_string(4096 * i) + "],[[" +
             std::to_string((i + 1) % 4) + "," + std::to_string(0x80000 + 4096 * i) +
             "]],64,\"Word32\"]";
  }
  heavy += "]}";
  // The array order is heavy, good, then the two failing problems, which gives them indexes 0 to
  // 3. The last transfer of problem 3 names source tile 9 in a snapshot of 4 tiles, so its error
  // would read differently from the alignment error of problem 2.
  const std::string snapshot =
      R"({"schema_version":1,"tile_count":4,"phases":[)" + heavy + "," + good +
      R"(,{"phase":2,"transfers":[[0,[2],[[1,0]],8,"Word32"]]},)" +
      R"({"phase":3,"transfers":[[0,[0],[[1,0]],8,"Word32"],[0,[0],[[1,0]],8,"Word32"],)" +
      R"([0,[0],[[1,0]],8,"Word32"],[9,[0],[[1,0]],8,"Word32"]]}]})";
  const std::string path = write_temp_file("several-failing.json", snapshot);
  // The counts cover one worker, as many workers as problems, and more workers than problems. The
  // error must be chosen by position in the snapshot, because with several workers the order in
  // which failures occur can change from run to run.
  for (const char* workers : {"1", "4", "15"}) {
    SCOPED_TRACE(workers);
    const Outcome run = run_tool(Launch({"schedule", path}).with("MERIDEL_NUM_THREADS", workers));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "Error: invalid exchange-schedule snapshot: phase 2 transfer 0 has unaligned source "
              "address 0x2\n");
  }
}

// With several workers a snapshot file in the writers' layout is parsed in pieces side by side;
// any other layout, and any document that does not read, is read in one pass. Either way the
// run says what one worker says.
TEST(ScheduleAudit, ReadingInPiecesChangesNothingThatTheRunSays) {
  const std::string problem = R"({"phase":1,"transfers":[[0,[0],[[1,4096]],8,"Word32"]]})";
  const std::string bad = R"({"phase":2,"transfers":[[0,[2],[[1,0]],8,"Word32"]]})";
  const std::string head = R"({"schema_version":1,"tile_count":4,"phases":[)";
  std::string many = problem;
  // With the first copy this makes 31 problems of 55 characters each, separated by a comma and a
  // line feed.
  for (int i = 0; i < 30; ++i) many += ",\n" + problem;
  // The head takes 45 characters and each further problem 57 with its separator, so the text cut
  // at 700 characters holds eleven whole problems and ends inside the twelfth. The failing problem
  // stands last, after 31 valid ones.
  const std::pair<const char*, std::string> cases[] = {
      {"writers' layout", head + many + "]}\n"},
      {"a failing problem", head + many + "," + bad + "]}"},
      {"array form", "[1,4,[" + many + "]]"},
      {"keys in another order", R"({"tile_count":4,"schema_version":1,"phases":[)" + many + "]}"},
      {"trailing characters", head + many + "]}x"},
      {"cut short", (head + many + "]}").substr(0, 700)},
  };
  for (const auto& [name, snapshot] : cases) {
    SCOPED_TRACE(name);
    const std::string path = write_temp_file("pieces-snapshot.json", snapshot);
    // The run with one worker is the reference. Only the agreement of the two runs is tested, so
    // the successful and the failing layouts can share one loop.
    const Outcome one = run_tool(Launch({"schedule", path}).with("MERIDEL_NUM_THREADS", "1"));
    const Outcome four = run_tool(Launch({"schedule", path}).with("MERIDEL_NUM_THREADS", "4"));
    EXPECT_EQ(four.status, one.status);
    EXPECT_EQ(four.out, one.out);
    EXPECT_EQ(four.err, one.err);
  }
}

// The numbers of every `"key":[...]` list of `text`, in order.
std::vector<std::vector<std::uint64_t>> number_lists(const std::string& text,
                                                     const std::string& key) {
  std::vector<std::vector<std::uint64_t>> lists;
  // The opening quote is part of the search text, so looking for "tile_bytes" does not also find
  // the end of "unshared_tile_bytes". The text must have no spaces between the key, the colon and
  // the bracket.
  const std::string head = "\"" + key + "\":[";
  for (auto at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    std::vector<std::uint64_t> list;
    std::size_t i = at + head.size();
    while (i < text.size() && text[i] != ']') {
      std::size_t used = 0;
      // A 64-bit number has at most 20 digits, so 24 characters always hold it whole, and the long
      // rest of the text is not copied for each number. std::stoull stops at the first character
      // that is no digit and stores the length it read: for "12,4]" that is 2, after which the
      // comma is skipped. An empty list never enters the loop and yields an empty vector.
      list.push_back(std::stoull(text.substr(i, 24), &used));
      i += used;
      if (text[i] == ',') ++i;
    }
    lists.push_back(std::move(list));
  }
  return lists;
}

// The numbers that follow every `"key":` of `text`, in order.
std::vector<std::uint64_t> numbers_after(const std::string& text, const std::string& key) {
  std::vector<std::uint64_t> numbers;
  // The closing quote keeps "phase" from matching "phases". A number must follow every match,
  // since std::stoull throws when it finds none, so a key that also introduces a list or a string
  // cannot be used here.
  const std::string head = "\"" + key + "\":";
  for (auto at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    numbers.push_back(std::stoull(text.substr(at + head.size(), 24)));
  }
  return numbers;
}

// The example is too large to spell out its report, so the test checks relations instead: the same
// output for one and four workers, the phases of the snapshot repeated per configuration, and
// totals that agree with the lists they sum.
TEST(ScheduleAudit, ReportsEveryProblemOfTheQ40ExampleDeterministically) {
  const std::string example = ZELK_EXAMPLES_DIR "/q40-small.json";
  const Outcome one_worker =
      run_tool(Launch({"schedule", example}).with("MERIDEL_NUM_THREADS", "1"));
  ASSERT_EQ(one_worker.status, 0) << one_worker.err;
  EXPECT_EQ(one_worker.err, "");
  const Outcome four_workers =
      run_tool(Launch({"schedule", example}).with("MERIDEL_NUM_THREADS", "4"));
  EXPECT_EQ(four_workers.out, one_worker.out);

  const std::string& out = one_worker.out;
  // This has to stop the test, because on an empty text both find and size() - 1 would give the
  // largest size_t value and the one-line check below would pass.
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  EXPECT_EQ(out.find(' '), std::string::npos);
  EXPECT_EQ(out.rfind("{\"b1024\":{\"phases\":[{\"cycles\":", 0), 0u) << out.substr(0, 80);
  const auto current = out.find("},\"current\":{\"phases\":[");
  const auto original = out.find("},\"original\":{\"phases\":[");
  ASSERT_NE(current, std::string::npos);
  ASSERT_NE(original, std::string::npos);
  EXPECT_LT(current, original);

  // Every configuration lists the snapshot's phases in snapshot order.
  const std::string snapshot = read_file(example);
  const auto snapshot_phases = numbers_after(snapshot, "phase");
  const auto tile_count = numbers_after(snapshot, "tile_count").at(0);
  ASSERT_FALSE(snapshot_phases.empty());
  // The report holds three configurations one after another, so phases 1, 2 in the snapshot must
  // appear as 1, 2, 1, 2, 1, 2.
  std::vector<std::uint64_t> three_times;
  for (int i = 0; i < 3; ++i) {
    three_times.insert(three_times.end(), snapshot_phases.begin(), snapshot_phases.end());
  }
  EXPECT_EQ(numbers_after(out, "phase"), three_times);
  // An idle tile still holds the end word: every program is at least 4 bytes.
  const auto tile_bytes = number_lists(out, "tile_bytes");
  // The summing loop further down indexes tile_bytes by configuration and phase, so a wrong number
  // of lists must end the test here.
  ASSERT_EQ(tile_bytes.size(), three_times.size());
  for (const auto& list : tile_bytes) {
    EXPECT_EQ(list.size(), tile_count);
    EXPECT_TRUE(std::ranges::all_of(list, [](std::uint64_t b) { return b >= 4 && b % 4 == 0; }));
  }
  // "unshared_tile_bytes" sums each tile's bytes over the configuration's phases.
  const auto unshared = number_lists(out, "unshared_tile_bytes");
  ASSERT_EQ(unshared.size(), 3u);
  const std::size_t per_configuration = snapshot_phases.size();
  // The lists of all configurations lie in one flat sequence. With 5 phases, phase 2 of
  // configuration 1 is at index 1 * 5 + 2 = 7.
  for (std::size_t configuration = 0; configuration < 3; ++configuration) {
    std::vector<std::uint64_t> sums(tile_count, 0);
    for (std::size_t p = 0; p < per_configuration; ++p) {
      const auto& list = tile_bytes[configuration * per_configuration + p];
      // Both sizes bound the loop because the length check above does not stop the test: a list of
      // the wrong length then fails the comparison instead of being read past its end.
      for (std::size_t t = 0; t < list.size() && t < sums.size(); ++t) sums[t] += list[t];
    }
    EXPECT_EQ(unshared[configuration], sums);
  }
  for (const std::uint64_t shared : numbers_after(out, "shared_max_bytes")) EXPECT_GT(shared, 0u);
}

}  // namespace

namespace {

std::string sample_package_path() {
  return write_temp_file("sample-package.bin",
                         zelk_package::write_package(zelk_package::sample_application()));
}

TEST(EndToEnd, ReportLineOfASuccessfulRunGoesToStdoutAlone) {
  const Outcome run = run_tool({"patch", sample_package_path()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);  // one line, ended by its line feed
  EXPECT_EQ(run.out.rfind("{\"calls\":[", 0), 0u) << run.out;
}

// The two cases differ in when the loss shows. Without a reader the write itself fails with error
// 32, which the tool can report only because SIGPIPE is ignored; the signal's default action would
// end the process before it printed anything.
TEST(EndToEnd, PrintingFailures) {
  const std::string package = sample_package_path();
  // A reader that has gone away: the write fails and the run says so.
  const Outcome unread = run_tool(Launch({"patch", package}).stdout_as(Stream::Unread));
  EXPECT_EQ(unread.status, 1);
  EXPECT_EQ(unread.err, "Error: failed printing to stdout: Broken pipe (os error 32)\n");
  // A closed stdout is the null device by the time the report is written: it vanishes.
  const Outcome closed = run_tool(Launch({"patch", package}).stdout_as(Stream::Closed));
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(closed.err, "");
}

// 130 writes of 4148 words from tile 0 into one buffer of tile 1 follow each other, as each
// overwrites the last; then tile 1 forwards the buffer to tile 2 and tile 3 writes it once more.
// Tiles 1, 2 and 3 wait longer than one delay word holds (0x80000 cycles).
TEST(ScheduleAudit, WaitsLongerThanOneDelayWordAreReported) {
  // Each of the 130 transfers ends with a comma, and the two appended afterwards complete the list
  // without a trailing one. A buffer of 4148 words takes 16592 bytes, so the one at 524288 ends at
  // 540880, below the forwarding target at 589824.
  std::string transfers;
  for (int i = 0; i < 130; ++i) transfers += R"([0,[311296],[[1,524288]],4148,"Word32"],)";
  transfers += R"([1,[524288],[[2,589824]],4148,"Word32"],[3,[311296],[[1,524288]],4148,"Word32"])";
  const std::string snapshot =
      R"({"schema_version":1,"tile_count":4,"phases":[{"phase":1,"transfers":[)" + transfers +
      "]}]}";
  const Outcome run = run_tool({"schedule", write_temp_file("long-wait-snapshot.json", snapshot)});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto cycles = numbers_after(run.out, "cycles");
  // One problem in each of three configurations gives three cycle counts.
  ASSERT_EQ(cycles.size(), 3u);
  // The writes alone take 130 * 4148 = 539240 cycles at one word per cycle, which is above 0x80000
  // = 524288. A report that passes this bound therefore covers a wait too long for one delay word.
  for (const std::uint64_t c : cycles) EXPECT_GT(c, 130u * 4148);
}

}  // namespace

namespace {

TEST(EndToEnd, ANonBlockingStdoutGetsTheWholeReport) {
  // One zero per tile in each of three configurations: several times a pipe's 64 KiB.
  const std::string snapshot = write_temp_file("many-tiles.json", "[1, 65535, []]");
  std::string zeros = "0";
  // The list gets 65535 zeros and 65534 commas, 131069 characters, and the report contains it
  // three times.
  for (int tile = 1; tile < 65535; ++tile) zeros += ",0";
  // When a non-blocking pipe is full, write fails with EAGAIN instead of waiting. The tool must
  // carry on from where it stopped; giving up would cut the report short or end the run with an
  // error.
  const Outcome run = run_tool(Launch({"schedule", snapshot}).stdout_as(Stream::SlowNonBlocking));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Compared without printing: a failure would show almost 400 KB twice.
  EXPECT_EQ(run.out.size(), empty_report(zeros).size());
  EXPECT_TRUE(run.out == empty_report(zeros));
}

TEST(EndToEnd, ArgumentsNeverReachTheErrorReport) {
  // A path may hold any byte but NUL; none of it may move the terminal or forge a line.
  const std::string hostile = "\x1b[2J\r\nError: forged\a\x7F";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string_view err;
  };
  // The control characters and 0x7F are ASCII and so valid UTF-8, which leaves the appended 0xFF
  // as the only fault in the last case. The messages identify an argument by its position or role
  // and never repeat its text.
  const Case cases[] = {
      {"missing path",
       {"schedule", "/nonexistent/" + hostile},
       "Error: No such file or directory (os error 2)\n"},
      {"mode alone",
       {hostile},
       "Error: missing <input> argument; usage: meridel_audit <mode> <input>\n"},
      {"not UTF-8",
       {hostile, missing_path, hostile + "\xFF"},
       "Error: command-line argument 3 is not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = run_tool(c.arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

// Unlike the arguments, text from the snapshot is quoted in the error, so it has to be escaped
// there to keep the report on one line.
TEST(ScheduleAudit, SnapshotTextInTheErrorShowsItsControlCharactersEscaped) {
  const std::string snapshot = write_temp_file(
      "hostile-width.json",
      R"({"schema_version":1,"tile_count":4,"phases":[{"phase":0,"transfers":[{"source":0,)"
      R"("source_addresses":[0],"destinations":[{"tile":1,"address":0}],"words":2,)"
      R"("width":"\u001b[2J\r\nError: forged\u0000\u0007"}]}]})");
  const Outcome run = run_tool({"schedule", snapshot});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Error: unknown variant `\\u{1b}[2J\\r\\nError: forged\\0\\u{7}`, expected `Word32` or "
            "`Paired64` at line 1 column 202\n");
}

}  // namespace
