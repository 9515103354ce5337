/*
 * Answers language-model requests by posting chat completions to an engine on loopback: a Node.js
 * child process started on demand, or a server named by URL. ai_engine_install settles which;
 * after that the extern "C" functions go through check and ensure_engine, and generate hands
 * run_chat one callback for posting and one for tools. g_host holds the address in both modes, but
 * a pid and a pipe for the child alone. A child that fails is killed and its record cleared, so
 * the next request starts another.
 */
#include "llm/engine.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "llm/ai.h"
#include "llm/chat.h"

extern char** environ;

namespace kivo {

namespace {

// Everything below runs on the model's one thread, except the settings,
// which are written once before it starts.
AiSettings g_ai;
bool g_ai_url = false;  // the engine is a server named by URL, not our host

// With a URL engine, pid stays -1 and base holds the server's address. stop_host must not run in
// that mode, since it resets the whole record and the address would be lost.
struct Host {
  pid_t pid = -1;
  int stdin_fd = -1;  // held open: the host ends when it closes
  std::string base;   // http://127.0.0.1:<port>
  std::string token;
};
Host g_host;
std::string g_last_reason;

void say_once(const char* what, const std::string& reason) {
  // One line per change of state: an app that asks again and again does
  // not fill the terminal.
  const std::string key = std::string(what) + reason;
  // check clears g_last_reason on success, so the same failure is printed again after a recovery,
  // but not when it merely repeats.
  if (key == g_last_reason) return;
  g_last_reason = key;
  std::fprintf(stderr, "launcher: language model %s: %s\n", what, reason.c_str());
}

bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string find_on_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // An empty entry means the current directory. The <= lets a trailing colon count as one: for
  // "/a:" the second round has start 3 and size 3, gives an empty dir, and so searches ".".
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string full = dir + "/" + name;
    // Directories usually carry the execute bit too, so access alone would accept a directory
    // called node.
    if (is_file(full) && ::access(full.c_str(), X_OK) == 0) return full;
    start = end + 1;
  }
  return "";
}

std::string random_token() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Two digits per byte, high half first: 0xa7 gives "a7", and 16 bytes give 32 characters.
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// libcurl calls this once per piece of the body, so it appends. Returning any count other than the
// bytes given would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Without a body this is a GET, with one a JSON POST. Any HTTP status counts as an answer; status
// 0 with an error text means the transport failed.
HttpResult http(const std::string& url, const std::string* body, std::chrono::seconds total) {
  HttpResult r;
  CURL* c = curl_easy_init();
  if (!c) {
    r.error = "cannot make an HTTP request";
    return r;
  }
  curl_slist* headers = nullptr;
  // Our own host is sent the bearer token on every request, a server named by URL only when a
  // token is set.
  if (!g_ai_url || !g_host.token.empty())
    headers = curl_slist_append(headers, ("Authorization: Bearer " + g_host.token).c_str());
  if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // The prompt goes to this machine only: never through a proxy, never
  // after a redirect, never by another protocol.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which is not safe in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kEngineConnectTimeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count() * 1000));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  if (body) {
    // libcurl does not copy these bytes, so body must stay alive and unchanged until
    // curl_easy_perform returns. The explicit size keeps it from looking for a terminating zero.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  } else {
    // A transfer can fail halfway, so the part of the body already collected is dropped.
    r.status = 0;
    r.body.clear();
    r.error = rc == CURLE_OPERATION_TIMEDOUT ? "the engine did not answer in time"
                                             : std::string("the engine cannot be reached: ") +
                                                   curl_easy_strerror(rc);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

// Waits for the killed child so that no zombie stays behind. A second call finds a cleared record
// and does nothing.
void stop_host() {
  if (g_host.pid > 0) {
    ::kill(g_host.pid, SIGKILL);
    while (::waitpid(g_host.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (g_host.stdin_fd >= 0) ::close(g_host.stdin_fd);
  g_host = Host{};
}

bool host_running() {
  if (g_host.pid <= 0) return false;
  int status;
  if (::waitpid(g_host.pid, &status, WNOHANG) == 0) return true;
  // The pid is no longer ours once reaped and may be given to another process, so it is cleared
  // before stop_host, which would otherwise kill it. stop_host then only closes the pipe and
  // resets the record.
  g_host.pid = -1;  // reaped
  stop_host();
  return false;
}

// Reads the host's one start-up line: {"port":N} or {"error":...}.
bool read_ready_line(int fd, std::string& line) {
  // One deadline for the whole line: a host that sends a few bytes at a time does not extend its
  // load time.
  const auto deadline = std::chrono::steady_clock::now() + kEngineLoadTimeout;
  char buf[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    // The line may arrive in pieces, so they are joined until a newline is seen; what follows the
    // newline is dropped.
    line.append(buf, static_cast<size_t>(got));
    if (const size_t nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      return true;
    }
    if (line.size() > 4096) return false;
  }
}

// 1: running with the model loaded; 0: unavailable; -1: no engine.
int start_host(std::string& reason) {
  // Missing engine files or a missing node give -1; a missing model file or a failed start gives
  // 0, which a later request may get past.
  const std::string script = g_ai.engine + "/host.mjs";
  if (!is_file(script) || !is_file(g_ai.engine + "/node_modules/node-llama-cpp/dist/index.js")) {
    reason = "no inference engine installed at " + g_ai.engine;
    return -1;
  }
  const std::string node = find_on_path("node");
  if (node.empty()) {
    reason = "the inference engine needs Node.js (node), which is not on the PATH";
    return -1;
  }
  if (g_ai.model.empty()) {
    reason = "no model file set (KIVOJS_AI_MODEL)";
    return 0;
  }
  if (!is_file(g_ai.model)) {
    reason = "no model file at " + g_ai.model;
    return 0;
  }
  const std::string token = random_token();
  // Everything the child needs is made before fork: between fork and exec
  // only async-signal-safe calls.
  std::vector<std::string> args = {node, script, "--model", g_ai.model, "--port", "0"};
  // argv points into the strings of args, and envp below into those of envs, so neither vector may
  // change until the fork is done.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // An inherited KIVO_ENGINE_TOKEN is left out, or the child would have two entries and could read
  // the old one. 18 is the length of the name with its "=".
  std::vector<std::string> envs;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "KIVO_ENGINE_TOKEN=", 18) != 0) envs.emplace_back(*e);
  envs.push_back("KIVO_ENGINE_TOKEN=" + token);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Close-on-exec keeps the pipe ends out of the engine, apart from the two copies dup2 makes as
  // its stdin and stdout.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    reason = "cannot start the inference engine";
    return 0;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    reason = "cannot start the inference engine";
    return 0;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // Dies with the launcher's model thread, which lives as long as the
    // launcher: no engine is left behind after a crash either.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the launcher died before prctl took effect, no death signal will come; a changed parent
    // shows that, and the child leaves by itself.
    if (::getppid() != parent) ::_exit(1);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    reason = "cannot start the inference engine";
    return 0;
  }
  // Recorded before the wait, so that stop_host can end a child that never gets ready.
  g_host.pid = pid;
  g_host.stdin_fd = in[1];
  std::string line;
  // The parent has closed its copy of the write end, so a child that dies ends this read at once
  // instead of at the deadline.
  const bool got = read_ready_line(out[0], line);
  ::close(out[0]);
  // With exceptions off, text that is not JSON gives a discarded value, which fails the is_object
  // tests below.
  const auto ready = nlohmann::json::parse(line, nullptr, false);
  if (got && ready.is_object() && ready.contains("port") && ready["port"].is_number_integer()) {
    g_host.base = "http://127.0.0.1:" + std::to_string(ready["port"].get<int>());
    g_host.token = token;
    return 1;
  }
  if (got && ready.is_object() && ready.contains("error") && ready["error"].is_string())
    reason = ready["error"].get<std::string>();
  else
    reason = got ? "the inference engine did not start" : "the inference engine ended at start";
  stop_host();
  return 0;
}

// Makes sure an engine with the model is there. 1, 0 or -1 as
// kivo_ai_available; `reason` says why not. Without `ask`, an engine that
// is running is taken as it is: a generation finds out soon enough, and
// pays no extra round trip.
int ensure_engine(std::string& reason, bool ask) {
  if (g_ai.engine.empty()) {
    reason = "the engine URL is not on this machine (only loopback is allowed)";
    return -1;
  }
  if (g_ai_url) {
    if (!ask) return 1;
    // Twice the connect timeout, 4 seconds, for the whole exchange.
    const HttpResult r = http(g_host.base + "/v1/models", nullptr, kEngineConnectTimeout * 2);
    if (r.status == 200) return 1;
    reason = r.status ? "the engine at " + g_host.base + " answered HTTP " + std::to_string(r.status)
                      : "the engine at " + g_host.base + " does not answer";
    return 0;
  }
  // A host that was just started goes on to the request below even without ask, so its first use
  // is checked once.
  if (!host_running()) {
    const int started = start_host(reason);
    if (started != 1) return started;
  } else if (!ask) {
    return 1;
  }
  const HttpResult r = http(g_host.base + "/v1/models", nullptr, kEngineConnectTimeout * 2);
  if (r.status == 200) return 1;
  reason = "the inference engine does not answer";
  stop_host();
  return 0;
}

// Every entry point comes through here, so success and failure both update what say_once
// remembers.
int check(std::string& reason, bool ask) {
  const int a = ensure_engine(reason, ask);
  if (a == 1) {
    g_last_reason.clear();
  } else {
    say_once(a == 0 ? "unavailable" : "unsupported", reason);
  }
  return a;
}

// The text is a malloc copy that the caller frees; a null error means the caller does not want it.
char* fail(char** error, const std::string& text) {
  if (error) *error = strdup(text.c_str());
  return nullptr;
}

// For our host the file name without its directories: "/models/a.gguf" gives "a.gguf".
std::string model_name() {
  if (g_ai_url) return "default";
  const size_t slash = g_ai.model.rfind('/');
  return slash == std::string::npos ? g_ai.model : g_ai.model.substr(slash + 1);
}

char* generate(const char* prompt, const char* instructions, const char* tools,
               char* (*cb)(const char*, const char*), char** error) {
  std::string reason;
  if (check(reason, false) != 1) return fail(error, reason);
  ChatSetup setup;
  setup.model = model_name();
  setup.max_tokens = g_ai.max_tokens;
  bool broken = false;
  auto post = [&](const std::string& body) {
    HttpResult r = http(g_host.base + "/v1/chat/completions", &body, kEngineAnswerTimeout);
    if (r.status == 0) broken = true;
    return r;
  };
  // May run on several threads at once, so cb must allow that. Its result is released with free
  // and so must come from malloc; null counts as an empty result.
  auto tool = [cb](const std::string& name, const std::string& args) {
    char* out = cb(name.c_str(), args.c_str());
    std::string text = out ? out : "";
    std::free(out);
    return text;
  };
  const std::string offered = tools ? tools_json(tools) : "";
  ChatOutcome o = run_chat(post, setup, prompt ? prompt : "", instructions, offered, tool);
  // An HTTP error status alone leaves the host running. The test on "not JSON" depends on the
  // wording of the error run_chat gives, so the two must change together.
  if (!o.ok && !g_ai_url && (broken || o.error.find("not JSON") != std::string::npos)) {
    // Gone or talking nonsense: the next request starts a new one.
    stop_host();
    std::fputs("launcher: the inference engine stopped answering; it starts again on the next request\n",
               stderr);
  }
  if (!o.ok) return fail(error, o.error);
  return strdup(o.text.c_str());
}

}  // namespace

// Must finish before the first request, as the settings are read without a lock. An engine that is
// no loopback URL is later taken as the directory of our host.
void ai_engine_install(const AiSettings& s) {
  g_ai = s;
  if (s.engine_rejected)
    std::fputs("launcher: the language model's engine URL is not on this machine; it is not used\n",
               stderr);
  std::string base;
  if (loopback_url(g_ai.engine, &base)) {
    g_ai_url = true;
    g_host.base = base;
    g_host.token = "";
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  g_ai_model.available = kivo_ai_available;
  g_ai_model.generate = kivo_ai_generate;
  g_ai_model.generate_tools = kivo_ai_generate_tools;
}

}  // namespace kivo

extern "C" int kivo_ai_available() {
  std::string reason;
  return kivo::check(reason, true);
}

extern "C" char* kivo_ai_generate(const char* prompt, const char* instructions, char** error) {
  return kivo::generate(prompt, instructions, nullptr, nullptr, error);
}

extern "C" char* kivo_ai_generate_tools(const char* prompt, const char* instructions,
                                        const char* tools, char* (*cb)(const char*, const char*),
                                        char** error) {
  // "[]" holds no usable tool, so tools_json gives an empty text and the request goes out without
  // tools.
  return kivo::generate(prompt, instructions, tools ? tools : "[]", cb, error);
}
