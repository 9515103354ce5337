/*
 * Carries language model requests from the backend's lines to their replies. parse_ai fills a
 * record, do_ai moves it to a single worker thread, and answer calls the model there and writes
 * one "GOT " line with the request's qid. While the model runs, its tools may enter
 * ai_tool_invoke, which writes an "AITOOL " line and blocks until parse_aitoolresult brings the
 * result with the same id. Results must therefore be read on a thread other than the one waiting.
 */
#include "llm/ai.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "core/link.h"
#include "core/wire.h"
#include "llm/chat.h"

namespace kivo {

std::mutex g_tool_mu;
std::condition_variable g_tool_cv;
int64_t g_tool_seq = 0;
std::set<int64_t> g_tool_pending;
std::map<int64_t, std::string> g_tool_results;

std::function<void(std::string_view)> g_ai_write = [](std::string_view line) {
  sock_write_line(line);
};
AiModel g_ai_model;

bool parse_ai(std::string_view line, std::unique_ptr<Req>& out) {
  // Skips "AI ", which the caller must have matched already.
  std::string_view rest = line.substr(3);
  const size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  auto r = std::make_unique<AiReq>();
  r->op = rest.substr(0, sp);
  rest = rest.substr(sp + 1);
  const size_t sp2 = rest.find(' ');
  r->qid = rest.substr(0, sp2);
  // Availability reads nothing more: whatever follows is not a prompt.
  if (sp2 != std::string_view::npos && r->op != "available") {
    // Split first, unescape after: a tab inside the prompt is still a backslash and "t" here, so
    // only real separators divide the fields.
    const auto fields = split_tabs(rest.substr(sp2 + 1));
    r->prompt = wire_unescape(fields[0]);
    if (fields.size() > 1) r->instructions = wire_unescape(fields[1]);
    if (fields.size() > 2) r->tools = wire_unescape(fields[2]);
  }
  out = std::move(r);
  return true;
}

bool parse_aitoolresult(std::string_view line, std::unique_ptr<Req>&) {
  std::string_view rest = line.substr(13);
  const size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  const std::string id(rest.substr(0, sp));
  // An id that is not a number reads as 0, which is never pending because ids start at 1.
  ai_tool_result(std::strtoll(id.c_str(), nullptr, 10), wire_unescape(rest.substr(sp + 1)));
  return false;
}

std::string ai_tool_call(const char* name, const char* arguments, std::chrono::milliseconds wait) {
  int64_t id;
  {
    std::lock_guard lock(g_tool_mu);
    id = ++g_tool_seq;
    // Registered before the line goes out; otherwise a quick result would find no pending id and
    // be dropped.
    g_tool_pending.insert(id);
  }
  // Written without the lock: the writer may take its time, and the reader
  // must be able to hand over results meanwhile.
  std::string line = "AITOOL " + std::to_string(id) + " ";
  line += wire_escape(name ? name : "");
  line += '\t';
  line += wire_escape(arguments ? arguments : "{}");
  g_ai_write(line);

  std::unique_lock lock(g_tool_mu);
  // The predicate is tested before sleeping too, so a result that came during the write is not
  // missed.
  g_tool_cv.wait_for(lock, wait, [id] { return g_tool_results.count(id) != 0; });
  std::string result(kToolTimedOut);
  if (auto it = g_tool_results.find(id); it != g_tool_results.end()) {
    result = std::move(it->second);
    g_tool_results.erase(it);
  }
  // Done under the same lock as the lookup, so a result arriving after the timeout is dropped and
  // cannot stay in the map.
  g_tool_pending.erase(id);
  return result;
}

void ai_tool_result(int64_t id, std::string text) {
  bool stored = false;
  {
    std::lock_guard lock(g_tool_mu);
    if (g_tool_pending.count(id)) {
      g_tool_results[id] = std::move(text);
      stored = true;
    }
  }
  // All waiting calls share one condition variable and each looks for its own id, so waking just
  // one could wake the wrong one.
  if (stored) g_tool_cv.notify_all();
}

std::string ai_status_json(int available) {
  const char* status = available == 1 ? "available" : available == 0 ? "unavailable" : "unsupported";
  return std::string(R"({"ok":true,"status":")") + status + "\"}";
}

std::string ai_text_json(std::string_view text) {
  std::string out = R"({"ok":true,"text":)";
  json_escape_append(out, text);
  out += '}';
  return out;
}

std::string ai_error_json(std::string_view error) {
  std::string out = R"({"ok":false,"error":)";
  json_escape_append(out, error.empty() ? "generation failed" : error);
  out += '}';
  return out;
}

namespace {

// g_ai_queue: one thread, made on the first "AI ", taking requests in the
// order they came. It lives as long as the process: the engine it starts
// is tied to it.
class SerialQueue {
 public:
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      ++posted_;
    }
    cv_.notify_all();
  }
  void drain() {
    std::unique_lock lock(mu_);
    // Jobs posted after this point do not prolong the wait: with 3 posted and 1 done it returns
    // once done_ reaches 3.
    const uint64_t target = posted_;
    cv_.wait(lock, [&] { return done_ >= target; });
  }
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // Unlocked while the job runs, so that post does not block for the length of a generation.
      lock.unlock();
      job();
      lock.lock();
      // Counted after the job has returned, so drain cannot return before the replies it waits for
      // are written.
      ++done_;
      cv_.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  uint64_t posted_ = 0, done_ = 0;
};

SerialQueue* g_ai_queue = nullptr;

// Takes over a malloc string and frees it; null gives an empty string.
std::string take_c_string(char* s) {
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

struct AiJob {
  std::string qid, op, prompt, instructions, tools;
};

void answer(const AiJob& r) {
  std::string json;
  if (r.op == "available") {
    json = ai_status_json(g_ai_model.available ? g_ai_model.available() : -1);
  } else {
    const char* instructions = r.instructions.empty() ? nullptr : r.instructions.c_str();
    char* error = nullptr;
    char* text = nullptr;
    if (r.tools.empty()) {
      if (g_ai_model.generate) text = g_ai_model.generate(r.prompt.c_str(), instructions, &error);
    } else if (g_ai_model.generate_tools) {
      text = g_ai_model.generate_tools(r.prompt.c_str(), instructions, r.tools.c_str(),
                                       ai_tool_invoke, &error);
    }
    // A copy from strdup, since take_c_string frees the error just as it frees one made by the
    // model.
    if (!g_ai_model.generate && !g_ai_model.generate_tools && !error)
      error = strdup("no language model runtime");
    // A text wins over an error. If both are null, ai_error_json supplies "generation failed".
    if (text) {
      json = ai_text_json(take_c_string(text));
      std::free(error);
    } else {
      json = ai_error_json(take_c_string(error));
    }
  }
  g_ai_write("GOT " + r.qid + " " + json);
}

}  // namespace

AiSettings read_ai_settings(const EnvLookup& env, const InfoDict& info, const std::string& exe_dir) {
  auto get = [&](const char* var, const char* key) -> std::optional<std::string> {
    // A variable that is set but empty still hides the bundle's key.
    if (auto v = env(var)) return v;
    if (const std::string* s = info.str(key)) return *s;
    return std::nullopt;
  };
  AiSettings s;
  // Not read through get, because only the bundle's value is placed in the app folder; a relative
  // path from the environment stays as given.
  if (auto v = env("KIVOJS_AI_MODEL")) {
    s.model = *v;
  } else if (const std::string* m = info.str("KivojsAiModel")) {
    // A bundle's model lives in its app folder.
    s.model = !m->empty() && (*m)[0] != '/' ? exe_dir + "/../Resources/app/" + *m : *m;
  }
  s.engine = get("KIVOJS_AI_ENGINE", "KivojsAiEngine").value_or("");
  if (s.engine.empty()) s.engine = exe_dir + "/llm-engine";
  // Checked after the default is filled in, so a refused URL leaves the engine empty instead of
  // falling back to the default folder.
  if (s.engine.find("://") != std::string::npos && !loopback_url(s.engine)) {
    s.engine_rejected = true;
    s.engine.clear();
  }
  if (auto m = get("KIVOJS_AI_MAX_TOKENS", "KivojsAiMaxTokens")) {
    char* end = nullptr;
    const long n = std::strtol(m->c_str(), &end, 10);
    // Accepts 1 to 1048576. Anything else, such as "0" or "512x", keeps the default of 512.
    if (end != m->c_str() && *end == '\0' && n > 0 && n <= 1 << 20) s.max_tokens = static_cast<int>(n);
  }
  return s;
}

void do_ai(webview_t, std::unique_ptr<Req> req) {
  // No lock guards this creation, so do_ai must be called from one thread only.
  if (!g_ai_queue) {
    g_ai_queue = new SerialQueue;
    std::thread([q = g_ai_queue] { q->run(); }).detach();
  }
  // The record goes back to the reader's depot from this thread.
  auto& a = static_cast<AiReq&>(*req);
  // The strings are moved out before the record is released, as `a` dangles after the reset.
  // Sharing the job spares copying them along with the function object.
  auto job = std::make_shared<AiJob>(AiJob{std::move(a.qid), std::move(a.op), std::move(a.prompt),
                                          std::move(a.instructions), std::move(a.tools)});
  req.reset();
  g_ai_queue->post([job] { answer(*job); });
}

void ai_queue_drain() {
  if (g_ai_queue) g_ai_queue->drain();
}

}  // namespace kivo

// Blocks for up to kToolWait, so it must not run on the reader thread that delivers results. The
// caller frees the returned string.
extern "C" char* ai_tool_invoke(const char* name, const char* arguments) {
  return strdup(kivo::ai_tool_call(name, arguments, kivo::kToolWait).c_str());
}
