// The language model through the launcher beside the same requests sent
// straight to the engine, in one run against one engine process.
//
//   llm_bench [--tokens N] [--reps R] [--layers L] [--embd E] [--ff F] [--threads T]
//
// A random-weight model of tens of millions of parameters is written by
// tests/llm/make_gguf.py; our engine host serves it on loopback, greedy and
// never stopping early, so every answer is exactly N tokens. Two launchers
// (no window) are pointed at that engine by URL: one answers with N tokens,
// one with a single token (the time to the first token). Each figure is
// the time from the "AI " line to its "GOT " reply, or from the request to
// the engine's answer, the two kinds taken in turn; medians are printed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "bench_proc.h"
#include "llm/chat.h"

namespace kivo::bench {
namespace {

int g_port = 0;

// One POST on a new connection, the whole answer back; false on failure.
bool post_direct(const std::string& body, std::string& answer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(g_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    const ssize_t n = ::write(fd, req.data() + off, req.size() - off);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  answer.clear();
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer.rfind("HTTP/1.1 200", 0) == 0;
}

struct Launcher {
  int listen_fd = -1, fd = -1;
  pid_t pid = -1;
  std::string inbuf;
  int next = 0;

  void start(const std::string& dir, const std::string& name, int max_tokens, int slot) {
    const std::string sock = dir + "/" + name + ".sock";
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 1) != 0)
      die("cannot listen on " + sock);
    const std::string page = dir + "/page.html";
    std::ofstream(page) << "<p>bench</p>";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("KIVOJS_NO_MAIN_WINDOW=1");
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("KIVOJS_AI_ENGINE=http://127.0.0.1:" + std::to_string(g_port));
    env.push_back("KIVOJS_AI_MAX_TOKENS=" + std::to_string(max_tokens));
    env.push_back("XDG_DATA_HOME=" + dir + "/data");
    env.push_back("XDG_CACHE_HOME=" + dir + "/cache");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {KIVO_LAUNCHER, page, sock};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string err = dir + "/" + name + ".err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid, KIVO_LAUNCHER, &fa, nullptr, argv.data(), envp.data()) != 0) die("cannot start the launcher");
    posix_spawn_file_actions_destroy(&fa);
    g_children[slot] = pid;
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) die("the launcher did not connect; see " + err);
    fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  }

  std::string read_got(const std::string& q) {
    const std::string want = "GOT " + q + " ";
    const auto deadline = Clock::now() + 600s;
    for (;;) {
      size_t nl;
      while ((nl = inbuf.find('\n')) != std::string::npos) {
        std::string line = inbuf.substr(0, nl);
        inbuf.erase(0, nl + 1);
        if (line.rfind(want, 0) == 0) return line.substr(want.size());
      }
      pollfd p{fd, POLLIN, 0};
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0 || ::poll(&p, 1, left) != 1) die("no reply to " + q);
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) die("the launcher went away");
      inbuf.append(buf, static_cast<size_t>(n));
    }
  }

  // Milliseconds from the line to its reply.
  double ask(const std::string& op, const std::string& prompt, std::string* reply = nullptr) {
    const std::string q = "q" + std::to_string(++next);
    const std::string line = "AI " + op + " " + q + (prompt.empty() ? "" : " " + prompt) + "\n";
    const auto t0 = Clock::now();
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("write failed");
    std::string got = read_got(q);
    const auto t1 = Clock::now();
    if (got.find("\"ok\":true") == std::string::npos) die("the launcher answered " + got);
    if (reply) *reply = got;
    return ms_between(t0, t1);
  }

  void stop() {
    if (fd >= 0) {
      (void)!::write(fd, "QUIT\n", 5);
      ::close(fd);
    }
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    if (listen_fd >= 0) ::close(listen_fd);
  }
};

int arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

}  // namespace
}  // namespace kivo::bench

int main(int argc, char** argv) {
  using namespace kivo::bench;
  g_bench_name = "llm_bench";
  need_display();
  become_driver();
  const int tokens = arg(argc, argv, "--tokens", 64);
  const int reps = arg(argc, argv, "--reps", 7);
  const int layers = arg(argc, argv, "--layers", 8);
  const int embd = arg(argc, argv, "--embd", 512);
  const int ff = arg(argc, argv, "--ff", 1536);
  const int threads = arg(argc, argv, "--threads", 2);
  if (!std::filesystem::exists(std::string(KIVO_LLM_ENGINE) + "/node_modules/node-llama-cpp"))
    die("the inference engine is not installed (scripts/setup.sh)");

  const std::string dir = make_tmp_dir("kivo-llm-bench");
  const std::string model = dir + "/model.gguf";
  const std::string make = "python3 '" KIVO_TEST_LLM "/make_gguf.py' '" + model + "' --layers " +
                           std::to_string(layers) + " --embd " + std::to_string(embd) + " --ff " +
                           std::to_string(ff) + " --heads 8";
  if (std::system(make.c_str()) != 0) die("cannot write the model");
  const auto params = static_cast<long>(std::filesystem::file_size(model) / 4);

  // The engine, ours, started here so both paths share it.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) die("pipe");
  const pid_t engine = ::fork();
  if (engine == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setenv("KIVO_ENGINE_TEMPERATURE", "0", 1);
    ::setenv("KIVO_ENGINE_IGNORE_EOS", "1", 1);
    ::setenv("KIVO_ENGINE_THREADS", std::to_string(threads).c_str(), 1);
    ::unsetenv("KIVO_ENGINE_TOKEN");
    ::execlp("node", "node", KIVO_LLM_ENGINE "/host.mjs", "--model", model.c_str(), "--port", "0", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string ready;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') ready += c;
  const size_t colon = ready.find("\"port\":");
  if (colon == std::string::npos) die("the engine did not start: " + ready);
  g_port = std::atoi(ready.c_str() + colon + 7);

  Launcher full, first;
  full.start(dir, "full", tokens, 0);
  first.start(dir, "first", 1, 1);
  full.ask("available", "");
  first.ask("available", "");

  const std::string prompt = "Tell me a long story about the sea.";
  auto body = [&](int max_tokens) {
    return kivo::chat_request_json("default", {kivo::user_message_json(prompt)}, "", max_tokens);
  };
  std::string answer;
  // Warm-up, both ways.
  full.ask("generate", prompt);
  if (!post_direct(body(tokens), answer)) die("the engine refused a direct request");

  // Each kind goes first in every other round: the engine keeps what the
  // request before left in its cache, and neither side gets the better
  // start every time. The one-token rounds come after one-token requests.
  std::vector<double> via_full, via_first, direct_full, direct_first;
  auto direct = [&](int max_tokens) {
    const auto t0 = Clock::now();
    if (!post_direct(body(max_tokens), answer)) die("direct request failed");
    return ms_between(t0, Clock::now());
  };
  for (int r = 0; r < reps; ++r) {
    if (r % 2) direct_full.push_back(direct(tokens));
    via_full.push_back(full.ask("generate", prompt));
    if (r % 2 == 0) direct_full.push_back(direct(tokens));
  }
  first.ask("generate", prompt);
  direct(1);
  for (int r = 0; r < reps; ++r) {
    if (r % 2) direct_first.push_back(direct(1));
    via_first.push_back(first.ask("generate", prompt));
    if (r % 2 == 0) direct_first.push_back(direct(1));
  }
  full.stop();
  first.stop();
  ::close(in[1]);
  ::waitpid(engine, nullptr, 0);

  const double lf = median(via_full), df = median(direct_full);
  const double l1 = median(via_first), d1 = median(direct_first);
  std::printf("model: %ld parameters (%d layers, %d wide, F32), %d threads, greedy\n", params, layers, embd,
              threads);
  std::printf("%-34s %12s %12s %8s\n", "", "launcher", "direct", "ratio");
  std::printf("%-34s %12.1f %12.1f %8.3f\n", ("tokens/s (" + std::to_string(tokens) + " tokens)").c_str(),
              tokens * 1000.0 / lf, tokens * 1000.0 / df, lf / df);
  std::printf("%-34s %12.1f %12.1f %8.3f\n", "time to first token (ms)", l1, d1, l1 / d1);
  std::printf("(medians of %d; ratio: launcher's time over the engine's own, 1.0 = no cost)\n", reps);
  finish_tmp_dir(dir, false);
  return 0;
}
