// The language model's command layer without an engine: the "AI " forms,
// the tool exchange, the functions offered to the engine, its answers, the
// rounds of a generation and the loopback rule for engine URLs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/reader.h"
#include "llm/ai.h"
#include "llm/chat.h"
#include "parse_line.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct AiForm {
  const char* line;
  bool kept;
  const char* qid;
  const char* op;
  const char* prompt;
  const char* instructions;
  const char* tools;
};

TEST(AiCommand, FormsTable) {
  const AiForm cases[] = {
      {"AI available q1", true, "q1", "available", "", "", ""},
      // Availability reads no prompt fields, whatever follows the id.
      {"AI available q1 hi\tsys\t[]", true, "q1", "available", "", "", ""},
      {"AI generate q2", true, "q2", "generate", "", "", ""},
      {"AI generate q3 ", true, "q3", "generate", "", "", ""},
      {"AI generate q4 two\\nlines", true, "q4", "generate", "two\nlines", "", ""},
      {"AI generate q5 p\tbe brief", true, "q5", "generate", "p", "be brief", ""},
      {"AI generate q6 p\t\t[{\"name\":\"t\"}]", true, "q6", "generate", "p", "", "[{\"name\":\"t\"}]"},
      {"AI generate q7 a\\tb\tc\\\\d\t[]\tignored", true, "q7", "generate", "a\tb", "c\\d", "[]"},
      {"AI respond q8 p", true, "q8", "respond", "p", "", ""},
      {"AI available", false, "", "", "", "", ""},
      {"AI generate", false, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parse_as<AiReq>(c.line, Cmd::Ai);
    ASSERT_EQ(r != nullptr, c.kept);
    if (!r) continue;
    EXPECT_EQ(r->qid, c.qid);
    EXPECT_EQ(r->op, c.op);
    EXPECT_EQ(r->prompt, c.prompt);
    EXPECT_EQ(r->instructions, c.instructions);
    EXPECT_EQ(r->tools, c.tools);
  }
}

// The tool exchange, with the lines it writes caught.
class ToolExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = g_ai_write;
    g_ai_write = [this](std::string_view line) {
      {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
      }
      if (on_write) on_write(std::string(line));
    };
  }
  void TearDown() override { g_ai_write = saved; }

  static int64_t id_of(const std::string& line) { return std::stoll(line.substr(7)); }

  std::function<void(std::string_view)> saved;
  std::function<void(const std::string&)> on_write;
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(ToolExchange, IdsGoOnAcrossCallsAndTheLineCarriesNameAndArguments) {
  on_write = [](const std::string& line) { ai_tool_result(id_of(line), "r" + line.substr(7, line.find(' ', 7) - 7)); };
  const int64_t before = g_tool_seq;
  const std::string first = ai_tool_call("add", "{\"n\":1,\"s\":\"a\\nb\"}", 20s);
  const std::string second = ai_tool_call(nullptr, nullptr, 20s);
  const std::string third = ai_tool_call("tab\tname", "x\ny", 20s);
  EXPECT_EQ(first, "r" + std::to_string(before + 1));
  EXPECT_EQ(second, "r" + std::to_string(before + 2));
  EXPECT_EQ(third, "r" + std::to_string(before + 3));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "AITOOL " + std::to_string(before + 1) + " add\t{\"n\":1,\"s\":\"a\\\\nb\"}");
  EXPECT_EQ(lines[1], "AITOOL " + std::to_string(before + 2) + " \t{}");
  EXPECT_EQ(lines[2], "AITOOL " + std::to_string(before + 3) + " tab\\tname\tx\\ny");
  std::lock_guard lock(g_tool_mu);
  EXPECT_TRUE(g_tool_pending.empty());
  EXPECT_TRUE(g_tool_results.empty());
}

TEST_F(ToolExchange, ALaterResultReplacesAnEarlierOneBeforeTheWaiterWakes) {
  on_write = [](const std::string& line) {
    ai_tool_result(id_of(line), "first");
    ai_tool_result(id_of(line), "second");
  };
  EXPECT_EQ(ai_tool_call("t", "{}", 20s), "second");
}

TEST_F(ToolExchange, AResultForAnIdNotWaitingIsDropped) {
  ai_tool_result(g_tool_seq + 1000, "never asked");
  ai_tool_result(0, "zero");
  ai_tool_result(-1, "negative");
  {
    std::lock_guard lock(g_tool_mu);
    EXPECT_TRUE(g_tool_results.empty());
  }
  // The id handed out next is not the one answered in advance either.
  on_write = [](const std::string&) {};
  const int64_t next = g_tool_seq + 1;
  ai_tool_result(next, "too early");
  EXPECT_EQ(ai_tool_call("t", "{}", 1ms), kToolTimedOut);
}

TEST_F(ToolExchange, NoResultInTimeGivesTheTimeOutAndALateOneIsDropped) {
  EXPECT_EQ(ai_tool_call("t", "{}", 10ms), kToolTimedOut);
  ASSERT_EQ(lines.size(), 1u);
  ai_tool_result(id_of(lines[0]), "late");
  std::lock_guard lock(g_tool_mu);
  EXPECT_TRUE(g_tool_pending.empty());
  EXPECT_TRUE(g_tool_results.empty());
}

TEST_F(ToolExchange, CallsWaitingTogetherEachGetTheirOwnResult) {
  std::promise<void> both_asked;
  std::atomic<int> asked{0};
  on_write = [&](const std::string&) {
    if (++asked == 2) both_asked.set_value();
  };
  auto a = std::async(std::launch::async, [] { return ai_tool_call("a", "{}", 60s); });
  auto b = std::async(std::launch::async, [] { return ai_tool_call("b", "{}", 60s); });
  ASSERT_EQ(both_asked.get_future().wait_for(60s), std::future_status::ready);
  std::vector<std::string> l;
  {
    std::lock_guard lock(mu);
    l = lines;
  }
  // Answered in the other order than asked.
  for (auto it = l.rbegin(); it != l.rend(); ++it)
    ai_tool_result(id_of(*it), "for " + it->substr(it->find(' ', 7) + 1, 1));
  EXPECT_EQ(a.get(), "for a");
  EXPECT_EQ(b.get(), "for b");
}

TEST_F(ToolExchange, AToolResultLineIsHandedOverOnTheReaderAndNeverQueued) {
  std::vector<size_t> batches;
  on_write = [](const std::string&) {};
  auto waiter = std::async(std::launch::async, [] { return ai_tool_call("t", "{}", 60s); });
  int64_t id = 0;
  for (int i = 0; i < 6000 && id == 0; ++i) {
    {
      std::lock_guard lock(mu);
      if (!lines.empty()) id = id_of(lines[0]);
    }
    if (id == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(id, 0);
  static std::vector<Task>* seen;
  std::vector<Task> kept;
  seen = &kept;
  LineReader reader([](std::vector<Task>& batch) {
    for (auto& t : batch) seen->push_back(std::move(t));
  });
  const std::string wire = "AITOOLRESULT " + std::to_string(id) + "\n" +  // no space: dropped
                           "AITOOLRESULT " + std::to_string(id) + " a\\nb\\\\c\n";
  reader.feed(wire.data(), wire.size());
  EXPECT_EQ(waiter.get(), "a\nb\\c");
  EXPECT_TRUE(kept.empty());
}

// The backend's tools as the engine's functions.
struct ToolsCase {
  const char* name;
  const char* backend;
  const char* engine;  // "" when no tool is left
};

TEST(AiTools, ToolsFromTable) {
  const ToolsCase cases[] = {
      {"bare integer word, number value", R"([{"name":"t","description":"d","parameters":{"n":"integer","x":5}}])",
       R"([{"type":"function","function":{"name":"t","description":"d","parameters":{"type":"object","title":"tArgs","properties":{"n":{"type":"integer","description":"n"},"x":{"type":"string","description":"x"}},"required":["n","x"]}}}])"},
      {"every type word, in the given order",
       R"([{"name":"t","parameters":{"z":{"type":"double","description":"zed"},"a":{"type":"float"},"m":{"type":"number"},"b":{"type":"int"},"c":{"type":"bool"},"d":{"type":"boolean"},"e":{"type":"array"},"f":{"type":"Integer"},"g":{}}}])",
       R"([{"type":"function","function":{"name":"t","description":"t","parameters":{"type":"object","title":"tArgs","properties":{"z":{"type":"number","description":"zed"},"a":{"type":"number","description":"a"},"m":{"type":"number","description":"m"},"b":{"type":"integer","description":"b"},"c":{"type":"boolean","description":"c"},"d":{"type":"boolean","description":"d"},"e":{"type":"string","description":"e"},"f":{"type":"string","description":"f"},"g":{"type":"string","description":"g"}},"required":["z","a","m","b","c","d","e","f","g"]}}}])"},
      {"no string name is skipped, no description is the name",
       R"([{"description":"x"},{"name":3},"t",{"name":"kept","description":7,"parameters":[1]}])",
       R"([{"type":"function","function":{"name":"kept","description":"kept","parameters":{"type":"object","title":"keptArgs","properties":{},"required":[]}}}])"},
      {"two tools, text escaped",
       R"([{"name":"a\"b","description":"line\none"},{"name":"c"}])",
       R"([{"type":"function","function":{"name":"a\"b","description":"line\none","parameters":{"type":"object","title":"a\"bArgs","properties":{},"required":[]}}},{"type":"function","function":{"name":"c","description":"c","parameters":{"type":"object","title":"cArgs","properties":{},"required":[]}}}])"},
      {"not JSON", "[{\"name\":", ""},
      {"empty array", "[]", ""},
      {"an object, not an array", R"({"name":"t"})", ""},
      {"only unusable tools", R"([{"name":null}])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = tools_json(c.backend);
    EXPECT_EQ(got, c.engine);
    if (!got.empty()) {
      EXPECT_FALSE(json::parse(got, nullptr, false).is_discarded());
    }
  }
}

// The engine's answers.
struct ReplyCase {
  const char* name;
  long status;
  const char* body;
  EngineReply::Kind kind;
  const char* text_or_error;
  std::vector<ToolCall> calls;
};

TEST(AiEngineReply, Table) {
  const ReplyCase cases[] = {
      {"text", 200, R"({"choices":[{"message":{"role":"assistant","content":"hi \"you\""},"finish_reason":"stop"}]})",
       EngineReply::Text, "hi \"you\"", {}},
      {"empty text", 200, R"({"choices":[{"message":{"content":""}}]})", EngineReply::Text, "", {}},
      {"several tool calls", 200,
       R"({"choices":[{"message":{"content":null,"tool_calls":[)"
       R"({"id":"c1","type":"function","function":{"name":"add","arguments":"{\"n\":1}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"sub","arguments":{"n":2}}},)"
       R"({"type":"function","function":{"name":"none"}}]}}]})",
       EngineReply::Calls, "",
       {{"c1", "add", R"({"n":1})"}, {"c2", "sub", R"({"n":2})"}, {"call_3", "none", "{}"}}},
      {"error object", 400, R"({"error":{"message":"context too long","type":"x"}})", EngineReply::Error,
       "the engine failed: context too long", {}},
      {"error object with 200", 200, R"({"error":{"message":"oops"}})", EngineReply::Error, "the engine failed: oops", {}},
      {"error string", 500, R"({"error":"model gone"})", EngineReply::Error, "the engine failed: model gone", {}},
      {"status without error", 503, R"({"busy":true})", EngineReply::Error, "the engine answered HTTP 503", {}},
      {"not JSON, 200", 200, "<html>", EngineReply::Error, "the engine's answer is not JSON", {}},
      {"not JSON, 502", 502, "Bad Gateway", EngineReply::Error, "the engine answered HTTP 502", {}},
      {"cut short", 200, R"({"choices":[{"message":{"content":"hal)", EngineReply::Error,
       "the engine's answer is not JSON", {}},
      {"no choices", 200, R"({"choices":[]})", EngineReply::Error, "the engine's answer has no choice", {}},
      {"choice without message", 200, R"({"choices":[{"text":"x"}]})", EngineReply::Error,
       "the engine's answer has no message", {}},
      {"null content, no calls", 200, R"({"choices":[{"message":{"content":null}}]})", EngineReply::Error,
       "the engine's answer has no text", {}},
      {"call without function", 200, R"({"choices":[{"message":{"tool_calls":[{"id":"c"}]}}]})",
       EngineReply::Error, "the engine's tool call has no function", {}},
      {"a JSON array", 200, "[1,2]", EngineReply::Error, "the engine's answer is not JSON", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EngineReply r = parse_engine_reply(c.status, c.body);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(c.kind == EngineReply::Error ? r.error : r.text, c.text_or_error);
    ASSERT_EQ(r.calls.size(), c.calls.size());
    for (size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(r.calls[i].id, c.calls[i].id);
      EXPECT_EQ(r.calls[i].name, c.calls[i].name);
      EXPECT_EQ(r.calls[i].arguments, c.calls[i].arguments);
    }
  }
}

TEST(AiEngineUrl, OnlyLoopbackTable) {
  const std::pair<const char*, const char*> accepted[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://127.1.2.3", "http://127.1.2.3"},
      {"https://localhost:443", "https://localhost:443"},
      {"http://localhost", "http://localhost"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
  };
  for (const auto& [url, base] : accepted) {
    SCOPED_TRACE(url);
    std::string b;
    EXPECT_TRUE(loopback_url(url, &b));
    EXPECT_EQ(b, base);
  }
  const char* refused[] = {
      "", "127.0.0.1:8080", "ftp://127.0.0.1", "file:///tmp/x", "http://10.0.0.1:8080",
      "http://192.168.1.2", "http://128.0.0.1", "http://example.com", "http://localhost.example.com",
      "http://localhost.", "http://127.0.0.1.example.com", "http://user@127.0.0.1", "http://127.0.0.1@example.com",
      "http://127.0.0.1:8080@example.com", "http://0x7f.0.0.1", "http://2130706433", "http://127.1",
      "http://0177.0.0.1", "http://127.0.0.01", "http://127.0.0.256", "http://127.0.0.1.", "http://[::2]",
      "http://[::ffff:127.0.0.1]", "http://[::1", "http://127.0.0.1:", "http://127.0.0.1:0",
      "http://127.0.0.1:65536", "http://127.0.0.1:80a", "http://127.0.0.1/v1/chat/completions",
      "http://127.0.0.1?x=1", "http://127.0.0.1#f", "HTTP://127.0.0.1", "http://LOCALHOST",
      "http://127.0.0.1 ", "http:// 127.0.0.1",
  };
  for (const char* url : refused) EXPECT_FALSE(loopback_url(url)) << url;
}

// A generation's rounds against a scripted engine.
struct Script {
  std::vector<std::string> answers;  // bodies, one per request
  std::vector<json> requests;
  HttpResult operator()(const std::string& body) {
    requests.push_back(json::parse(body));
    HttpResult r;
    if (requests.size() > answers.size()) return r;  // nothing listens
    r.status = 200;
    r.body = answers[requests.size() - 1];
    return r;
  }
};

std::string calls_answer(const std::vector<std::pair<std::string, std::string>>& calls) {
  std::string out = R"({"choices":[{"message":{"content":null,"tool_calls":[)";
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i) out += ',';
    out += R"({"id":")" + calls[i].first + R"(","type":"function","function":{"name":")" + calls[i].second +
           R"(","arguments":"{}"}})";
  }
  return out + "]}}]}";
}

const char* kText = R"({"choices":[{"message":{"content":"done"}}]})";
const std::string kTools = tools_json(R"([{"name":"a"},{"name":"b"}])");

TEST(AiChat, ToolRoundsEndInTextAndEveryResultGoesBackUnderItsCall) {
  Script s{{calls_answer({{"c1", "a"}, {"c2", "b"}}), calls_answer({{"c3", "a"}}), kText}, {}};
  std::atomic<int> ran{0};
  ChatSetup setup;
  setup.model = "m.gguf";
  setup.max_tokens = 7;
  const ChatOutcome o = run_chat(std::ref(s), setup, "the prompt", "the rules", kTools,
                                 [&](const std::string& name, const std::string& args) {
                                   ++ran;
                                   return name + args;
                                 });
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.text, "done");
  EXPECT_EQ(ran, 3);
  ASSERT_EQ(s.requests.size(), 3u);
  EXPECT_EQ(s.requests[0]["model"], "m.gguf");
  EXPECT_EQ(s.requests[0]["max_tokens"], 7);
  EXPECT_EQ(s.requests[0]["messages"],
            json::parse(R"([{"role":"system","content":"the rules"},{"role":"user","content":"the prompt"}])"));
  const json& m = s.requests[2]["messages"];
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[2]["tool_calls"][1]["id"], "c2");
  EXPECT_EQ(m[3], json::parse(R"({"role":"tool","tool_call_id":"c1","content":"a{}"})"));
  EXPECT_EQ(m[4], json::parse(R"({"role":"tool","tool_call_id":"c2","content":"b{}"})"));
  EXPECT_EQ(m[6]["tool_call_id"], "c3");
  for (const auto& r : s.requests) EXPECT_EQ(r["tools"].size(), 2u);
}

TEST(AiChat, TheCallsOfOneTurnWaitTogether) {
  Script s{{calls_answer({{"c1", "a"}, {"c2", "b"}}), kText}, {}};
  std::promise<void> both;
  std::shared_future<void> both_in = both.get_future().share();
  std::atomic<int> in{0};
  const ChatOutcome o = run_chat(std::ref(s), {}, "p", nullptr, kTools, [&](const std::string&, const std::string&) {
    if (++in == 2) both.set_value();
    // Each call waits for the other to have started: one after the other
    // would never get here.
    return both_in.wait_for(60s) == std::future_status::ready ? "met" : "alone";
  });
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(s.requests[1]["messages"][2]["content"], "met");
  EXPECT_EQ(s.requests[1]["messages"][3]["content"], "met");
}

TEST(AiChat, PastTheRoundBoundToolsAreWithheld) {
  ChatSetup setup;
  setup.max_tool_rounds = 2;
  Script s{{calls_answer({{"c1", "a"}}), calls_answer({{"c2", "a"}}), kText}, {}};
  auto tool = [](const std::string&, const std::string&) { return std::string("r"); };
  ChatOutcome o = run_chat(std::ref(s), setup, "p", nullptr, kTools, tool);
  ASSERT_TRUE(o.ok);
  ASSERT_EQ(s.requests.size(), 3u);
  EXPECT_TRUE(s.requests[1].contains("tools"));
  EXPECT_FALSE(s.requests[2].contains("tools"));

  // A model that calls one anyway gets no answer from the backend.
  Script stubborn{{calls_answer({{"c1", "a"}}), calls_answer({{"c2", "a"}}), calls_answer({{"c3", "a"}})}, {}};
  int ran = 0;
  o = run_chat(std::ref(stubborn), setup, "p", nullptr, kTools, [&](const std::string&, const std::string&) {
    ++ran;
    return std::string("r");
  });
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(o.error, "the model called a tool it was not offered");
}

TEST(AiChat, FailuresEndTheGeneration) {
  Script silent{{}, {}};
  ChatOutcome o = run_chat(std::ref(silent), {}, "p", nullptr, "", nullptr);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, "the engine did not answer");

  // Tool calls when none were offered are not run.
  Script eager{{calls_answer({{"c1", "a"}})}, {}};
  o = run_chat(std::ref(eager), {}, "p", nullptr, "", nullptr);
  EXPECT_FALSE(o.ok);
  EXPECT_FALSE(eager.requests[0].contains("tools"));

  Script garbage{{"{\"choices\":"}, {}};
  o = run_chat(std::ref(garbage), {}, "p", nullptr, "", nullptr);
  EXPECT_EQ(o.error, "the engine's answer is not JSON");
}

// do_ai against a model layer of the test's own.
class AiQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_write = g_ai_write;
    saved_model = g_ai_model;
    g_ai_write = [](std::string_view line) {
      std::lock_guard lock(out_mu);
      out.emplace_back(line);
    };
    out.clear();
    calls.clear();
  }
  void TearDown() override {
    g_ai_write = saved_write;
    g_ai_model = saved_model;
  }
  void send(const std::string& line) {
    auto r = parse_as<AiReq>(line, Cmd::Ai);
    ASSERT_TRUE(r) << line;
    do_ai(nullptr, std::move(r));
  }
  std::vector<std::string> replies() {
    ai_queue_drain();
    std::lock_guard lock(out_mu);
    return out;
  }

  static inline std::mutex out_mu;
  static inline std::vector<std::string> out;
  static inline std::vector<std::string> calls;
  static inline std::atomic<int> available{1};
  std::function<void(std::string_view)> saved_write;
  AiModel saved_model;
};

TEST_F(AiQueue, RequestsAreAnsweredInOrderWithTheirReplies) {
  g_ai_model.available = [] { return available.load(); };
  g_ai_model.generate = [](const char* p, const char* i, char** error) -> char* {
    calls.push_back(std::string("generate ") + p + "|" + (i ? i : "<null>"));
    if (std::strcmp(p, "fail") == 0) {
      *error = strdup("it \"broke\"");
      return nullptr;
    }
    if (std::strcmp(p, "silent") == 0) return nullptr;
    return strdup((std::string("text for ") + p).c_str());
  };
  g_ai_model.generate_tools = [](const char* p, const char* i, const char* tools, AiToolCallback cb,
                                 char**) -> char* {
    calls.push_back(std::string("tools ") + p + "|" + (i ? i : "<null>") + "|" + tools);
    EXPECT_EQ(cb, ai_tool_invoke);
    return strdup("with tools");
  };
  send("AI available q1");
  send("AI generate q2 hello");
  send("AI generate q3 hello\tbe brief");
  send("AI generate q4 fail");
  send("AI generate q5 silent");
  send("AI generate q6 hi\t\tnot json");
  send("AI generate q7");
  // The model is asked when the request's turn comes.
  for (int a : {0, -1, 7}) {
    ai_queue_drain();
    available = a;
    send("AI available q" + std::to_string(a == 0 ? 8 : a == -1 ? 9 : 10));
  }
  const std::vector<std::string> want = {
      R"(GOT q1 {"ok":true,"status":"available"})",
      R"(GOT q2 {"ok":true,"text":"text for hello"})",
      R"(GOT q3 {"ok":true,"text":"text for hello"})",
      R"(GOT q4 {"ok":false,"error":"it \"broke\""})",
      R"(GOT q5 {"ok":false,"error":"generation failed"})",
      R"(GOT q6 {"ok":true,"text":"with tools"})",
      R"(GOT q7 {"ok":true,"text":"text for "})",
      R"(GOT q8 {"ok":true,"status":"unavailable"})",
      R"(GOT q9 {"ok":true,"status":"unsupported"})",
      R"(GOT q10 {"ok":true,"status":"unsupported"})",
  };
  EXPECT_EQ(replies(), want);
  const std::vector<std::string> want_calls = {
      "generate hello|<null>", "generate hello|be brief", "generate fail|<null>", "generate silent|<null>",
      "tools hi|<null>|not json", "generate |<null>"};
  EXPECT_EQ(calls, want_calls);
}

TEST_F(AiQueue, WithoutAModelLayerEverythingIsUnsupported) {
  g_ai_model = AiModel{};
  send("AI available q1");
  send("AI generate q2 hi");
  const std::vector<std::string> want = {R"(GOT q1 {"ok":true,"status":"unsupported"})",
                                         R"(GOT q2 {"ok":false,"error":"no language model runtime"})"};
  EXPECT_EQ(replies(), want);
}

TEST(AiSettingsTest, EnvironmentFirstThenTheBundleAndOnlyLoopbackEngines) {
  auto env_of = [](std::map<std::string, std::string> m) -> EnvLookup {
    return [m](const char* name) -> std::optional<std::string> {
      auto it = m.find(name);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  InfoDict info;
  info.strings = {{"KivojsAiModel", "/b/model.gguf"}, {"KivojsAiEngine", "http://127.0.0.1:9"},
                  {"KivojsAiMaxTokens", "64"}};
  AiSettings s = read_ai_settings(env_of({}), {}, "/opt/app");
  EXPECT_EQ(s.model, "");
  EXPECT_EQ(s.engine, "/opt/app/llm-engine");
  EXPECT_EQ(s.max_tokens, 512);

  s = read_ai_settings(env_of({}), info, "/opt/app");
  EXPECT_EQ(s.model, "/b/model.gguf");
  InfoDict relative;
  relative.strings = {{"KivojsAiModel", "models/m.gguf"}};
  EXPECT_EQ(read_ai_settings(env_of({}), relative, "/b/X.app/Contents/MacOS").model,
            "/b/X.app/Contents/MacOS/../Resources/app/models/m.gguf");
  EXPECT_EQ(s.engine, "http://127.0.0.1:9");
  EXPECT_EQ(s.max_tokens, 64);

  s = read_ai_settings(env_of({{"KIVOJS_AI_MODEL", "/e/m.gguf"}, {"KIVOJS_AI_ENGINE", "/e/engine"},
                               {"KIVOJS_AI_MAX_TOKENS", "12"}}),
                       info, "/opt/app");
  EXPECT_EQ(s.model, "/e/m.gguf");
  EXPECT_EQ(s.engine, "/e/engine");
  EXPECT_EQ(s.max_tokens, 12);

  for (const char* bad : {"0", "-4", "12x", "", "99999999999"}) {
    s = read_ai_settings(env_of({{"KIVOJS_AI_MAX_TOKENS", bad}}), {}, "/opt/app");
    EXPECT_EQ(s.max_tokens, 512) << bad;
  }
  s = read_ai_settings(env_of({{"KIVOJS_AI_ENGINE", "http://192.168.1.5:8080"}}), info, "/opt/app");
  EXPECT_TRUE(s.engine_rejected);
  EXPECT_EQ(s.engine, "");
}

}  // namespace
}  // namespace kivo
