// Scripts that arrive together: however the launcher carries them into the
// page, each runs once, in order, with the effect it has on its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace kivo::test {
namespace {

// Waits for the next CALL line whose payload starts with `word`.
std::string next_call(Backend& b, const std::string& word,
                      std::chrono::milliseconds within = 30s) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    auto line = b.read_line(1s);
    if (line && line->rfind("CALL ", 0) == 0 && line->find("[\"" + word) != std::string::npos)
      return *line;
  }
  return "<nothing>";
}

// All the lines in one write, so they reach the launcher in one read and
// its UI thread finds them queued together.
std::string block(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Opens window "w2" and waits until its page answers through its bridge.
void open_second_window(Backend& b) {
  b.send("WINOPEN w2\t" + page_path("hello.html") + "\tTwo\t300x200");
  for (int tries = 0; tries < 100; ++tries) {
    b.send(eval("if (window.__invoke && !window.__up) { window.__up = 1; __invoke('up'); }", "w2"));
    auto line = b.read_line(200ms);
    if (line && line->find("[\"up\"") != std::string::npos) return;
  }
}

class EvalBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.wait_page_ready());
  }
  Backend b;
};

TEST_F(EvalBatch, EachScriptKeepsItsOwnBehaviour) {
  b.send_raw(block({
      eval("window.__log = []; window.__errs = 0;"
           "addEventListener('error', function () { __errs++; });"),
      eval("__log.push(1)"),
      eval("__log.push(2); throw new Error('two')"),  // the next still runs
      eval("__log.push(3)"),
      eval("__log.push(4"),  // does not parse: nothing of it runs
      eval("__log.push(4.5 4.6)"),  // nor this, though its brackets pair up
      eval("let lexA = 5; __log.push(lexA)"),
      eval("__log.push(typeof lexA)"),  // a global lexical name stays
      eval("let lexA = 6; __log.push('again')"),  // redeclared: the whole script fails
      eval("return 7"),
      eval("var varB = 8; function funC() { return 9; }"),
      eval("__log.push(varB, funC())"),
      eval("'use strict'; var strictD = 10;"),
      eval("__log.push(typeof strictD)"),
      eval("const constE = 11; class ClassF {}"),
      eval("__log.push(constE, typeof ClassF)"),
      eval("__log.push(this === window)"),
      eval("__log.push('caf\xc3\xa9 \xe2\x80\xa8 \\\\ \" \\' \\n')"),
      eval("__log.push(12)"),
      eval("__invoke('log ' + JSON.stringify(__log) + ' errors ' + __errs)"),
  }));
  EXPECT_EQ(next_call(b, "log "),
            "CALL main:3 [\"log [1,2,3,5,\\\"number\\\",8,9,\\\"number\\\",11,\\\"function\\\","
            "true,\\\"café \xe2\x80\xa8 \\\\\\\\ \\\\\\\" ' \\\\n\\\",12] errors 5\",\"file://\"]");
}

// A promise callback a script leaves behind runs before the next script,
// as it does after any evaluation of its own.
TEST_F(EvalBatch, PromiseCallbacksRunBetweenScripts) {
  b.send_raw(block({
      eval("window.__m = []"),
      eval("Promise.resolve().then(function () { __m.push('micro'); })"),
      eval("__m.push('next')"),
      eval("(async function () { await 0; await 0; __m.push('async'); })()"),
      eval("Promise.resolve().then(() => 1).then(() => 2).then(() => __m.push('chain'))"),
      eval("__m.push('last')"),
      eval("__invoke('micro ' + __m.join(','))"),
  }));
  EXPECT_EQ(next_call(b, "micro "),
            "CALL main:3 [\"micro micro,next,async,chain,last\",\"file://\"]");
}

// Thousands of scripts sent at once all run, each once, in order.
TEST_F(EvalBatch, AFloodRunsEveryScriptOnceInOrder) {
  std::vector<std::string> lines{eval("window.__seq = []; window.__bad = 0")};
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    std::string s = "if (__seq.length !== " + std::to_string(i) + ") __bad++; __seq.push(" +
                    std::to_string(i) + ")";
    if (i % 97 == 0) s += "; throw 'x'";
    if (i % 89 == 0) s = "{ let k = " + std::to_string(i) + "; " + s + "; }";
    lines.push_back(eval(s));
  }
  lines.push_back(eval("__invoke('flood ' + __seq.length + ' ' + __bad)"));
  b.send_raw(block(lines));
  EXPECT_EQ(next_call(b, "flood ", 120s),
            "CALL main:3 [\"flood " + std::to_string(n) + " 0\",\"file://\"]");
}

// Scripts for two windows, interleaved, and answers to the main page's
// calls in between: each page sees its own in order.
TEST_F(EvalBatch, WindowsInterleavedAndAnswersInBetween) {
  open_second_window(b);
  b.send(eval("window.__a = []; __invoke('ask').then(function (v) { __a.push('answer ' + v); })"));
  ASSERT_EQ(next_call(b, "ask"), "CALL main:3 [\"ask\",\"file://\"]");
  std::vector<std::string> lines{eval("window.__a = []", "w2")};
  for (int i = 0; i < 50; ++i) {
    lines.push_back(eval("__a.push(" + std::to_string(i) + ")"));
    lines.push_back(eval("__a.push(" + std::to_string(100 + i) + ")", "w2"));
    if (i == 25) lines.push_back("RET main:3 0 25");
    if (i % 10 == 0) lines.push_back(eval("__a.push('all " + std::to_string(i) + "')", "*"));
  }
  lines.push_back(eval("__invoke('main ' + __a.join(','))"));
  lines.push_back(eval("__invoke('w2 ' + __a.join(','))", "w2"));
  b.send_raw(block(lines));
  std::string want_main = "main ", want_w2 = "w2 ";
  for (int i = 0; i < 50; ++i) {
    want_main += std::to_string(i) + ",";
    if (i == 25) want_main += "answer 25,";
    want_w2 += std::to_string(100 + i) + ",";
    if (i % 10 == 0) {
      want_main += "all " + std::to_string(i) + ",";
      want_w2 += "all " + std::to_string(i) + ",";
    }
  }
  want_main.pop_back();
  want_w2.pop_back();
  std::string got_main, got_w2;
  for (int k = 0; k < 2; ++k) {
    auto line = b.read_line(30s);
    while (line && line->rfind("CALL ", 0) != 0) line = b.read_line(30s);
    ASSERT_TRUE(line);
    if (line->find("[\"main ") != std::string::npos) got_main = *line;
    if (line->find("[\"w2 ") != std::string::npos) got_w2 = *line;
  }
  EXPECT_EQ(got_main, "CALL main:4 [\"" + want_main + "\",\"file://\"]");
  EXPECT_EQ(got_w2.substr(0, got_w2.find(' ', 5)), "CALL w2:3");
  EXPECT_NE(got_w2.find("[\"" + want_w2 + "\""), std::string::npos) << got_w2;
}

// A page stuck in a script finishes nothing; a flood of scripts for it
// must not hold up the other pages or the rest of the commands until it
// comes back.
TEST_F(EvalBatch, AStuckPageDoesNotHoldUpTheOthers) {
  open_second_window(b);
  // Long enough that nothing else could wait for it to end.
  b.send(eval("window.__until = Date.now() + 90000; __invoke('until ' + __until)"));
  const std::string until_line = next_call(b, "until ");
  const auto at = until_line.find("until ");
  ASSERT_NE(at, std::string::npos) << until_line;
  const long long until = std::stoll(until_line.substr(at + 6));
  std::vector<std::string> lines{
      eval("const e = " + std::to_string(until) + "; while (Date.now() < e) {}", "w2")};
  for (int i = 0; i < 8000; ++i) lines.push_back(eval("window.__n = (window.__n || 0) + 1", "w2"));
  lines.push_back("TITLE Still here");
  lines.push_back(eval("__invoke('main ' + Date.now())"));
  b.send_raw(block(lines));
  const std::string got = next_call(b, "main ", 120s);
  const auto m = got.find("main ");
  ASSERT_NE(m, std::string::npos) << got;
  EXPECT_LT(std::stoll(got.substr(m + 5)), until) << "the main page waited for the stuck one";
}

}  // namespace
}  // namespace kivo::test
