#include <gtest/gtest.h>

#include "core/utf8.h"

namespace kivo {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, MendingKeepsWellFormedTextAndReplacesEachBadPart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
      {std::string("nul \0 kept", 10), std::string("nul \0 kept", 10)},
      // A lone surrogate as encoders that let it through write it.
      {"a\xED\xA0\x80" "b", "a" + R + "b"},
      {"a\xED\xB0\x80" "b", "a" + R + "b"},
      {"\xED\xBF\xBF", R},
      // Two that form a pair stand for one character.
      {"a\xED\xA0\xBD\xED\xB8\x80" "b", "a\xF0\x9F\x98\x80" "b"},
      // Low then high is no pair.
      {"\xED\xB0\x80\xED\xA0\x80", R + R},
      // A stray byte, a lead without its continuation, a cut sequence.
      {"a\xFF" "b", "a" + R + "b"},
      {"a\x80" "b", "a" + R + "b"},
      {"a\xC3" "b", "a" + R + "b"},
      {"a\xE2\x82" "b", "a" + R + "b"},
      {"end\xF0\x9F\x98", "end" + R},
      // Over-long forms and code points past U+10FFFF: one per byte.
      {"\xC0\xAF", R + R},
      {"\xE0\x80\xAF", R + R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},
      {"\xF5\x80", R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_mended(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(utf8_well_formed(utf8_mended(c.in)));
    EXPECT_EQ(utf8_well_formed(c.in), c.in == c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, Utf16Units) {
  EXPECT_EQ(utf16_units(""), 0u);
  EXPECT_EQ(utf16_units("abc"), 3u);
  EXPECT_EQ(utf16_units("\xC3\xA9\xE2\x82\xAC"), 2u);
  EXPECT_EQ(utf16_units("a\xF0\x9F\x98\x80" "b"), 4u);
}

TEST(Utf8, JsonStringLiterals) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"\"\"", ""},
      {"\"a\\ud800b\"", "a" + R + "b"},
      {"\"\\udc00\"", R},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\ud83d\\u0041\"", R + "A"},
      {"\"\\ude00\\ud83d\"", R + R},
      {"\"x\\ud800\"", "x" + R},
      {"\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u0000 \\u00e9\"", std::string("\" \\ / \b \f \n \r \t \0 \xC3\xA9", 20)},
      {"\"raw \xC3\xA9 \xF0\x9F\x98\x80\"", "raw \xC3\xA9 \xF0\x9F\x98\x80"},
      {"", std::nullopt},
      {"\"", std::nullopt},
      {"abc", std::nullopt},
      {"\"a\"b\"", std::nullopt},
      {"\"\\x\"", std::nullopt},
      {"\"\\u12\"", std::nullopt},
      {"\"\\\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kivo
