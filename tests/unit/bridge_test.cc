/*
 * Checks the text that passes between the host and its pages: RET and EVAL lines coming in, CALL
 * lines going out, and the scripts that carry an answer back into a page. A page's message becomes
 * a CALL line with an id; the RET line that answers it repeats that id, reply_target finds the
 * window and call number in it, and resolve_script builds the script for that call. Since the
 * protocol is made of lines, much of this is about escaping and about payloads arriving whole.
 */
#include <gtest/gtest.h>

#include "core/bridge.h"
#include "core/wire.h"

namespace kivo {
namespace {

// The flag is read as far as it is a number: "1x" is 1 and "abc" is 0. The space after it is
// required even when the JSON is empty, so "RET main:1 0" is refused.
TEST(Bridge, RetLines) {
  struct Case {
    std::string line;
    bool taken;
    std::string id;
    int32_t flag;
    std::string json;
  } cases[] = {
      {"RET main:1 0 {\"a\":1}", true, "main:1", 0, "{\"a\":1}"},
      {"RET main:1 1 ", true, "main:1", 1, ""},
      {"RET q9 -3 x y z", true, "q9", -3, "x y z"},
      {"RET w:2 1x \\n raw", true, "w:2", 1, "\\n raw"},  // json is taken raw
      {"RET w:2 abc 1", true, "w:2", 0, "1"},
      {"RET main:1 0", false, "", 0, ""},
      {"RET main:1", false, "", 0, ""},
      {"RET ", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Req> out;
    ASSERT_EQ(parse_ret(c.line, out), c.taken) << c.line;
    if (!c.taken) continue;
    auto& r = static_cast<ReplyReq&>(*out);
    EXPECT_EQ(r.id, c.id) << c.line;
    EXPECT_EQ(r.flag, c.flag) << c.line;
    EXPECT_EQ(r.json, c.json) << c.line;
  }
}

// Without an @ the script goes to "main"; an @ with no name gives an empty window. The script is
// unescaped, so a written \t becomes a tab.
TEST(Bridge, EvalLines) {
  struct Case {
    std::string line;
    bool taken;
    std::string win, script;
  } cases[] = {
      {"EVAL a\\tb\\\\n", true, "main", "a\tb\\n"},
      {"EVAL ", true, "main", ""},
      {"EVAL@w2 x()", true, "w2", "x()"},
      {"EVAL@* x", true, "*", "x"},
      {"EVAL@ x", true, "", "x"},
      {"EVAL@w2", false, "", ""},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Req> out;
    ASSERT_EQ(parse_eval(c.line, out), c.taken) << c.line;
    if (!c.taken) continue;
    auto& r = static_cast<EvalReq&>(*out);
    EXPECT_EQ(r.win, c.win) << c.line;
    EXPECT_EQ(r.script, c.script) << c.line;
  }
}

// The message is split at its first colon, so "12:a:b" carries "a:b". A call from a subframe gets
// an s before its number and an extra marker argument.
TEST(Bridge, CallLines) {
  EXPECT_EQ(call_line("main", "1:{}", true, "file://"), "CALL main:1 [\"{}\",\"file://\"]");
  EXPECT_EQ(call_line("w", "12:a:b", false, "null"),
            "CALL w:s12 [\"a:b\",\"kivo:subframe\",\"null\"]");
  EXPECT_EQ(call_line("main", "3:\n", true, "x"), "CALL main:3 [\"\\n\",\"x\"]");
  // The number must be 1 to 15 digits and nothing else; the last entry has 16.
  for (const char* bad : {"", "nocolon", ":x", "1a:x", "-1:x", " 1:x", "1234567890123456:x"})
    EXPECT_FALSE(call_line("main", bad, true, "file://")) << bad;
  EXPECT_TRUE(call_line("main", "123456789012345:x", true, "file://"));
}

TEST(Bridge, CallLinesCarryLargeAndOddPayloadsWhole) {
  std::string payload = "{\"method\":\"echo\",\"params\":{\"data\":\"";
  while (payload.size() < 3 * 1024 * 1024) payload += "say \\\"hi\\\" caf\xc3\xa9 \x01 ";
  payload += "\"}}";
  auto line = call_line("main", "7:" + payload, true, "file://");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "CALL main:7 [" + json_escape(payload) + ",\"file://\"]");
  // A raw line break would end the command early and turn the rest into another line.
  EXPECT_EQ(line->find('\n'), std::string::npos);
  EXPECT_EQ(call_line("w", "1:\x1f\"\\\r\t", false, "https://a.example:8443"),
            "CALL w:s1 [\"\\u001f\\\"\\\\\\r\\t\",\"kivo:subframe\",\"https://a.example:8443\"]");
}

// "q" and digits name a query, and a window, one colon and digits name a page call. The colon
// decides for "q1:2", which is a window called q1. A subframe's "w:s7" leads nowhere.
TEST(Bridge, ReplyTargets) {
  struct Case {
    std::string id;
    ReplyTarget::Kind kind;
    std::string win, number;
  } cases[] = {
      {"q42", ReplyTarget::Query, "", "42"},       {"q", ReplyTarget::Nowhere, "", ""},
      {"q4x", ReplyTarget::Nowhere, "", ""},       {"main:7", ReplyTarget::PageCall, "main", "7"},
      {":7", ReplyTarget::PageCall, "", "7"},       {"w:s7", ReplyTarget::Nowhere, "", ""},
      {"w:", ReplyTarget::Nowhere, "", ""},         {"w", ReplyTarget::Nowhere, "", ""},
      {"a:b:1", ReplyTarget::Nowhere, "", ""},      {"q1:2", ReplyTarget::PageCall, "q1", "2"},
  };
  for (const auto& c : cases) {
    ReplyTarget t = reply_target(c.id);
    EXPECT_EQ(t.kind, c.kind) << c.id;
    EXPECT_EQ(t.win, c.win) << c.id;
    EXPECT_EQ(t.number, c.number) << c.id;
  }
}

// Flag 0 means success and anything else tried here means failure. The JSON is quoted once more,
// so the page receives a string and not code.
TEST(Bridge, ResolveScriptPassesJsonAsAString) {
  EXPECT_EQ(resolve_script("3", 0, "{\"a\":\"b\"}"),
            "window.__kivoResolve(3,true,\"{\\\"a\\\":\\\"b\\\"}\")");
  EXPECT_EQ(resolve_script("4", 2, "x\ny"), "window.__kivoResolve(4,false,\"x\\ny\")");
  EXPECT_EQ(resolve_script("5", 0, "\"\xc3\xa9\x02\\\""),
            "window.__kivoResolve(5,true,\"\\\"\xc3\xa9\\u0002\\\\\\\"\")");
  std::string big = "{\"data\":\"";
  while (big.size() < 3 * 1024 * 1024) big += "a \\\"quoted\\\" caf\xc3\xa9 word ";
  big += "\"}";
  EXPECT_EQ(resolve_script("6", 0, big), "window.__kivoResolve(6,true," + json_escape(big) + ")");
}

TEST(Bridge, WindowIdIsAStringLiteralInTheBootstrap) {
  std::string js = kivo_shim_js("it's \\ \"odd\"\n");
  EXPECT_NE(js.find("window.__KIVO_WIN = \"it's \\\\ \\\"odd\\\"\\n\";"), std::string::npos);
  // The placeholder must be gone completely once the window id is filled in.
  EXPECT_EQ(js.find("__KIVO_WIN_ID__"), std::string::npos);
}

}  // namespace
}  // namespace kivo
