// Top-level navigations between loopback pages through the launcher, the
// backend (this program) answering each question at once, beside the same
// navigations in a bare WebKitGTK program (bench_bare_nav) in the same run.
//
//   xvfb-run -a -s '-screen 0 1280x800x24' nav_bench [--navs N] [--rounds R]
//       [--launcher PATH] [--bare PATH]
//
// One figure per run: the time from the first navigation's start to the
// last one's "finish". For the launcher a navigation is started by an
// "EVAL" that sets location.href, asked about with "NAVQ", answered with
// "NAVR ... allow" and ends with its "NAV" finish line; the bare program
// sets location.href from its own load-finished handler. Rounds alternate
// between the two programs.
//
// Prints figures only; the exit status is 0 unless a run could not be
// measured at all.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Serves tiny pages from threads of this process and, in each round, has first the bare program
// and then the launcher walk through the same number of navigations on them. Both run functions
// start a fresh process, return one total in milliseconds or nothing on failure, and reap the
// child before returning. For the launcher, the program listens on a Unix socket, and until_finish
// does the work of each navigation: it answers questions as they come and returns at the matching
// finish line. Per-navigation timings gather in one Split across all rounds, and main prints
// medians.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Answers every request with a small page; one connection at a time is
// enough for one view.
class PageServer {
 public:
  // On failure the port stays 0 and no thread starts; ok() reports exactly that, so callers must
  // ask it before using base().
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~PageServer() {
    // The flag and the shutdown both end run, which otherwise looks at the flag at least every 100
    // ms while idle. The join comes before the close, so the thread never polls a descriptor
    // number that has been closed or reused.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return port_ != 0; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Captures only the descriptor and nothing of the server, so a connection may outlast the
      // PageServer object. It closes itself after 5 seconds without data.
      std::thread([c] {
        std::string req;
        char buf[4096];
        for (;;) {
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 5000) != 1) break;
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
          // One read may hold several requests or half of one. Each complete head is removed and
          // answered, and an unfinished tail waits in req for the next read. The request itself is
          // not looked at, so every path gets the same page.
          size_t end;
          // Keep-alive: answer each request on the connection.
          while ((end = req.find("\r\n\r\n")) != std::string::npos) {
            req.erase(0, end + 4);
            static const std::string body = "<!doctype html><title>page</title><p>a page</p>";
            const std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body;
            ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
          }
        }
        ::close(c);
      }).detach();
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Starts argv[0], which must be a path since posix_spawn does not search PATH, and gives the pid
// or -1. With stdout_fd set, the child's standard output goes there.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
            int stdout_fd = -1) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> args, env;
  // The pointers refer to strings owned by argv and env_s, which must stay unchanged until the
  // spawn. The casts are only there because posix_spawn's signature takes non-const pointers.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_s) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copy, so a pipe opened with O_CLOEXEC reaches the child only
  // as descriptor 1.
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Gives the child 100 checks 50 ms apart, about 5 seconds, to leave by itself, then kills it and
// collects it. The pid must be positive: kill with -1 would signal every process this user may
// signal, so callers test it first.
void reap(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::optional<double> run_bare(const std::string& bare, const std::string& base, int navs) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = spawn({bare, base, std::to_string(navs)}, {"NO_AT_BRIDGE=1"}, pipefd[1]);
  ::close(pipefd[1]);
  // The parent's copy of the write end is closed by now, so read reports the end of the output
  // once the child is gone. A failed spawn takes the same way out: no writer, no text, no result.
  std::string out;
  char buf[256];
  const auto end = Clock::now() + 120s;
  while (Clock::now() < end && out.find('\n') == std::string::npos) {
    pollfd p{pipefd[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) continue;
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  if (pid > 0) reap(pid);
  double ms;
  // Expects a line such as "nav_ms 812.5"; anything else, including no output within 120 seconds,
  // counts as not measured.
  if (std::sscanf(out.c_str(), "nav_ms %lf", &ms) != 1) return std::nullopt;
  return ms;
}

// Lines from the launcher, with a deadline.
class Link {
 public:
  explicit Link(int fd) : fd_(fd) {}
  // The link owns the descriptor it was given and closes it, which in run_launcher happens before
  // the launcher is reaped.
  ~Link() { ::close(fd_); }
  // The deadline is a point in time rather than a duration, so a series of calls can share one
  // limit. Gives nothing when it passes or the launcher hangs up.
  std::optional<std::string> line(Clock::time_point until) {
    for (;;) {
      const size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string l = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  void send(const std::string& l) {
    const std::string s = l + "\n";
    ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
  }

 private:
  int fd_;
  std::string buf_;
};

// Where one navigation's time goes, as this program sees it.
struct Split {
  std::vector<double> to_question, after_answer;
};

// Reads until the "finish" of `url`, answering every question at once.
bool until_finish(Link& link, const std::string& url, Clock::time_point until,
                  Split* split = nullptr) {
  // The closing quote is part of the match, so waiting for "/p1?1" is not satisfied by the finish
  // of "/p1?11".
  const std::string want = "\"kind\":\"finish\",\"url\":\"" + url + "\"";
  const auto t0 = Clock::now();
  // Starts equal to t0, so a navigation that raises no question has its whole time counted as
  // after_answer. With several questions, the last one counts.
  auto answered = t0;
  while (auto l = link.line(until)) {
    if (l->rfind("NAVQ ", 0) == 0) {
      answered = Clock::now();
      if (split)
        split->to_question.push_back(std::chrono::duration<double, std::milli>(answered - t0).count());
      // The id is the word after "NAVQ ": from "NAVQ 17 http..." it takes two characters at offset
      // 5 and replies "NAVR 17 allow".
      link.send("NAVR " + l->substr(5, l->find(' ', 5) - 5) + " allow");
    } else if (l->rfind("NAV ", 0) == 0 && l->find(want) != std::string::npos) {
      if (split)
        split->after_answer.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - answered).count());
      return true;
    }
  }
  return false;
}

std::optional<double> run_launcher(const std::string& launcher, const std::string& base, int navs,
                                   Split& split) {
  // The name is the same in every round of one run, and the directory is removed at the end, so
  // each round starts the launcher with empty data and cache directories.
  const std::string dir = std::filesystem::temp_directory_path() / ("kivo-navbench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string sock = dir + "/s";
  const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  ::unlink(sock.c_str());
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0) return std::nullopt;
  const pid_t pid = spawn({launcher, base + "/p0?first", sock},
                          {"NO_AT_BRIDGE=1", "XDG_DATA_HOME=" + dir + "/data",
                           "XDG_CACHE_HOME=" + dir + "/cache"});
  std::optional<double> result;
  pollfd p{lfd, POLLIN, 0};
  if (pid > 0 && ::poll(&p, 1, 30000) == 1) {
    Link link(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    // One limit of 180 seconds covers the first page and all the navigations together.
    const auto until = Clock::now() + 180s;
    // The first page loads before the clock starts and without a Split, so starting the launcher
    // is in none of the figures.
    if (until_finish(link, base + "/p0?first", until)) {
      const auto t0 = Clock::now();
      bool ok = true;
      for (int i = 0; i < navs && ok; ++i) {
        // Gives /p0?0, /p1?1, /p0?2 and so on. No address repeats, so every step is a real
        // navigation and its finish line cannot be confused with an earlier one.
        const std::string path = "/p" + std::to_string(i % 2) + "?" + std::to_string(i);
        link.send("EVAL location.href = '" + path + "'");
        ok = until_finish(link, base + path, until, &split);
      }
      if (ok) result = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    link.send("QUIT");
  }
  ::close(lfd);
  if (pid > 0) reap(pid);
  std::filesystem::remove_all(dir);
  return result;
}

// Gives 0 for no values, and the upper of the two middle values when the count is even.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int navs = 200, rounds = 5;
  std::string launcher = KIVO_LAUNCHER, bare = KIVO_BARE_NAV;
  // Arguments are taken in pairs. The counts are raised to at least 1, so text that atoi reads as
  // 0 still gives one round and the divisions by navs below hold.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--navs") navs = std::max(1, std::atoi(argv[i + 1]));
    else if (k == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (k == "--launcher") launcher = argv[i + 1];
    else if (k == "--bare") bare = argv[i + 1];
  }
  PageServer server;
  if (!server.ok()) {
    std::fputs("nav_bench: no loopback port\n", stderr);
    return 1;
  }
  std::vector<double> l, b;
  Split split;
  for (int r = 0; r < rounds; ++r) {
    auto bm = run_bare(bare, server.base(), navs);
    auto lm = run_launcher(launcher, server.base(), navs, split);
    // A single round without a result ends the run, so the medians never rest on fewer rounds than
    // the output claims.
    if (!bm || !lm) {
      std::fprintf(stderr, "nav_bench: round %d could not be measured (%s)\n", r + 1,
                   !bm ? "bare program" : "launcher");
      return 1;
    }
    b.push_back(*bm);
    l.push_back(*lm);
    std::printf("round %d: launcher %.1f ms, bare %.1f ms\n", r + 1, *lm, *bm);
  }
  // Totals are compared as medians over rounds, while the split figures below are medians over the
  // single navigations of all rounds.
  const double lm = median(l), bm = median(b);
  std::printf("%d navigations, median of %d rounds:\n", navs, rounds);
  std::printf("  launcher %.1f ms (%.3f ms each)\n", lm, lm / navs);
  std::printf("  bare     %.1f ms (%.3f ms each)\n", bm, bm / navs);
  std::printf("  ratio    %.3fx (goal: within 1.1x)\n", bm > 0 ? lm / bm : 0.0);
  std::printf("launcher, per navigation (median): \"EVAL\" sent to \"NAVQ\" read %.3f ms, "
              "\"NAVR\" sent to \"finish\" read %.3f ms\n",
              median(split.to_question), median(split.after_answer));
  return 0;
}
