#include "core/text.h"

#include <gtest/gtest.h>

namespace kestrova::text {
namespace {

TEST(Clip, TrimsUnicodeWhiteSpaceAndCountsScalarValues) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  } cases[] = {
      {"  hello  ", 100, "hello"},
      {"\u3000\u00a0Anna\u2029\t", 100, "Anna"},
      {"\u200bzero-width stays\u200b", 100, "\u200bzero-width stays\u200b"},  // not White_Space
      {"äöü€😀x", 5, "äöü€😀"},
      {"abc", 0, ""},
      {"   ", 10, ""},
      {"  a  b  ", 3, "a  "},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.in, c.n), c.out) << c.in;
}

TEST(Clip, EmptyMeansAbsentForOptionalText) {
  EXPECT_EQ(clip_optional(" \n ", 10), std::nullopt);
  EXPECT_EQ(clip_optional(" x ", 10), "x");
}

TEST(Utf8, IllFormedSequencesAreReplaced) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ok", "ok"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xe2\x82", "\xEF\xBF\xBD"},                              // truncated euro sign
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.in), c.out);
  EXPECT_EQ(cut("€€€", 2), "€€");
}

}  // namespace
}  // namespace kestrova::text
