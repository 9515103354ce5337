// Text that is not well-formed Unicode, between real pages and the backend:
// each bad piece becomes U+FFFD, and the rest arrives whole.
#include <gtest/gtest.h>

#include "fixture.h"

namespace kivo::test {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

std::string next_call(Backend& b) {
  for (;;) {
    auto line = b.read_line();
    if (!line) return "<nothing>";
    if (line->rfind("CALL ", 0) == 0) return *line;
  }
}

class PageText : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(b.start());
    ASSERT_EQ(b.wait_page_ready(), "CALL main:2 [\"kivo:ready\",\"file://\"]");
    // The UTF-16 code units of a text, as the page holds it.
    b.send(eval("window.units = s => Array.prototype.map.call(s, c => c.charCodeAt(0)).join(',')"));
  }
  // The call id of the page's next call.
  std::string next_id() { return "main:" + std::to_string(++seq_); }
  Backend b;
  int seq_ = 2;
};

TEST_F(PageText, LoneSurrogatesInCallsBecomeReplacementCharacters) {
  struct Case {
    std::string js;       // a JS string literal the page sends
    std::string payload;  // what the backend receives, inside the JSON string
  } cases[] = {
      {"'a\\ud800b'", "a" + R + "b"},
      {"'a\\udc00b'", "a" + R + "b"},
      {"'end\\udbff'", "end" + R},
      {"'\\ude00\\ud83d twice'", R + R + " twice"},
      {"'pair \\ud83d\\ude00 kept'", "pair \xF0\x9F\x98\x80 kept"},
      {"'\\u00e9\\ud800\\u20ac \"q\" \\\\ \\t \\u0000'", "\xC3\xA9" + R + "\xE2\x82\xAC \\\"q\\\" \\\\ \\t \\u0000"},
      {"'x'.repeat(100000) + '\\ud800' + 'y'.repeat(7)", std::string(100000, 'x') + R + "yyyyyyy"},
  };
  for (const auto& c : cases) {
    b.send(eval("__invoke(" + c.js + ")"));
    EXPECT_EQ(next_call(b), "CALL " + next_id() + " [\"" + c.payload + "\",\"file://\"]")
        << c.js;
  }
  // Posted straight to the channel, without the bootstrap.
  b.send(eval("webkit.messageHandlers.kivo.postMessage('90:a\\ud800b:c')"));
  EXPECT_EQ(next_call(b), "CALL main:90 [\"a" + R + "b:c\",\"file://\"]");
}

// Bytes from the backend that are not well-formed UTF-8 reach the page
// mended, in scripts and in answers, instead of being lost whole.
TEST_F(PageText, IllFormedBytesFromTheBackendReachThePageMended) {
  struct Case {
    std::string bytes;  // between p and q
    std::string units;  // the UTF-16 code units the page gets, p and q included
  } cases[] = {
      {"\xED\xA0\x80", "112,65533,113"},               // a lone surrogate as some encoders write it
      {"\xED\xA0\xBD\xED\xB8\x80", "112,55357,56832,113"},  // a pair written the same way
      {"\xFF", "112,65533,113"},
      {"\xE2\x82", "112,65533,113"},
      {"\xC3\xA9", "112,233,113"},                     // well formed: untouched
  };
  for (const auto& c : cases) {
    const std::string shown = testing::PrintToString(c.bytes);
    // In a script.
    b.send("EVAL __invoke('eval ' + units('p" + c.bytes + "q'))");
    EXPECT_EQ(next_call(b), "CALL " + next_id() + " [\"eval " + c.units + "\",\"file://\"]")
        << shown;
    // In an answer.
    b.send(eval("__invoke('ask').then(v => __invoke('ret ' + units(v)))"));
    const std::string ask = next_id();
    ASSERT_EQ(next_call(b), "CALL " + ask + " [\"ask\",\"file://\"]");
    b.send("RET " + ask + " 0 \"p" + c.bytes + "q\"");
    EXPECT_EQ(next_call(b), "CALL " + next_id() + " [\"ret " + c.units + "\",\"file://\"]")
        << shown;
  }
}

// A lone surrogate the backend writes as a JSON escape is the page's to
// keep; sent back, it comes back mended.
TEST_F(PageText, EscapedLoneSurrogateInAnAnswerRoundTrips) {
  b.send(eval("__invoke('ask').then(v => { __invoke('units ' + units(v)); __invoke(v); })"));
  const std::string ask = next_id();
  ASSERT_EQ(next_call(b), "CALL " + ask + " [\"ask\",\"file://\"]");
  b.send("RET " + ask + " 0 \"p\\ud800q\"");
  EXPECT_EQ(next_call(b), "CALL " + next_id() + " [\"units 112,55296,113\",\"file://\"]");
  EXPECT_EQ(next_call(b), "CALL " + next_id() + " [\"p" + R + "q\",\"file://\"]");
}

}  // namespace
}  // namespace kivo::test
