/*
 * Checks the escaping used for text on the wire, the JSON string escaper and the splitting of
 * lines at tabs. Escaped wire text holds no raw tab, so a line can be split first and its pieces
 * unescaped afterwards; the other order would cut values at their own tabs. The JSON escaper is
 * also compared with a simple byte-by-byte version kept here.
 */
#include <gtest/gtest.h>

#include "core/wire.h"

namespace kivo {
namespace {

TEST(WireEscape, RoundTripsEveryEscapedByte) {
  for (std::string s : {std::string("a\\b\tc\rd\ne"), std::string("\\\\\n\n"), std::string(""),
                        std::string("plain text"), std::string("tail\\")}) {
    EXPECT_EQ(wire_unescape(wire_escape(s)), s) << s;
  }
  // The round trip alone would also pass if both functions did nothing, so the escaped form is
  // pinned too.
  EXPECT_EQ(wire_escape("a\\b\tc\rd\ne"), "a\\\\b\\tc\\rd\\ne");
}

// An unknown escape loses its backslash, while a lone one at the end is kept. Pairs are consumed
// left to right, so two backslashes and an n give a backslash and an n, not a newline.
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

// The byte-by-byte rule, as the reference for the run-copying escape.
std::string json_escape_by_bytes(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the test below 0x20 and
    // index hex out of range.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

TEST(JsonEscape, EveryByteAtEveryPositionOfAWord) {
  // Runs are scanned eight bytes at a time: put each byte value at each
  // offset around a word boundary, between plain and non-ASCII neighbours.
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 18; ++at) {
      std::string s(18, 'a');
      s[at] = static_cast<char>(b);
      EXPECT_EQ(json_escape(s), json_escape_by_bytes(s)) << b << " at " << at;
      // The seven bytes in front shift s, so its second byte starts a new word.
      std::string u = "\xc3\xa9\xe2\x80\x94\xff\x80" + s + "\xf0\x9f\x98\x80";
      EXPECT_EQ(json_escape(u), json_escape_by_bytes(u)) << b << " at " << at;
    }
  }
}

TEST(JsonEscape, LargePayloadsWithQuotesControlBytesAndUtf8) {
  std::string s;
  s.reserve(3 * 1024 * 1024 + 64);
  // The unit is 37 bytes, an odd length, so repeats move its special bytes through every offset
  // within a word.
  const std::string unit = "lorem \"ipsum\" caf\xc3\xa9 \\ tab\tnl\n\x01\x1f\x7f \xe2\x80\x94 ";
  while (s.size() < 3 * 1024 * 1024) s += unit;
  EXPECT_EQ(json_escape(s), json_escape_by_bytes(s));
  const std::string plain(3 * 1024 * 1024 + 5, 'x');
  EXPECT_EQ(json_escape(plain), "\"" + plain + "\"");
}

TEST(JsonEscape, AppendsAfterWhatIsThere) {
  std::string out = "[";
  json_escape_append(out, "a\"b");
  out += ',';
  json_escape_append(out, "");
  EXPECT_EQ(out, "[\"a\\\"b\",\"\"");
}

// The result has one piece more than there are tabs, so empty input gives one empty piece.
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
