// The language model with the real local engine: a tiny random-weight
// model written by tests/llm/make_gguf.py, our engine host started by the
// launcher, greedy decoding so that the gibberish is the same every run.
// Tool calls are made certain on the first turn by the engine host's
// constrained decoding (KIVO_ENGINE_TOOL_CHOICE); its request log
// (KIVO_ENGINE_LOG) shows what reached the engine.
#include <gtest/gtest.h>
#include <signal.h>

#include <dirent.h>

#include <filesystem>
#include <thread>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fixture.h"

namespace kivo::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Keeps a text on one line and within one tab-separated field. The backslash is escaped too, so
// that a literal backslash followed by "n" does not come back as a line feed.
std::string wire_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string wire_unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept. Any other escaped character
    // that is not n, t or r stands for itself, which also covers the doubled backslash.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  return out;
}

// The model, made once for the whole suite.
const std::string& tiny_model() {
  static const std::string path = [] {
    const std::string dir = make_temp_dir();
    const std::string out = dir + "/tiny.gguf";
    const std::string cmd = "python3 '" KIVO_TEST_LLM "/make_gguf.py' '" + out + "'";
    // A failed script gives an empty path, which SetUp turns into a test failure.
    if (std::system(cmd.c_str()) != 0) return std::string();
    return out;
  }();
  return path;
}

bool engine_installed() {
  return path_exists(KIVO_LLM_ENGINE "/node_modules/node-llama-cpp/dist/index.js");
}

// The next GOT for `q`, its JSON; AITOOL lines meanwhile go to `tools`.
json answer(Backend& b, const std::string& q, std::vector<std::string>* tools = nullptr) {
  // The 30 s limit applies to each line, not to the whole wait, and is longer than the launcher's
  // 20 s tool timeout, which one test has to sit out. Tool lines that arrive while `tools` is null
  // are lost.
  while (auto line = b.read_line(30s)) {
    // The offset 5 covers "GOT " and the space after the id. Text that is not JSON gives a
    // discarded value instead of an exception.
    if (line->rfind("GOT " + q + " ", 0) == 0) return json::parse(line->substr(5 + q.size()), nullptr, false);
    if (tools && line->rfind("AITOOL ", 0) == 0) tools->push_back(*line);
  }
  return json("<nothing>");
}

// "AITOOL " id " " name TAB arguments, taken apart.
struct ToolLine {
  long id = 0;
  std::string name;
  json args;
};

// Skips everything up to the next tool line, including any GOT line, so call it before answer()
// when both are expected. A line without the space or the tab gives nothing.
std::optional<ToolLine> next_tool(Backend& b) {
  while (auto line = b.read_line(30s)) {
    if (line->rfind("AITOOL ", 0) != 0) continue;
    ToolLine t;
    const std::string rest = line->substr(7);
    const size_t sp = rest.find(' ');
    const size_t tab = rest.find('\t');
    if (sp == std::string::npos || tab == std::string::npos) return std::nullopt;
    t.id = std::stol(rest.substr(0, sp));
    t.name = wire_unescape(rest.substr(sp + 1, tab - sp - 1));
    // The arguments are JSON inside wire escaping, so they are unescaped first and parsed second.
    t.args = json::parse(wire_unescape(rest.substr(tab + 1)), nullptr, false);
    return t;
  }
  return std::nullopt;
}

// The requests the engine got, one JSON object each.
std::vector<json> engine_log(const std::string& path) {
  std::vector<json> out;
  std::ifstream in(path);
  // A line that cannot be parsed still adds an entry, so the size of the result is the number of
  // lines logged.
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line, nullptr, false));
  return out;
}

// Processes whose parent is `parent` and whose command line holds `word`.
std::vector<pid_t> children_running(pid_t parent, const std::string& word) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    // The command name in parentheses may itself hold spaces or parentheses, so the fields are
    // read from after the last one. A process that ended since the listing gives an empty text and
    // is skipped here.
    const size_t close = s.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid = 0;
    if (std::sscanf(s.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string c((std::istreambuf_iterator<char>(cmd)), {});
    // Zombies are left out, so a killed engine that is not yet reaped does not count as running.
    if (c.find(word) != std::string::npos && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// Not running any more (ended, or ended and not yet reaped).
bool gone(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the process can be signalled.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  const size_t close = s.rfind(')');
  // The state letter stands two characters after the closing parenthesis, as in ") Z".
  return close == std::string::npos || s.substr(close + 2, 1) == "Z";
}

// Uses both ways to describe a parameter: a bare type for "n" and an object for "label". The tool
// test checks that the bare one gets its own name as its description.
const std::string kAddTool =
    R"([{"name":"add","description":"Adds a number to the total.","parameters":{"n":"integer","label":{"type":"string","description":"what it is"}}}])";

class Ai : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing engine skips the test, while a model that could not be written fails it.
    if (!engine_installed()) GTEST_SKIP() << "the inference engine is not installed (scripts/setup.sh)";
    ASSERT_FALSE(tiny_model().empty());
    log = b.dir() + "/engine.log";
  }

  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "launcher's standard error:\n%s\n", b.launcher().stderr_text().c_str());
  }

  // emplace leaves existing keys alone, so a value passed in by a test wins over the defaults
  // here. The AiMissing cases rely on that to replace the model path.
  void start(Env env) {
    env.emplace("KIVOJS_NO_MAIN_WINDOW", "1");
    env.emplace("KIVOJS_AI_MODEL", tiny_model());
    env.emplace("KIVOJS_AI_MAX_TOKENS", "96");
    env.emplace("KIVO_ENGINE_TEMPERATURE", "0");
    env.emplace("KIVO_ENGINE_THREADS", "1");
    env.emplace("KIVO_ENGINE_LOG", log);
    ASSERT_TRUE(b.start(page_path("hello.html"), {}, env));
    b.listen_for("AITOOL ");
  }

  void generate(const std::string& q, const std::string& prompt, const std::string& instructions = "",
                const std::string& tools = "") {
    std::string line = "AI generate " + q + " " + wire_escape(prompt);
    // The fields are told apart by position, so tools without instructions still need the empty
    // field before them: "Add 2.", two tabs, then the tools.
    if (!instructions.empty() || !tools.empty()) line += "\t" + wire_escape(instructions);
    if (!tools.empty()) line += "\t" + wire_escape(tools);
    b.send(line);
  }

  Backend b;
  std::string log;
};

TEST_F(Ai, AvailableWithTheModelAndGeneratesWithAndWithoutInstructions) {
  start({});
  b.send("AI available q1");
  EXPECT_EQ(answer(b, "q1"), json::parse(R"({"ok":true,"status":"available"})"));

  generate("q2", "Say hello.");
  json r = answer(b, "q2");
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(r["text"].is_string()) << r.dump();

  generate("q3", "Say hello.", "Answer in one line.");
  r = answer(b, "q3");
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(r["text"].is_string()) << r.dump();

  // No memory between commands: each request holds only its own messages.
  const auto reqs = engine_log(log);
  // The two generations are logged; the availability question before them adds no entry.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["messages"], json::parse(R"([{"role":"user","content":"Say hello."}])"));
  EXPECT_EQ(reqs[1]["messages"],
            json::parse(R"([{"role":"system","content":"Answer in one line."},)"
                        R"({"role":"user","content":"Say hello."}])"));

  // One engine, which ends with the launcher.
  const auto hosts = children_running(b.launcher().pid(), "host.mjs");
  ASSERT_EQ(hosts.size(), 1u);
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
  bool ended = false;
  // Allows 600 rounds of 50 ms, about 30 s, for the host to end.
  for (int i = 0; i < 600 && !ended; ++i) {
    ended = gone(hosts[0]);
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended);
}

TEST_F(Ai, ToolCallsReachTheBackendAndItsAnswersTheEngine) {
  start({{"KIVO_ENGINE_TOOL_CHOICE", "required"}});
  generate("q1", "Add 2.", "", kAddTool);
  auto t = next_tool(b);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, 1);
  EXPECT_EQ(t->name, "add");
  ASSERT_TRUE(t->args.is_object());
  // The weights are random, so only the types of the arguments can be checked, not their values.
  EXPECT_TRUE(t->args["n"].is_number_integer()) << t->args.dump();
  EXPECT_TRUE(t->args["label"].is_string()) << t->args.dump();
  // The doubled backslash in this literal puts a backslash and an "n" on the wire, not a line
  // feed.
  b.send("AITOOLRESULT 1 total\\nis 7");
  json r = answer(b, "q1");
  EXPECT_EQ(r["ok"], true) << r.dump();

  // The offered function: parameters in order, all required, typed.
  auto reqs = engine_log(log);
  // One generation with a tool call makes two requests: the first yields the call, the second
  // carries the tool's result back.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["tools"][0]["function"]["parameters"],
            json::parse(R"({"type":"object","title":"addArgs","properties":{)"
                        R"("n":{"type":"integer","description":"n"},)"
                        R"("label":{"type":"string","description":"what it is"}},)"
                        R"("required":["n","label"]})"));
  // The escaped line feed reaches the engine as a real one.
  const json& tool_msg = reqs[1]["messages"].back();
  EXPECT_EQ(tool_msg["role"], "tool");
  EXPECT_EQ(tool_msg["content"], "total\nis 7");

  // Ids go on across generations.
  generate("q2", "Add 3.", "", kAddTool);
  t = next_tool(b);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, 2);
  b.send("AITOOLRESULT 2 8");
  r = answer(b, "q2");
  EXPECT_EQ(r["ok"], true) << r.dump();
}

TEST_F(Ai, AToolResultNeverSentTimesOutAndALateOneIsDropped) {
  start({{"KIVO_ENGINE_TOOL_CHOICE", "required"}});
  generate("q1", "Add 2.", "", kAddTool);
  auto t = next_tool(b);
  ASSERT_TRUE(t);
  // No answer: the model is told after the launcher's 20 s.
  json r = answer(b, "q1");
  EXPECT_EQ(r["ok"], true) << r.dump();
  auto reqs = engine_log(log);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["messages"].back()["content"], R"({"error":"tool timed out"})");

  // The late result goes out before the next generation starts. Were it taken for the new call,
  // the last message checked below would read "late" instead of "on time".
  b.send("AITOOLRESULT " + std::to_string(t->id) + " late");
  generate("q2", "Add 3.", "", kAddTool);
  auto t2 = next_tool(b);
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->id, t->id + 1);
  b.send("AITOOLRESULT " + std::to_string(t2->id) + " on time");
  r = answer(b, "q2");
  EXPECT_EQ(r["ok"], true) << r.dump();
  reqs = engine_log(log);
  // Two requests for each of the two generations, so index 3 is the one that returned the second
  // tool result.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3]["messages"].back()["content"], "on time");
}

TEST_F(Ai, AnEngineKilledMidGenerationGivesAnErrorAndTheNextRequestWorks) {
  start({{"KIVO_ENGINE_TOOL_CHOICE", "required"}});
  generate("q1", "Add 2.", "", kAddTool);
  // Waiting for the tool call pins down the moment: the generation has begun and cannot finish
  // until the result is sent, so the kill falls in between.
  auto t = next_tool(b);
  ASSERT_TRUE(t);
  // While the tool runs, the engine goes.
  const auto hosts = children_running(b.launcher().pid(), "host.mjs");
  ASSERT_EQ(hosts.size(), 1u);
  ::kill(hosts[0], SIGKILL);
  // The result makes the launcher turn to the engine again, which is now dead, and q1 has to end
  // in an error instead of hanging.
  b.send("AITOOLRESULT " + std::to_string(t->id) + " 3");
  json r = answer(b, "q1");
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_TRUE(r["error"].is_string() && !r["error"].get<std::string>().empty()) << r.dump();

  // With the first host killed, success here means that the launcher has an engine running again.
  generate("q2", "Say hello.");
  r = answer(b, "q2");
  EXPECT_EQ(r["ok"], true) << r.dump();
  b.send("AI available q3");
  EXPECT_EQ(answer(b, "q3")["status"], "available");
}

TEST_F(Ai, AnEngineGivenByItsLoopbackUrlIsUsedAndItsGoingIsTold) {
  // A server the user runs: our engine host, started by the test.
  const std::string ready = b.dir() + "/ready";
  // exec replaces the shell with node, so engine.pid() is the engine itself and the later SIGKILL
  // hits it and not a shell around it.
  Process engine({"/bin/sh", "-c",
                  "exec node '" KIVO_LLM_ENGINE "/host.mjs' --model '" + tiny_model() + "' > '" + ready + "'"},
                 {{"KIVO_ENGINE_TOKEN", std::nullopt}, {"KIVO_ENGINE_LOG", log}});
  std::string line;
  // The file may be read while it is still being written, so the loop waits for the line feed that
  // completes the first line, for about 30 s at most.
  for (int i = 0; i < 600 && line.find('\n') == std::string::npos; ++i) {
    std::ifstream in(ready);
    line.assign(std::istreambuf_iterator<char>(in), {});
    if (line.find('\n') == std::string::npos) std::this_thread::sleep_for(50ms);
  }
  const json r0 = json::parse(line, nullptr, false);
  ASSERT_TRUE(r0.is_object() && r0.contains("port")) << line;
  const std::string url = "http://127.0.0.1:" + std::to_string(r0["port"].get<int>());
  start({{"KIVOJS_AI_ENGINE", url}});
  b.send("AI available q1");
  EXPECT_EQ(answer(b, "q1")["status"], "available");
  generate("q2", "Say hello.");
  json r = answer(b, "q2");
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(engine_log(log).size(), 1u);
  // The launcher started no engine of its own.
  EXPECT_TRUE(children_running(b.launcher().pid(), "host.mjs").empty());

  ::kill(engine.pid(), SIGKILL);
  // Waits until the process is really gone, so that the next question cannot still find its port
  // open.
  engine.wait_exit();
  b.send("AI available q3");
  EXPECT_EQ(answer(b, "q3")["status"], "unavailable");
  generate("q4", "Say hello.");
  r = answer(b, "q4");
  EXPECT_EQ(r["ok"], false) << r.dump();
  b.send("QUIT");
  // The launcher has ended before its standard error is searched, so the diagnostic line has had
  // time to arrive.
  b.wait_exit();
  EXPECT_NE(b.launcher().stderr_text().find("launcher: language model unavailable: the engine at " + url +
                                            " does not answer"),
            std::string::npos);
}

// What the app is told when something is missing: the status word, the
// reason in the generation's error and in one diagnostic line.
struct Missing {
  // The environment and the reason are functions of the directory because each test's backend has
  // its own, known only when the test runs.
  const char* what;
  std::function<Env(const std::string& dir)> env;
  const char* status;
  std::function<std::string(const std::string& dir)> reason;
};

// SetUp is inherited, so even the case about a missing engine is skipped where no engine is
// installed.
class AiMissing : public Ai, public ::testing::WithParamInterface<Missing> {};

TEST_P(AiMissing, IsReportedTruthfully) {
  const Missing& m = GetParam();
  // This must come before start, since the callback may also create files, as the UnloadableModel
  // case does.
  Env env = m.env(b.dir());
  start(env);
  b.send("AI available q1");
  // "ok" is true even here: the question was answered, and the status word carries the bad news.
  EXPECT_EQ(answer(b, "q1"), json({{"ok", true}, {"status", m.status}}));
  generate("q2", "Say hello.");
  const std::string reason = m.reason(b.dir());
  // The engine's own words may follow.
  const json r = answer(b, "q2");
  EXPECT_EQ(r["ok"], false) << r.dump();
  // rfind from position 0 is a prefix test, which leaves room for further text after the reason.
  EXPECT_EQ(r["error"].get<std::string>().rfind(reason, 0), 0u) << r.dump();
  b.send("QUIT");
  b.wait_exit();
  const std::string err = b.launcher().stderr_text();
  EXPECT_NE(err.find("launcher: language model " + std::string(m.status) + ": " + reason),
            std::string::npos)
      << err;
}

// ModelNotSet passes an empty value instead of leaving the key out, because start would fill an
// absent key with the working model. The last argument names each case after its `what`, which
// therefore has to be a valid, unique test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, AiMissing,
    ::testing::Values(
        Missing{"NoModelFile",
                [](const std::string& d) { return Env{{"KIVOJS_AI_MODEL", d + "/none.gguf"}}; },
                "unavailable", [](const std::string& d) { return "no model file at " + d + "/none.gguf"; }},
        Missing{"ModelNotSet", [](const std::string&) { return Env{{"KIVOJS_AI_MODEL", ""}}; },
                "unavailable", [](const std::string&) { return std::string("no model file set (KIVOJS_AI_MODEL)"); }},
        Missing{"UnloadableModel",
                [](const std::string& d) {
                  // The file exists and begins with the GGUF magic, so this case gets past the
                  // missing-file check and fails at loading.
                  write_file(d + "/bad.gguf", "GGUF this is not a model");
                  return Env{{"KIVOJS_AI_MODEL", d + "/bad.gguf"}};
                },
                "unavailable",
                [](const std::string& d) { return "the model at " + d + "/bad.gguf cannot be loaded"; }},
        Missing{"NoEngine",
                [](const std::string& d) { return Env{{"KIVOJS_AI_ENGINE", d + "/no-engine"}}; },
                "unsupported",
                [](const std::string& d) { return "no inference engine installed at " + d + "/no-engine"; }}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace kivo::test
