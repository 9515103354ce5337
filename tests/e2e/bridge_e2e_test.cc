// The page bridge against real pages: calls out, answers back, script in.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixture.h"

namespace kivo::test {
namespace {

// Waits for the next CALL line.
std::string next_call(Backend& b) {
  // Reads past lines of other kinds, so a stray reply can't upset a test. When read_line gives up,
  // the marker text makes the caller's comparison fail with something readable instead of looping
  // on.
  for (;;) {
    auto line = b.read_line();
    if (!line) return "<nothing>";
    if (line->rfind("CALL ", 0) == 0) return *line;
  }
}

// Makes the page report how call `expr` settles, as a new call.
std::string report(const std::string& expr) {
  // Both handlers sit in one then(), so exactly one of them runs. The report is itself a call and
  // takes the next number, which the tests have to count in.
  return expr + ".then(v => __invoke('resolved ' + JSON.stringify(v)), "
                "e => __invoke('rejected ' + JSON.stringify(e)))";
}

// Each test gets its own launcher and a fresh document. Calls 1 and 2 are spent by the time SetUp
// ends, so a test's first __invoke is main:3.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(b.start());
    // Call 1 of every document is the page API shim's "client.hello".
    ASSERT_EQ(b.wait_page_ready(), "CALL main:2 [\"kivo:ready\",\"file://\"]");
  }
  Backend b;
};

TEST_F(Bridge, AnswersSettleTheCallingPromise) {
  struct Case {
    std::string ret;  // after "RET main:<n> "
    // As it stands inside the CALL line: JSON text within a JSON string, hence the second layer of
    // escapes.
    std::string settled;
  } cases[] = {
      {"0 {\"a\":[1,\"x\"]}", "resolved {\\\"a\\\":[1,\\\"x\\\"]}"},
      {"1 {\"code\":\"E\"}", "rejected {\\\"code\\\":\\\"E\\\"}"},
      {"0 not json", "resolved null"},
      {"7 \"text\"", "rejected \\\"text\\\""},
      {"x 42", "resolved 42"},  // a flag that is no number reads as 0
  };
  // The last number used. Each case takes two: the first asks as main:3 and reports as main:4, the
  // second uses 5 and 6.
  int seq = 2;
  for (const auto& c : cases) {
    b.send(eval(report("__invoke('ask')")));
    const std::string id = "main:" + std::to_string(++seq);
    ASSERT_EQ(next_call(b), "CALL " + id + " [\"ask\",\"file://\"]");
    b.send("RET " + id + " " + c.ret);
    EXPECT_EQ(next_call(b), "CALL main:" + std::to_string(++seq) + " [\"" + c.settled +
                                "\",\"file://\"]")
        << c.ret;
  }
}

// An id of q and digits comes back as a GOT line with the flag left out and the body unparsed, so
// even text that isn't JSON passes through.
TEST_F(Bridge, QueryIdsAnswerTheBackendNotThePage) {
  b.send("RET q42 0 {\"x\":1}");
  EXPECT_EQ(b.read_line(), "GOT 42 {\"x\":1}");
  b.send("RET q 0 {}");      // not a q id, and no colon: dropped
  b.send("RET q4x 0 {}");    // likewise
  b.send("RET main:1");      // spaces missing: dropped
  // read_line takes the very next line, so any output from the three dropped answers would turn up
  // here in place of GOT 7.
  b.send("RET q7 1 raw text");
  EXPECT_EQ(b.read_line(), "GOT 7 raw text");
}

TEST_F(Bridge, MessageBodies) {
  const char* posts[] = {
      "5",                               // not a string
      "'no colon'",
      "'1234567890123456:sixteen'",      // 16 digits
      "':empty number'",
      "'12a:not digits'",
      "'123456789012345:fifteen'",
      "'7:'",
      "'8:a:b:c'",
      "'9:quote \" backslash \\\\ tab \\t nul \\u0000 é'",
  };
  // Posting straight to the handler skips __invoke's counter, so the numbers are the test's own.
  // Rejected bodies give no CALL line; the accepted ones must arrive in order with nothing between
  // them.
  for (const char* p : posts) b.send(eval("webkit.messageHandlers.kivo.postMessage(" + std::string(p) + ")"));
  EXPECT_EQ(next_call(b), "CALL main:123456789012345 [\"fifteen\",\"file://\"]");
  EXPECT_EQ(next_call(b), "CALL main:7 [\"\",\"file://\"]");
  EXPECT_EQ(next_call(b), "CALL main:8 [\"a:b:c\",\"file://\"]");
  // The nul must not cut the text short: it travels as an escape, while é stays plain UTF-8.
  EXPECT_EQ(next_call(b),
            "CALL main:9 [\"quote \\\" backslash \\\\ tab \\t nul \\u0000 é\",\"file://\"]");
}

TEST_F(Bridge, ReloadStartsCountingAgainAndDropsOldAnswers) {
  b.send(eval("__invoke('before reload')"));
  ASSERT_EQ(next_call(b), "CALL main:3 [\"before reload\",\"file://\"]");
  // If the count outlived the reload, hello would be call 4 and ready call 5, not 2.
  b.send(eval("location.reload()"));
  b.send("RET main:3 0 {}");  // its document is gone: nothing happens
  // The new document counts from 1 again (1 is its "client.hello").
  EXPECT_EQ(b.wait_page_ready(), "CALL main:2 [\"kivo:ready\",\"file://\"]");
}

TEST_F(Bridge, EvalTargets) {
  b.send(eval("__invoke('plain')"));
  EXPECT_EQ(next_call(b), "CALL main:3 [\"plain\",\"file://\"]");
  b.send(eval("__invoke('at main')", "main"));
  EXPECT_EQ(next_call(b), "CALL main:4 [\"at main\",\"file://\"]");
  // Neither this nor the malformed line after it may run at all. Had one run, it would have used
  // up number 5, which the next call must get.
  b.send(eval("__invoke('nowhere')", "nosuch"));
  b.send("EVAL@main__invoke('no space')");
  b.send(eval("__invoke('every window')", "*"));
  EXPECT_EQ(next_call(b), "CALL main:5 [\"every window\",\"file://\"]");
  // The script holds a real line break, which has to survive a protocol made of lines.
  b.send(eval("__invoke(`multi\nline ${'\\t'} \\\\ ok`)"));
  EXPECT_EQ(next_call(b), "CALL main:6 [\"multi\\nline \\t \\\\ ok\",\"file://\"]");
}

TEST_F(Bridge, BootstrapRunTwiceKeepsItsState) {
  std::ifstream in(KIVO_BRIDGE_JS);
  std::stringstream src;
  src << in.rdbuf();
  std::string js = src.str();
  // Swaps the 15-character placeholder for a different window id. A second run that took effect
  // would show as "other", or as a call number that started over.
  js.replace(js.find("__KIVO_WIN_ID__"), 15, "'other'");
  b.send(eval(js));
  b.send(eval("__invoke(window.__KIVO_WIN)"));
  EXPECT_EQ(next_call(b), "CALL main:3 [\"main\",\"file://\"]");
}

TEST_F(Bridge, SubframeCallsAreTaggedAndNeverAnswered) {
  b.send(eval(
      "const f = document.createElement('iframe');"
      "f.srcdoc = '<script>webkit.messageHandlers.kivo.postMessage(\"3:from sub\")</script>';"
      "document.body.appendChild(f);"));
  EXPECT_EQ(next_call(b), "CALL main:s3 [\"from sub\",\"kivo:subframe\",\"file://\"]");
  // The page's own count is untouched by the frame's 3, so main:3 and main:s3 exist side by side.
  b.send(eval(report("__invoke('main again')")));
  EXPECT_EQ(next_call(b), "CALL main:3 [\"main again\",\"file://\"]");
  // Sent first and with another value: if it reached the page's call 3, the promise would resolve
  // to 1 instead of 2.
  b.send("RET main:s3 0 1");  // dropped: subframe ids are not page calls
  b.send("RET main:3 0 2");
  EXPECT_EQ(next_call(b), "CALL main:4 [\"resolved 2\",\"file://\"]");
}

// Seeing __invoke as a function proves the order of the scripts. The frame then finds neither
// name, though the raw message handler still works there.
TEST(BridgeScripts, InjectedScriptRunsAfterTheBootstrapInMainFramesOnly) {
  Backend b;
  ASSERT_TRUE(b.start(page_path("hello.html"), {},
                      {{"KIVOJS_INJECT", "window.__seen = typeof window.__invoke;"}}));
  ASSERT_TRUE(b.wait_page_ready());
  b.send(eval("__invoke('injected saw ' + window.__seen)"));
  EXPECT_EQ(next_call(b), "CALL main:3 [\"injected saw function\",\"file://\"]");
  b.send(eval(
      "const f = document.createElement('iframe');"
      "f.srcdoc = '<script>webkit.messageHandlers.kivo.postMessage(\"1:\" + typeof __invoke + \" \" + typeof __seen)</script>';"
      "document.body.appendChild(f);"));
  EXPECT_EQ(next_call(b), "CALL main:s1 [\"undefined undefined\",\"kivo:subframe\",\"file://\"]");
}

TEST(BridgeOrigins, HttpOnPort80LeavesThePortOut) {
  // The port must be 80 itself, since an origin leaves out only its scheme's default port.
  HttpProbe http(80);
  if (!http.ok()) GTEST_SKIP() << "port 80 is not available to this user";
  http.serve("/", "<!doctype html><title>remote</title><p>remote");
  Backend b;
  ASSERT_TRUE(b.start("http://127.0.0.1/"));
  EXPECT_EQ(b.wait_page_ready(), "CALL main:2 [\"kivo:ready\",\"http://127.0.0.1\"]");
}

TEST(BridgeOrigins, HttpPageOnItsPortAndSandboxedFrames) {
  HttpProbe http;
  http.serve("/", "<!doctype html><title>remote</title><p>remote");
  Backend b;
  ASSERT_TRUE(b.start(http.url("/")));
  const std::string origin = "http://127.0.0.1:" + std::to_string(http.port());
  EXPECT_EQ(b.wait_page_ready(), "CALL main:2 [\"kivo:ready\",\"" + origin + "\"]");
  // A sandboxed frame has an opaque origin.
  b.send(eval(
      "const f = document.createElement('iframe');"
      "f.sandbox = 'allow-scripts';"
      "f.srcdoc = '<script>webkit.messageHandlers.kivo.postMessage(\"4:opaque\")</script>';"
      "document.body.appendChild(f);"));
  // The script runs only because of allow-scripts. The origin arrives as the string "null", not as
  // a JSON null.
  EXPECT_EQ(next_call(b), "CALL main:s4 [\"opaque\",\"kivo:subframe\",\"null\"]");
}

}  // namespace
}  // namespace kivo::test
