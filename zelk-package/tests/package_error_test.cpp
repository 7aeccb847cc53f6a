/*
 * Checks the three texts a PackageError renders: its message, its list of causes and its debug
 * form. A table pairs constructed errors with the exact expected texts, and one parameterized test
 * runs once per row, so a new row needs no other code.
 */
#include "zelk_package/package_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zelk_package::PackageError;

struct MessageCase {
  const char* name;
  PackageError error;
  std::string message;
  std::vector<std::string> causes;
  std::string debug;
};
// GoogleTest finds this by argument-dependent lookup and shows the case name instead of a dump of
// the struct's bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

// In the capnp, io, utf8 and schema_enum rows the message is a prefix followed by the single
// cause; the invalid rows have no causes. For utf8({3, 1}) the first number is the index of the
// bad byte and the second its length.
const MessageCase message_cases[] = {
    {"Capnp",
     PackageError::capnp("Message ends prematurely in first segment."),
     "Cap'n Proto error: Message ends prematurely in first segment.",
     {"Message ends prematurely in first segment."},
     "Capnp(\"Message ends prematurely in first segment.\")"},
    {"Io",
     PackageError::io({2}),
     "I/O error: No such file or directory (os error 2)",
     {"No such file or directory (os error 2)"},
     "Io(2)"},
    {"Utf8",
     PackageError::utf8({3, 1}),
     "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 3",
     {"invalid utf-8 sequence of 1 bytes from index 3"},
     "Utf8(Utf8Error { valid_up_to: 3, error_len: Some(1) })"},
    {"SchemaEnum",
     PackageError::schema_enum(4),
     "unknown schema enum value: Enum value or union discriminant 4 was not present in the "
     "schema.",
     {"Enum value or union discriminant 4 was not present in the schema."},
     "SchemaEnum(4)"},
    {"Invalid",
     PackageError::invalid("application has no tiles"),
     "invalid package: application has no tiles",
     {},
     "Invalid(\"application has no tiles\")"},
    // Texts that quote the input show control characters escaped, an embedded NUL included, and
    // everything else as it is.
    {"CapnpWithControlCharacters",
     PackageError::capnp(std::string("cut") + '\0' + "here\x1B[1A\nError: forged"),
     "Cap'n Proto error: cut\\0here\\u{1b}[1A\\nError: forged",
     {"cut\\0here\\u{1b}[1A\\nError: forged"},
     "Capnp(\"cut\\0here\\u{1b}[1A\\nError: forged\")"},
    {"InvalidQuotingAName",
     PackageError::invalid("empty or duplicate binding b\xC3\xA9l\x07\r"),
     "invalid package: empty or duplicate binding b\xC3\xA9l\\u{7}\\r",
     {},
     "Invalid(\"empty or duplicate binding b\xC3\xA9l\\u{7}\\r\")"},
};

class PackageErrorMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(PackageErrorMessageTest, RendersFixedTextAndCauses) {
  EXPECT_EQ(GetParam().error.message(), GetParam().message);
  EXPECT_EQ(GetParam().error.causes(), GetParam().causes);
  EXPECT_EQ(GetParam().error.debug(), GetParam().debug);
}

// Case names become part of the test names, so they must be non-empty, unique and made of ASCII
// letters and digits.
INSTANTIATE_TEST_SUITE_P(AllKinds, PackageErrorMessageTest, ::testing::ValuesIn(message_cases),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
