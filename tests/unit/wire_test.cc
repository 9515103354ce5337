#include <gtest/gtest.h>

#include "core/wire.h"

namespace kivo {
namespace {

TEST(WireEscape, RoundTripsEveryEscapedByte) {
  for (std::string s : {std::string("a\\b\tc\rd\ne"), std::string("\\\\\n\n"), std::string(""),
                        std::string("plain text"), std::string("tail\\")}) {
    EXPECT_EQ(wire_unescape(wire_escape(s)), s) << s;
  }
  EXPECT_EQ(wire_escape("a\\b\tc\rd\ne"), "a\\\\b\\tc\\rd\\ne");
}

TEST(WireUnescape, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\\q", "q"},         {"a\\", "a\\"},       {"\\\\", "\\"}, {"\\n\\t\\r", "\n\t\r"},
      {"\\\\n", "\\n"},     {"x\\ y", "x y"},     {"\\", "\\"},  {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wire_unescape(c.in), c.out) << c.in;
}

TEST(JsonEscape, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {std::string("\x01", 1), "\"\\u0001\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\x1f", "\"\\u001f\""},
      {"é", "\"é\""},
      {"\"", "\"\\\"\""},
      {"\\", "\"\\\\\""},
      {"\t\n\r", "\"\\t\\n\\r\""},
      {"a/b", "\"a/b\""},
      {"\x7f", "\"\x7f\""},
      {"\xff\xfe", "\"\xff\xfe\""},  // bytes pass through, valid or not
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_escape(c.in), c.out);
}

TEST(SplitTabs, Table) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V out;
  } cases[] = {
      {"", V{""}},
      {"a\t", V{"a", ""}},
      {"\t", V{"", ""}},
      {"a\t\tb", V{"a", "", "b"}},
      {"one", V{"one"}},
      {"a\\tb", V{"a\\tb"}},  // no unescaping
  };
  for (const auto& c : cases) EXPECT_EQ(split_tabs(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kivo
