// "AI " and "AITOOLRESULT ": the language model's command layer. Requests
// run one at a time on their own thread; a tool call of the model becomes
// an "AITOOL " event and waits for the backend's "AITOOLRESULT ".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/dispatch.h"
#include "core/settings.h"

namespace kivo {

struct AiReq : Req {
  std::string qid;
  std::string op;            // "available", or anything else: generate
  std::string prompt;
  std::string instructions;  // empty: none
  std::string tools;         // a JSON array; empty: no tools
};

// "AI " op " " qid [" " prompt TAB instructions TAB tools]. Dropped without
// a space after the operation.
bool parse_ai(std::string_view line, std::unique_ptr<Req>& out);

// "AITOOLRESULT " id " " result: handed to the waiting tool call right here
// on the reader thread (the UI thread may be busy or waiting itself), so
// it never gives a record.
bool parse_aitoolresult(std::string_view line, std::unique_ptr<Req>& out);

// The tool exchange, shared by the model's tool threads and the reader.
extern std::mutex g_tool_mu;
extern std::condition_variable g_tool_cv;
extern int64_t g_tool_seq;                       // last id handed out
extern std::set<int64_t> g_tool_pending;         // calls waiting for a result
extern std::map<int64_t, std::string> g_tool_results;

inline constexpr std::chrono::milliseconds kToolWait{20000};
inline constexpr std::string_view kToolTimedOut = R"({"error":"tool timed out"})";

// Sends "AITOOL " for a call of the model and waits up to `wait` for its
// result; {"error":"tool timed out"} after that. Null name or arguments
// stand for none.
std::string ai_tool_call(const char* name, const char* arguments, std::chrono::milliseconds wait);

// A result from the backend; dropped unless the id is waiting.
void ai_tool_result(int64_t id, std::string text);

// The one way lines reach the backend from here (sock_write_line; tests
// catch them).
extern std::function<void(std::string_view)> g_ai_write;

// The model layer's three entry points, filled in at start-up; null ones
// answer as "unsupported". Strings come from malloc and go to the caller.
using AiToolCallback = char* (*)(const char* name, const char* arguments);
struct AiModel {
  int (*available)() = nullptr;  // 1 available, 0 unavailable, -1 unsupported
  char* (*generate)(const char* prompt, const char* instructions, char** error) = nullptr;
  char* (*generate_tools)(const char* prompt, const char* instructions, const char* tools,
                          AiToolCallback cb, char** error) = nullptr;
};
extern AiModel g_ai_model;

// The replies.
std::string ai_status_json(int available);
std::string ai_text_json(std::string_view text);
std::string ai_error_json(std::string_view error);

struct AiSettings {
  std::string model;       // the model file (GGUF); empty: none set
  std::string engine;      // a loopback URL, or the engine host's folder
  int max_tokens = 512;    // per answer of the engine
  bool engine_rejected = false;  // a URL that is not on this machine was given
};

// KIVOJS_AI_MODEL / KivojsAiModel, KIVOJS_AI_ENGINE / KivojsAiEngine,
// KIVOJS_AI_MAX_TOKENS / KivojsAiMaxTokens; the environment first. The
// engine defaults to <exe_dir>/llm-engine. A relative model path from the
// bundle is read in its app folder (<exe_dir>/../Resources/app). A URL that
// is not loopback is refused here, before anything could connect to it.
AiSettings read_ai_settings(const EnvLookup& env, const InfoDict& info, const std::string& exe_dir);

// Queues the request behind the ones before it on the model's own thread.
void do_ai(webview_t w, std::unique_ptr<Req> req);

// Waits until every request queued so far has been answered (tests).
void ai_queue_drain();

}  // namespace kivo

extern "C" {
// The callback every tool of the model ends in: ai_tool_call with the
// backend's 20 s.
char* ai_tool_invoke(const char* name, const char* arguments);
}
