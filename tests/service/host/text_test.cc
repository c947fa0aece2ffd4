#include "service/host/text.h"

#include <string>

#include <gtest/gtest.h>

namespace varentad {
namespace {

TEST(CutUtf8, NeverSplitsACharacter) {
  struct Case {
    std::string text;
    size_t bound;
    std::string kept;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},                             // at the bound: untouched
      {"abcd", 3, "abc"},                            // plain bytes cut where asked
      {"ab\xC3\xA9", 3, "ab"},                       // a two-byte character across the bound
      {"a\xE2\x82\xAC", 3, "a"},                     // a three-byte one
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},  // a four-byte one that fits
      {"\xF0\x9F\x98\x80", 3, ""},                   // one that does not, nothing before it
  };
  for (const Case& c : cases) {
    std::string s = c.text;
    CutUtf8(&s, c.bound);
    EXPECT_EQ(s, c.kept) << c.bound;
  }
}

TEST(HexDigitValue, EitherCaseAndNothingElse) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  for (char c : std::string("gG/:@`x \0", 9)) EXPECT_EQ(HexDigitValue(c), -1) << int{c};
}

}  // namespace
}  // namespace varentad
