/*
 * Drives BufferedReader over memory, a whole file and a borrowed descriptor, comparing what fill,
 * consume and read_to_end deliver with the known content. The file cases write their data to the
 * test temp directory first and remove it at the end. The last case provokes system errors and
 * checks their text.
 */
#include "zelk_support/buffered_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

using zelk_support::BufferedReader;

// A failed read is recorded without stopping the test, so the bytes read up to then are still
// returned and compared.
std::string drain(BufferedReader& reader) {
  std::vector<unsigned char> out;
  EXPECT_TRUE(reader.read_to_end(out).has_value());
  return std::string(out.begin(), out.end());
}

TEST(BufferedReader, MemorySourceServesChunksInOrder) {
  auto reader = BufferedReader::from_bytes("abcdefg", 3);
  auto first = reader.fill();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 3u);
  reader.consume(1);
  EXPECT_EQ(reader.fill()->size(), 2u);  // the rest of the chunk, not a refill
  reader.consume(2);
  // Three bytes are gone by now, so the drain joins the windows "def" and "g".
  EXPECT_EQ(drain(reader), "defg");
  EXPECT_TRUE(reader.fill()->empty());
}

TEST(BufferedReader, FileSourceReadsPastTheBufferSize) {
  const std::string path = testing::TempDir() + "buffered_reader_test.bin";
  // Two full buffers and 5 bytes more make the drain cross refills and finish on a partly filled
  // buffer.
  const std::string content(BufferedReader::buffer_size * 2 + 5, 'x');
  std::ofstream(path, std::ios::binary) << content;
  auto reader = BufferedReader::open(path.c_str());
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->fill()->size(), BufferedReader::buffer_size);
  // The fill above was not consumed, so the drain still starts at the first byte.
  EXPECT_EQ(drain(*reader), content);
  std::remove(path.c_str());
}

TEST(BufferedReader, PositionedReadersShareAFileAndLeaveItsOffset) {
  const std::string path = testing::TempDir() + "buffered_reader_positioned.bin";
  std::string content;
  // The running numbers "0,1,2," make the text differ from place to place, so reading at a wrong
  // offset shows up; one repeated letter would hide it.
  for (std::size_t i = 0; content.size() < BufferedReader::buffer_size + 100; ++i) {
    content += std::to_string(i) + ',';
  }
  std::ofstream(path, std::ios::binary) << content;
  auto owner = BufferedReader::open(path.c_str());
  ASSERT_TRUE(owner.has_value());
  // The offsets cover the start, a place inside the first buffer, one beyond a buffer's length,
  // the exact end and a point past it, where pread reports 0 bytes.
  for (const std::size_t offset : {std::size_t{0}, std::size_t{7}, BufferedReader::buffer_size + 3,
                                   content.size(), content.size() + 10}) {
    SCOPED_TRACE(offset);
    auto positioned = BufferedReader::reading_at(owner->file_descriptor(), offset);
    EXPECT_EQ(drain(positioned), offset < content.size() ? content.substr(offset) : "");
  }
  // The owner still reads from the start.
  EXPECT_EQ(drain(*owner), content);
  std::remove(path.c_str());
}

TEST(BufferedReader, OpenAndReadFailuresCarryTheSystemText) {
  auto missing = BufferedReader::open("/nonexistent/meridel");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  // A directory can be opened read-only, and it is the read that fails with EISDIR.
  auto directory = BufferedReader::open("/");
  ASSERT_TRUE(directory.has_value());
  auto read = directory->fill();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "Is a directory (os error 21)");
}

}  // namespace
