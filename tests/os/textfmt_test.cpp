#include <gtest/gtest.h>

#include "os/base/textfmt.h"

#include <cerrno>

#include "os/base/errno_text.h"

namespace kestrune {
namespace {

TEST(TextFmt, ShortestG) {
  struct Case {
    double v;
    const char* out;
  } cases[] = {{7, "7"},
               {1.5, "1.5"},
               {1e6, "1e+06"},
               {123456, "123456"},
               {1234567, "1.234567e+06"},
               {0.0001, "0.0001"},
               {0.00001, "1e-05"},
               {-2.25, "-2.25"},
               {0, "0"},
               {1e21, "1e+21"},
               {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(fmtG(c.v), c.out) << c.v;
}

TEST(TextFmt, PaddingCountsCodePoints) {
  EXPECT_EQ(padRight("ab", 4), "ab  ");
  EXPECT_EQ(padRight("显卡", 4), "显卡  ");
  EXPECT_EQ(padRight("toolong", 3), "toolong");
  EXPECT_EQ(padLeft("元", 3), "  元");
  EXPECT_EQ(codePoints("a显🙂"), 3u);
  EXPECT_EQ(codePoints(std::string("\xff\xfe", 2)), 2u);
}

TEST(TextFmt, Trims) {
  EXPECT_EQ(trimTrailingSlashes("http://a//"), "http://a");
  EXPECT_EQ(trimSpace(" \t x y \n"), "x y");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\u3000", ""},                                  // ideographic space
      {"\u3000KS-1\u00a0\u2003\n", "KS-1"},            // no-break, em space
      {"\u2028\u2029\u202f\u205f\u1680\u0085a", "a"},  // separators, NEL
      {"a\u3000b", "a\u3000b"},                        // inside stays
      {"中文", "中文"},                                // E4 B8 AD: a three-byte letter is no space
      {"\u3001", "\u3001"},                            // ideographic comma (E3 80 81)
      {"\u200b", "\u200b"},                            // zero width space is not white space
      {"\xe3\x80", "\xe3\x80"},                        // a cut sequence stays
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
  EXPECT_EQ(fmtFixed(2.5, 0), "2");
  EXPECT_EQ(fmtFixed(1.25, 1), "1.2");
}

// parseInt is the strict form (query values, path parts); parseDecimal reads
// what a program or /proc printed, surrounding white space included.
TEST(TextFmt, WholeIntegersOnly) {
  constexpr auto none = std::nullopt;
  struct Case {
    const char* in;
    std::optional<std::int64_t> strict, trimmed;
  } cases[] = {
      {"16", 16, 16},
      {" 16\n", none, 16},
      {"+8", 8, 8},
      {"-3", -3, -3},
      {"0", 0, 0},
      {"", none, none},
      {"+", none, none},
      {"-", none, none},
      {" ", none, none},
      {"12x", none, none},
      {"+-5", none, none},
      {"-+5", none, none},
      {"1 2", none, none},
      {"0x10", none, none},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MIN},
      {"9223372036854775808", none, none},
      {"-9223372036854775809", none, none},
      {"99999999999999999999", none, none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseInt(c.in), c.strict) << '"' << c.in << '"';
    EXPECT_EQ(parseDecimal(c.in), c.trimmed) << '"' << c.in << '"';
  }
}

// The description comes from the C library's table, for known and unknown
// numbers alike (an unknown one must not come back empty or crash).
TEST(ErrnoText, DescribesKnownAndUnknownNumbers) {
  struct Case {
    int err;
    const char* text;
  } cases[] = {{ENOENT, "No such file or directory"},
               {EACCES, "Permission denied"},
               {EEXIST, "File exists"},
               {99999, "errno 99999"}};
  for (const auto& c : cases) EXPECT_EQ(errnoText(c.err), c.text) << c.err;
}

}  // namespace
}  // namespace kestrune
