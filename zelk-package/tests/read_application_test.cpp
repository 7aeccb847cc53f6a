#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "schema/application.capnp.h"
#include "zelk_package/application.h"
#include "zelk_package/package_writer.h"

namespace {

namespace schema = zelk_package::application_capnp;
using zelk_package::Application;
using zelk_package::PackageError;
using zelk_package::PackageHeader;
using zelk_package::write_package;
using zelk_package::write_zero_size_list_package;
using zelk_package::ZeroSizeList;
using Kind = PackageError::Kind;

std::expected<Application, PackageError> read_bytes(std::string bytes, std::size_t chunk = 8192) {
  return Application::read(zelk_support::BufferedReader::from_bytes(std::move(bytes), chunk));
}

// A file of `bytes` under the test's temporary directory; ctest runs tests in parallel
// processes, so the name carries the process id.
std::string temp_file(const std::string& name, const std::string& bytes) {
  const std::string path = testing::TempDir() + std::to_string(getpid()) + "-" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string words_to_bytes(const std::vector<std::uint32_t>& words) {
  std::string bytes(words.size() * 4, '\0');
  if (!words.empty()) std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

std::string serialize(capnp::MessageBuilder& message) {
  auto flat = capnp::messageToFlatArray(message);
  auto bytes = flat.asBytes();
  return std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
}

// A root with a valid header, for tests that then add what they need.
schema::Application::Builder header_root(capnp::MessageBuilder& message) {
  auto root = message.initRoot<schema::Application>();
  root.setFormatVersion(5);
  root.setTileMemoryBase(0x4C000);
  root.setTileMemorySize(0x9C000);
  root.setTarget("zelk21");
  return root;
}

std::vector<std::uint8_t> code(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> bytes(words.size() * 4);
  std::memcpy(bytes.data(), std::data(words), bytes.size());
  return bytes;
}

// Two tiles with code and data segments, bindings on both, a host exchange with two pages and
// two calls, profile plans with metadata and activities, and every carried field set.
Application realistic_application() {
  Application app;
  app.compiler_version = "zelkc 3.4.1";
  app.tiles = {
      {.physical_tile = 4,
       .opaque_word1 = 0x11,
       .opaque_word2 = 0x12,
       .opaque_word3 = 0x13,
       .segments = {{.tile_address = 0x4C000,
                     .memory_size = 0x40,
                     .flags = 1,
                     .data = code({0x19200000 | 0x60000, 0x18A00000 | (0x4D000 >> 2), 0x19300345,
                                   0x18900000 | (0x4E000 >> 2)})},
                    {.tile_address = 0x60000, .memory_size = 0x100, .flags = 6, .data = {1, 2, 3}},
                    {.tile_address = 0x70000, .memory_size = 0, .flags = 0, .data = {}}}},
      {.physical_tile = 5,
       .segments = {{.tile_address = 0x4C000,
                     .memory_size = 0x10,
                     .flags = 1,
                     .data = code({0x19500001, 0x18900000 | (0x4F000 >> 2)})}}},
  };
  app.inputs = {
      {.name = "in",
       .opaque_text = "f32",
       .opaque_words = {1, 2},
       .slices = {{.physical_tile = 4, .tile_address = 0x61000, .opaque_long = 9, .size = 0x40}}}};
  app.outputs = {{.name = "profile.cycles",
                  .opaque_text = "u32",
                  .opaque_words = {},
                  .slices = {{.physical_tile = 4, .tile_address = 0x60000, .size = 0x100},
                             {.physical_tile = 5, .tile_address = 0x60000, .size = 0x100}}}};
  app.weights = {{.name = "w\xC3\xA9ights", .opaque_text = "", .opaque_words = {}, .slices = {}}};
  app.host_exchange = {
      .opaque_word1 = 0xAA,
      .startup_page = 2,
      .startup_offset = 12,
      .pages = {{.id = 1, .size = 4096}, {.id = 2, .size = 16}},
      .page_ids = {2, 1},
      .host_calls = {{.name = "load",
                      .input_slices = {{.page = 1, .page_offset = 0, .opaque_long = 3, .size = 8},
                                       {.page = 1, .page_offset = 8, .size = 8}},
                      .output_slices = {},
                      .input_batch_ends = {1, 2},
                      .output_batch_ends = {},
                      .opaque_word1 = 7,
                      .opaque_word2 = 8,
                      .invocations = 3},
                     {.name = "store",
                      .input_slices = {},
                      .output_slices = {{.page = 2, .page_offset = 0, .size = 4}},
                      .input_batch_ends = {},
                      .output_batch_ends = {1}}},
  };
  app.entry_points = {{.name = "main", .opaque_word1 = 1, .opaque_word2 = 2}};
  app.device_config_writes = {{.config_address = 0x10, .value = 5},
                              {.config_address = 0x14, .value = 6}};
  app.profile_tiles = {{.physical_tile = 4,
                        .steps = {{.index = 0,
                                   .phase_word = 0x80000003,
                                   .epoch_word = 9,
                                   .kind = zelk_package::ProfileStepKind::Kind3,
                                   .opaque_word1 = 0x55,
                                   .opaque_text1 = "a",
                                   .opaque_text2 = "b",
                                   .metadata = {{"key", "value"}},
                                   .activities = {{.kind = zelk_package::ProfileActivityKind::Kind2,
                                                   .opaque_half = 0x1234,
                                                   .opaque_word1 = 1,
                                                   .opaque_word2 = 2,
                                                   .flag = true}}},
                                  {.index = 1,
                                   .phase_word = 4,
                                   .epoch_word = 10,
                                   .kind = zelk_package::ProfileStepKind::Kind0,
                                   .opaque_word1 = 0,
                                   .opaque_text1 = "",
                                   .opaque_text2 = "",
                                   .metadata = {},
                                   .activities = {}}}}};
  app.debug_symbols = {{.name = "zelk_stack_static_sample_cycle", .value = 0x4D000},
                       {.name = "zelk_stack_static_patch_row", .value = 0x4F000},
                       {.name = "static_patch_repeat_tables", .value = 0x4E000}};
  app.debug_regions = {{.name = "stack", .physical_tile = 4, .tile_address = 0x80000, .size = 64},
                       {.name = "host", .physical_tile = 0xFFFFFFFF, .tile_address = 0, .size = 8}};
  return app;
}

TEST(ApplicationTest, DefaultApplicationHasVersionAndNoTiles) {
  const Application app;
  EXPECT_EQ(app.compiler_version, "0.1.0");
  EXPECT_TRUE(app.tiles.empty());
  EXPECT_TRUE(app.host_exchange.host_calls.empty());
  EXPECT_EQ(app.host_exchange.startup_offset, 0u);
  auto valid = app.validate();
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(valid.error().message(), "invalid package: application has no tiles");
}

TEST(ApplicationTest, SharedBytesShareWhenCopiedAndCompareByContents) {
  using zelk_package::SharedBytes;
  SharedBytes bytes = std::vector<std::uint8_t>{1, 2, 3};
  const SharedBytes copy = bytes;
  EXPECT_EQ(copy.data(), bytes.data());
  bytes = {};
  EXPECT_TRUE(copy == SharedBytes({1, 2, 3}));
  EXPECT_FALSE(copy == SharedBytes({1, 2}));
  EXPECT_TRUE(bytes == SharedBytes(std::vector<std::uint8_t>{}));
}

TEST(ReadApplicationTest, ReadsBackEveryFieldWhateverTheReadSize) {
  const Application app = realistic_application();
  const std::string bytes = write_package(app);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{8192}}) {
    SCOPED_TRACE(chunk);
    auto read = read_bytes(bytes, chunk);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_TRUE(*read == app);
  }
}

TEST(ReadApplicationTest, ReadsAMessageAboveTheDefaultTraversalLimit) {
  // 120 tiles of 576 KiB code: more than 8 Mi words.
  Application app;
  for (std::uint32_t t = 0; t < 120; ++t) {
    app.tiles.push_back({.physical_tile = t,
                         .segments = {{.tile_address = 0x4C000,
                                       .memory_size = 0x90000,
                                       .flags = 1,
                                       .data = std::vector<std::uint8_t>(0x90000, 0x5A)}}});
  }
  const std::string bytes = write_package(app);
  ASSERT_GT(bytes.size(), std::size_t{8} << 23);
  auto read = read_bytes(bytes);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->tiles.size(), 120u);
  EXPECT_EQ(read->tiles[119].segments[0].data, app.tiles[119].segments[0].data);
}

// Whatever follows the message, in the same stream, is never read: not as another message, not
// as part of this one, and not as room for its limits.
TEST(ReadApplicationTest, IgnoresWhatFollowsTheMessage) {
  const Application app = realistic_application();
  const std::string bytes = write_package(app);
  const struct {
    const char* name;
    std::string after;
  } cases[] = {
      {"Text", "trailing text\n"},
      {"PartialWord", "\x01\x02\x03"},
      {"AnotherPackage", write_package(Application{})},
      {"BrokenTable", words_to_bytes({0xFFFFFFFF, 7})},
      {"Megabyte", std::string(std::size_t{1} << 20, '\x5A')},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{8192}}) {
      SCOPED_TRACE(std::string(c.name) + " in fills of " + std::to_string(chunk));
      auto read = read_bytes(bytes + c.after, chunk);
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_TRUE(*read == app);
    }
  }
}

// A pipe that has delivered a whole package and stays open: the read must end with the message
// instead of waiting for an end of stream that never comes. Closing the write end after a while
// ends a read that waits, so a fault fails the test instead of hanging it.
TEST(ReadApplicationTest, ReadsAPackageFromAPipeLeftOpen) {
  const Application app = realistic_application();
  for (const std::string& after : {std::string(), std::string("more bytes that are not read")}) {
    SCOPED_TRACE(after);
    const std::string bytes = write_package(app) + after;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_LT(bytes.size(), std::size_t{4096});  // the pipe holds it all without a reader
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    auto input = zelk_support::BufferedReader::open(("/dev/fd/" + std::to_string(fds[0])).c_str());
    close(fds[0]);
    ASSERT_TRUE(input.has_value());
    auto reading =
        std::async(std::launch::async, [&input] { return Application::read(std::move(*input)); });
    const bool ended = reading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    close(fds[1]);
    auto read = reading.get();
    EXPECT_TRUE(ended) << "the read waited for bytes after the message";
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_TRUE(*read == app);
  }
}

// A regular file is mapped rather than read through the buffer. Every file must read as its bytes
// do from a stream: the same application, or the same error with the same cause.
TEST(ReadApplicationTest, ReadsAFileAsItsBytesReadFromAStream) {
  const std::string package = write_package(realistic_application());
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"Package", package},
      {"TrailingBytes", package + "\x01\x02\x03"},
      {"TrailingPackage", package + package},
      {"CutInTheLastWord", package.substr(0, package.size() - 1)},
      {"CutAfterTheTable", package.substr(0, 8)},
      {"CutInTheTable", package.substr(0, 6)},
      {"OneByte", std::string(1, '\0')},
      {"Empty", ""},
      {"TooManySegments", words_to_bytes({511, 0})},
      {"LyingTable", words_to_bytes({0, 0xFFFFFFFF}) + std::string(std::size_t{1} << 20, '\0')},
      {"OverTheRecordBudget", write_zero_size_list_package(ZeroSizeList::Inputs, 64 * 1024, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = temp_file(c.name, c.bytes);
    auto file = zelk_support::BufferedReader::open(path.c_str());
    ASSERT_TRUE(file.has_value());
    auto from_file = Application::read(std::move(*file));
    unlink(path.c_str());
    auto from_stream = read_bytes(c.bytes);
    ASSERT_EQ(from_file.has_value(), from_stream.has_value());
    if (from_file.has_value()) {
      EXPECT_TRUE(*from_file == *from_stream);
    } else {
      EXPECT_EQ(from_file.error().message(), from_stream.error().message());
      EXPECT_EQ(from_file.error().causes(), from_stream.error().causes());
    }
  }
}

// Segment contents stay in the memory the package was read into (a mapping of the file, or the
// message read from a stream); a copy of a segment keeps them after the application, and the
// file, are gone.
TEST(ReadApplicationTest, SegmentsOutliveTheApplicationTheyWereReadFrom) {
  const Application app = realistic_application();
  const std::string path = temp_file("package", write_package(app));
  for (bool mapped : {true, false}) {
    SCOPED_TRACE(mapped ? "file" : "stream");
    auto input = mapped ? zelk_support::BufferedReader::open(path.c_str())
                        : zelk_support::BufferedReader::from_bytes(write_package(app));
    ASSERT_TRUE(input.has_value());
    auto read = std::make_optional(Application::read(std::move(*input)));
    ASSERT_TRUE(read->has_value()) << read->error().message();
    const zelk_package::Segment segment = (*read)->tiles.at(0).segments.at(0);
    read.reset();
    EXPECT_TRUE(segment == app.tiles[0].segments[0]);
  }
  unlink(path.c_str());
}

// A file whose reader has taken bytes already is read on from there, not mapped from its start.
TEST(ReadApplicationTest, ReadsOnFromWhereAFileReaderStands) {
  const Application app = realistic_application();
  const std::string prefix = "8 bytes!";
  const std::string path = temp_file("after-prefix", prefix + write_package(app));
  auto input = zelk_support::BufferedReader::open(path.c_str());
  unlink(path.c_str());
  ASSERT_TRUE(input.has_value());
  auto filled = input->fill();
  ASSERT_TRUE(filled.has_value());
  ASSERT_GE(filled->size(), prefix.size());
  input->consume(prefix.size());
  auto read = Application::read(std::move(*input));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_TRUE(*read == app);
}

// A list of structs with no data and no pointers costs nothing on the wire past its tag, yet each
// element becomes a whole record. Such lists read while their records fit the message's budget
// and are refused before any of them is built once they do not; bytes after the message give the
// budget nothing.
TEST(ReadApplicationTest, BoundsWhatZeroSizeListElementsExpandTo) {
  constexpr std::uint32_t elements = 64 * 1024;  // 9 MiB of host calls, 7 MiB of bindings
  constexpr std::size_t mib = std::size_t{1} << 20;
  const std::string budget_text = "Exceeded the message's record budget";
  const struct {
    const char* name;
    ZeroSizeList list;
    std::size_t message_bytes;
    std::size_t trailing_bytes;
    std::string refusal;  // empty: the package reads
  } cases[] = {
      {"HostCallsInFourMegabytes", ZeroSizeList::HostCalls, 4 * mib, 0, ""},
      {"HostCallsInOneMegabyte", ZeroSizeList::HostCalls, mib, 0, budget_text},
      {"InputsInOneMegabyte", ZeroSizeList::Inputs, mib, 0, budget_text},
      {"ProfileStepsInOneMegabyte", ZeroSizeList::ProfileSteps, mib, 0, budget_text},
      // A tiny message: the reader's own traversal limit refuses it, however much follows it.
      {"HostCallsBeforeFourMegabytesOfPadding", ZeroSizeList::HostCalls, 0, 4 * mib,
       "traversal limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = write_zero_size_list_package(c.list, elements, c.message_bytes) +
                              std::string(c.trailing_bytes, '\0');
    auto read = read_bytes(bytes);
    if (c.refusal.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(read->host_exchange.host_calls.size(), elements);
      EXPECT_TRUE(read->host_exchange.host_calls.back() == zelk_package::HostCall{});
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind(), Kind::Capnp);
      EXPECT_NE(read.error().message().find(c.refusal), std::string::npos)
          << read.error().message();
    }
  }
}

// Metadata entries whose texts are null are the densest records the schema writes: 16 bytes on
// the wire, 64 as records. A package of little else still fits the record budget.
TEST(ReadApplicationTest, ReadsThePackageOfDensestRecords) {
  constexpr unsigned entries = 200'000;
  capnp::MallocMessageBuilder message;
  auto root = header_root(message);
  root.initTiles(1);
  root.initProfileTiles(1)[0].initSteps(1)[0].initMetadata(entries);
  auto read = read_bytes(serialize(message));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->profile_tiles.at(0).steps.at(0).metadata.size(), entries);
}

struct HeaderCase {
  const char* name;
  PackageHeader header;
};

TEST(ReadApplicationTest, RefusesEveryHeaderMismatch) {
  const HeaderCase cases[] = {
      {"FormatVersion4", {.format_version = 4}},
      {"OtherTarget", {.target = "zelk2"}},
      {"EmptyTarget", {.target = ""}},
      {"TileMemoryBase", {.tile_memory_base = 0x4C004}},
      {"TileMemorySize", {.tile_memory_size = 0x9C001}},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_bytes(write_package(realistic_application(), c.header));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "invalid package: incompatible package header");
  }
}

TEST(ReadApplicationTest, NullTargetReadsAsEmptyText) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::Application>();
  root.setFormatVersion(5);
  root.setTileMemoryBase(0x4C000);
  root.setTileMemorySize(0x9C000);
  root.initTiles(1);
  auto read = read_bytes(serialize(message));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "invalid package: incompatible package header");
}

TEST(ReadApplicationTest, ChecksTheVersionBeforeTheTargetAndTheTargetTextBeforeItsValue) {
  // Version 4 with a target pointer into nowhere: the target is never read.
  capnp::MallocMessageBuilder broken;
  header_root(broken).setFormatVersion(4);
  std::string bytes = serialize(broken);
  // Root struct: segment table (8 bytes), root pointer, 2 data words, then pointer 1.
  const std::size_t target_pointer = 8 + 8 + 16 + 8;
  const std::uint64_t far_to_nowhere = 0x0000'0007'0000'0002;  // far pointer into segment 7
  std::memcpy(bytes.data() + target_pointer, &far_to_nowhere, 8);
  auto read = read_bytes(bytes);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "invalid package: incompatible package header");

  // The same pointer with version 5 is a message reader failure.
  std::memcpy(bytes.data() + 8 + 8, "\x05\0\0\0", 4);
  read = read_bytes(bytes);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), Kind::Capnp);

  // Version 5 with a target that is not UTF-8 is a UTF-8 error even when the base is wrong.
  read = read_bytes(
      write_package(realistic_application(), {.target = "zelk\xFF", .tile_memory_base = 0}));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(),
            "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 4");
  EXPECT_EQ(read.error().causes(),
            std::vector<std::string>{"invalid utf-8 sequence of 1 bytes from index 4"});
}

TEST(ReadApplicationTest, ShortRootDataSectionReadsZeroTileMemorySize) {
  // One segment: root pointer to a struct of one data word and two pointers; pointer 1 is the
  // text "zelk21" (7 bytes with its NUL) right after the struct.
  const std::vector<std::uint32_t> words = {
      0,          5,           // segment table: 1 segment of 5 words
      0x00000000, 0x00020001,  // root: struct at offset 0, 1 data word, 2 pointers
      5,          0x4C000,     // format_version, tile_memory_base
      0,          0,           // pointer 0: null compiler version
      0x00000001, 0x0000003A,  // pointer 1: byte list at offset 0, 7 elements
      0x6B6C657A, 0x00003132,  // "zelk21\0"
  };
  auto read = read_bytes(words_to_bytes(words));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "invalid package: incompatible package header");
  // With a full data section the same package passes the header and has no tiles.
  capnp::MallocMessageBuilder message;
  header_root(message);
  read = read_bytes(serialize(message));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "invalid package: application has no tiles");
}

TEST(ReadApplicationTest, FramingFailuresAreMessageReaderErrors) {
  const std::vector<std::uint32_t> one_word_root = {0, 1, 0, 0};
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"Empty", ""},
      {"HalfSegmentCount", std::string("\0\0", 2)},
      {"NoSegmentSize", words_to_bytes({0})},
      {"ShorterThanSegment", words_to_bytes({0, 2, 0, 0})},
      {"AnnouncesHugeSegments", words_to_bytes({1, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0})},
      // Past the size at which the buffer is sized from the table, which must not be trusted.
      {"AnnouncesHugeSegmentsAfterAMegabyte",
       words_to_bytes({1, 0xFFFFFFFF, 0xFFFFFFFF, 0}) + std::string(std::size_t{3} << 20, '\0')},
      {"TableCutShort", words_to_bytes({2, 1, 1})},
      {"TooManySegments", words_to_bytes({511, 0})},
      {"AbsurdSegmentCount", words_to_bytes({0xFFFFFFFF, 0})},
      {"NullRoot", words_to_bytes(one_word_root)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_bytes(c.bytes);
    ASSERT_FALSE(read.has_value());
    // A null root reads as a struct of defaults and fails the header check instead.
    EXPECT_EQ(read.error().kind(),
              std::string_view(c.name) == "NullRoot" ? Kind::Invalid : Kind::Capnp);
    EXPECT_EQ(read.error().causes().size(), read.error().kind() == Kind::Capnp ? 1u : 0u);
  }
}

TEST(ReadApplicationTest, AcceptsTheLargestSegmentCount) {
  // A valid one-segment package re-framed as 511 segments, the 510 after the first empty.
  capnp::MallocMessageBuilder message;
  header_root(message);
  const std::string single = serialize(message);
  std::uint32_t first_size;
  std::memcpy(&first_size, single.data() + 4, 4);
  std::vector<std::uint32_t> table(512, 0);  // count word, 511 sizes: 2048 bytes, word-aligned
  table[0] = 510;
  table[1] = first_size;
  auto read = read_bytes(words_to_bytes(table) + single.substr(8));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "invalid package: application has no tiles");
}

TEST(ReadApplicationTest, TextWithoutTerminatorIsAMessageReaderError) {
  std::string bytes = write_package(realistic_application());
  auto at = bytes.find(std::string("zelk21\0", 7));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 6] = 'X';
  auto read = read_bytes(bytes);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), Kind::Capnp);
  EXPECT_EQ(read.error().message(), "Cap'n Proto error: " + read.error().causes().at(0));
}

TEST(ReadApplicationTest, AmplifiedListIsRefusedInsteadOfExpanded) {
  // A root whose tile list claims 2^28 elements of zero words each, in a 9-word message.
  const std::vector<std::uint32_t> words = {
      0,          8,
      0x00000000, 0x00030002,  // root: struct at offset 0, 2 data words, 3 pointers
      5,          0x4C000,
      0x9C000,    0,           // header words
      0,          0,           // pointer 0: null compiler version
      0x00000009, 0x0000003A,  // pointer 1: byte list 2 words on, 7 elements
      0x00000001, 0x00000007,  // pointer 2: inline-composite list right after, 0 words
      0x40000000, 0x00000000,  // its tag: 2^28 structs of no data and no pointers
      0x6B6C657A, 0x00003132,  // "zelk21\0"
  };
  auto read = read_bytes(words_to_bytes(words));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), Kind::Capnp);
  EXPECT_NE(read.error().message().find("traversal limit"), std::string::npos)
      << read.error().message();
}

TEST(ReadApplicationTest, ReadingADirectoryFailsWithTheSystemText) {
  auto dir = zelk_support::BufferedReader::open("/");
  ASSERT_TRUE(dir.has_value());
  auto read = Application::read(std::move(*dir));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "Cap'n Proto error: Is a directory (os error 21)");
}

TEST(ReadApplicationTest, NullPointersReadAsEmptyValues) {
  // No compiler version and no host exchange; one tile so that validation passes.
  capnp::MallocMessageBuilder message;
  auto root = header_root(message);
  root.initTiles(1)[0].setPhysicalTile(3);
  auto read = read_bytes(serialize(message));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->compiler_version, "");
  EXPECT_TRUE(read->host_exchange == zelk_package::HostExchange{});
  EXPECT_EQ(read->tiles.at(0).physical_tile, 3u);
}

TEST(ReadApplicationTest, HostCallWithoutDataSectionHasOneInvocation) {
  // The call list is written as a list of bindings: elements of no data words whose pointer 0
  // is the name.
  capnp::MallocMessageBuilder message;
  auto root = header_root(message);
  root.initTiles(1);
  auto host = root.initHostExchange();
  host.initPages(1)[0].setSize(4);
  capnp::AnyStruct::Builder(schema::HostExchange::Builder(host))
      .getPointerSection()[2]
      .initAs<capnp::List<schema::Binding>>(1)[0]
      .setName("call");
  auto read = read_bytes(serialize(message));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->host_exchange.host_calls.size(), 1u);
  EXPECT_EQ(read->host_exchange.host_calls[0].name, "call");
  EXPECT_EQ(read->host_exchange.host_calls[0].invocations, 1u);

  // A stored word of 1 is 0 invocations.
  Application app = realistic_application();
  app.host_exchange.host_calls[1].invocations = 0;
  auto refused = read_bytes(write_package(app));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid package: host call store has no invocations");
}

struct FaultCase {
  const char* name;
  std::function<void(Application&)> fault;
  std::string message;
};

// Writes the realistic application with each case's fault and expects reading it back to fail with
// the case's message, on one line.
void expect_read_failures(std::span<const FaultCase> cases) {
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Application app = realistic_application();
    c.fault(app);
    auto read = read_bytes(write_package(app));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.message);
    EXPECT_EQ(read.error().message().find('\n'), std::string::npos);
  }
}

// Conversion faults, alone and in pairs: lists convert in a fixed order and the first failing
// field ends the read.
TEST(ReadApplicationTest, ReportsTheFirstConversionFault) {
  using zelk_package::ProfileActivityKind;
  using zelk_package::ProfileStepKind;
  const std::string enum_text = "unknown schema enum value: Enum value or union discriminant ";
  const std::string utf8_text = "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index ";
  const FaultCase cases[] = {
      {"StepKind4", [](Application& a) { a.profile_tiles[0].steps[0].kind = ProfileStepKind{4}; },
       enum_text + "4 was not present in the schema."},
      {"ActivityKind3",
       [](Application& a) {
         a.profile_tiles[0].steps[0].activities[0].kind = ProfileActivityKind{3};
       },
       enum_text + "3 was not present in the schema."},
      {"CompilerVersion", [](Application& a) { a.compiler_version = "v\xFF"; }, utf8_text + "1"},
      {"InputsBeforeProfile",
       [](Application& a) {
         a.profile_tiles[0].steps[0].kind = ProfileStepKind{4};
         a.inputs[0].opaque_text = "\x80";
       },
       utf8_text + "0"},
      {"OpaqueText1BeforeKind",
       [](Application& a) {
         a.profile_tiles[0].steps[0].kind = ProfileStepKind{4};
         a.profile_tiles[0].steps[0].opaque_text1 = "ab\xC0";
       },
       utf8_text + "2"},
      {"KindBeforeOpaqueText2",
       [](Application& a) {
         a.profile_tiles[0].steps[0].kind = ProfileStepKind{7};
         a.profile_tiles[0].steps[0].opaque_text2 = "\xC0";
       },
       enum_text + "7 was not present in the schema."},
      {"HostCallName", [](Application& a) { a.host_exchange.host_calls[0].name = "lo\xE2\x82"; },
       "invalid UTF-8 text: incomplete utf-8 byte sequence from index 2"},
      {"MetadataValue",
       [](Application& a) { a.profile_tiles[0].steps[0].metadata[0].value = "\xFF"; },
       utf8_text + "0"},
      {"EntryPointName", [](Application& a) { a.entry_points[0].name = "\xFF"; }, utf8_text + "0"},
      {"DebugSymbolBeforeRegion",
       [](Application& a) {
         a.debug_regions[0].name = "\xFF";
         a.debug_symbols[1].name = "x\xFF";
       },
       utf8_text + "1"},
      {"ConversionBeforeValidation",
       [](Application& a) {
         a.tiles.clear();
         a.debug_regions[1].name = "\xFF";
       },
       utf8_text + "0"},
      {"Validation", [](Application& a) { a.tiles[1].physical_tile = 4; },
       "invalid package: duplicate physical tile 4"},
  };
  expect_read_failures(cases);
}

// Names read from the package reach messages with their control characters escaped and nothing
// else changed, so no name can move the terminal or forge another line of an error report.
TEST(ReadApplicationTest, ShowsNamesInMessagesWithControlCharactersEscaped) {
  const FaultCase cases[] = {
      {"DuplicateBinding",
       [](Application& a) {
         a.inputs[0].name = "in\x1B[2J\r\nError: forged";
         a.weights[0].name = a.inputs[0].name;
       },
       "invalid package: empty or duplicate binding in\\u{1b}[2J\\r\\nError: forged"},
      {"BindingSlice",
       [](Application& a) {
         a.inputs[0].name =
             "a\x07"
             "b";
         a.inputs[0].slices[0].size = 0x100000000;
       },
       "invalid package: binding a\\u{7}b slice is too large"},
      {"HostCallInvocations",
       [](Application& a) {
         a.host_exchange.host_calls[0].name = std::string("lo\0ad\x7F", 6);
         a.host_exchange.host_calls[0].invocations = 0;
       },
       "invalid package: host call lo\\0ad\\u{7f} has no invocations"},
      {"HostCallBatch",
       [](Application& a) {
         a.host_exchange.host_calls[0].name = "l\toad";
         a.host_exchange.host_calls[0].input_batch_ends = {0, 2};
       },
       "invalid package: host call l\\toad has invalid input batch boundary 0"},
      {"HostCallPage",
       [](Application& a) {
         a.host_exchange.host_calls[0].name = "x\ny";
         a.host_exchange.host_calls[0].input_slices[0].page = 9;
       },
       "invalid package: host call x\\ny references missing page"},
      {"PrintableTextUnchanged",
       [](Application& a) {
         a.host_exchange.host_calls[0].name = "charg\xC3\xA9 \"\\\"";
         a.host_exchange.host_calls[0].invocations = 0;
       },
       "invalid package: host call charg\xC3\xA9 \"\\\" has no invocations"},
  };
  expect_read_failures(cases);
}

}  // namespace
