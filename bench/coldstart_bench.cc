// Cold start of the launcher beside a bare WebKitGTK program showing the
// same page: time from spawning the process to the page's load event, and
// the memory of the process tree (UI process plus WebKit's helpers) at that
// moment. Runs alternate between the two programs.
//
// "Loaded" is the same signal for both: the page's load handler fetches
// http://127.0.0.1:<port>/loaded from a small HTTP listener in this process,
// and the time the request arrives is the end of the run. For the launcher
// this program also plays the backend: it listens on the Unix socket the
// launcher connects to and ends the run with "QUIT".
//
//   xvfb-run -a -s '-screen 0 1280x800x24' coldstart_bench [--runs N]
//       [--settle-ms MS] [--timeout-ms MS] [--launcher PATH] [--bare PATH]
//       [--private-bus] [--keep]
//
// Prints figures only; the exit status is 0 unless a run could not be
// measured at all.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_proc.h"

namespace {

using namespace kivo::bench;

// ---- the process tree and its memory --------------------------------------

struct ProcMem {
  pid_t pid;
  std::string name;
  long rss_kb = 0;
  long pss_kb = 0;
};

std::vector<ProcMem> memory_of_tree(pid_t root) {
  std::vector<ProcMem> out;
  for (pid_t p : tree_of(root)) {
    const std::string dir = "/proc/" + std::to_string(p);
    ProcMem m{p, comm_of(dir)};
    m.rss_kb = status_kib(p, "VmRSS");
    m.pss_kb = field_kib(read_text(dir + "/smaps_rollup"), "\nPss:");
    out.push_back(m);
  }
  return out;
}

// ---- children ---------------------------------------------------------------

bool gone(pid_t p) {
  int st;
  if (::waitpid(p, &st, WNOHANG) == p) return true;  // ours, now reaped
  return ::kill(p, 0) != 0 && errno == ESRCH;
}

// Waits for a run's processes (the program and the helpers seen below it)
// to end, so the next run starts without leftovers; what outlives the grace
// period is killed by its id.
void wait_gone(const std::set<pid_t>& pids, std::chrono::milliseconds within) {
  auto end = Clock::now() + within;
  bool killed = false;
  for (;;) {
    std::vector<pid_t> left;
    for (pid_t p : pids)
      if (!gone(p)) left.push_back(p);
    if (left.empty()) return;
    if (Clock::now() >= end) {
      if (killed) {
        std::fprintf(stderr, "%s: %zu process(es) will not go away\n", g_bench_name, left.size());
        return;
      }
      for (pid_t p : left) {
        std::fprintf(stderr, "%s: pid %d still running, killing it\n", g_bench_name, p);
        ::kill(p, SIGKILL);
      }
      killed = true;
      end = Clock::now() + 2s;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// ---- listeners --------------------------------------------------------------

int listen_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    die(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
  port = ntohs(addr.sin_port);
  return fd;
}

// ---- the page ---------------------------------------------------------------

// A small app page: some markup and style, a script that builds a list, and
// the beacon. The beacon reports the page's own navigation-start-to-load
// time too, which splits a run into process start-up and page load.
std::string page_html(uint16_t port) {
  std::string items;
  for (int i = 1; i <= 40; ++i)
    items += "<li class=\"row\"><b>Item " + std::to_string(i) +
             "</b> <span>some text for the row</span></li>\n";
  return R"(<!doctype html>
<html><head><meta charset="utf-8"><title>cold start</title>
<style>
  body { font: 14px system-ui, sans-serif; margin: 0; color: #222; }
  header { background: #2d5; color: #fff; padding: 12px 16px; }
  main { display: grid; grid-template-columns: 200px 1fr; gap: 12px; padding: 16px; }
  nav a { display: block; padding: 4px 0; color: #236; }
  .row { padding: 6px 8px; border-bottom: 1px solid #eee; }
  .row:nth-child(odd) { background: #f7f7f7; }
</style></head>
<body>
<header><h1>Cold start</h1></header>
<main>
  <nav><a href="#a">Inbox</a><a href="#b">Drafts</a><a href="#c">Archive</a></nav>
  <section><ul id="list">
)" + items + R"(  </ul><p id="status">starting</p></section>
</main>
<script>
  const list = document.getElementById('list');
  for (let i = 41; i <= 100; i++) {
    const li = document.createElement('li');
    li.className = 'row';
    li.textContent = 'Item ' + i + ' added by script';
    list.appendChild(li);
  }
  window.addEventListener('load', () => {
    document.getElementById('status').textContent = 'loaded';
    const nav = performance.now().toFixed(1);
    fetch('http://127.0.0.1:)" + std::to_string(port) + R"(/loaded?nav=' + nav,
          {mode: 'no-cors', cache: 'no-store'});
  });
</script>
</body></html>
)";
}

// ---- one run ------------------------------------------------------------------

enum class Prog { Launcher, Bare };
const char* prog_name(Prog p) { return p == Prog::Launcher ? "kivo-launcher" : "bare webkit"; }

struct RunResult {
  double load_ms = 0;      // spawn to the beacon's arrival
  double connect_ms = -1;  // launcher only: spawn to its backend connection
  double nav_ms = -1;      // the page's own navigation start to load event
  long rss_kb = 0, pss_kb = 0;                  // whole tree, at the beacon
  long settled_rss_kb = 0, settled_pss_kb = 0;  // whole tree, after --settle-ms
  std::vector<ProcMem> procs;                   // at the beacon
  int exit_status = -1;
};

struct Options {
  int runs = 7;
  int settle_ms = 1000;
  int timeout_ms = 30000;
  std::string launcher = KIVO_LAUNCHER;
  std::string bare = KIVO_BARE_WEBKIT;
  bool keep = false;
  bool private_bus = false;
};

struct Bench {
  Options opt;
  std::string tmp, page, sock_path;
  std::vector<std::string> env;
  int unix_fd = -1, http_fd = -1;
  uint16_t port = 0;
};

// One program's start: its child, the launcher's link, the HTTP clients and
// what has been seen so far.
class Run {
 public:
  Run(Bench& b, Prog prog) : b_(b), prog_(prog) {}
  ~Run() {
    for (auto& c : clients_) ::close(c.fd);
    if (conn_fd_ >= 0) ::close(conn_fd_);
  }

  RunResult go() {
    RunResult r;
    std::vector<std::string> argv;
    if (prog_ == Prog::Launcher)
      argv = {b_.opt.launcher, b_.page, b_.sock_path, "coldstart", "960x640"};
    else
      argv = {b_.opt.bare, b_.page};
    const std::string log = b_.tmp + (prog_ == Prog::Launcher ? "/launcher.log" : "/bare.log");

    start_ = Clock::now();
    child_ = spawn(argv, b_.env, log);
    g_children[0] = child_;
    const auto deadline = start_ + std::chrono::milliseconds(b_.opt.timeout_ms);
    if (!serve(deadline, [&] { return beacon_.has_value(); })) {
      std::fprintf(stderr, "%s: %s: no load beacon; its output:\n%s\n",
                   g_bench_name, prog_name(prog_), read_text(log).c_str());
      note_tree();
      if (!status_) ::kill(child_, SIGKILL);
      g_children[0] = -1;
      wait_gone(tree_pids_, 5s);
      die("giving up");
    }
    r.procs = memory_of_tree(child_);
    note_tree();
    for (const auto& m : r.procs) {
      r.rss_kb += m.rss_kb;
      r.pss_kb += m.pss_kb;
    }
    r.load_ms = ms_between(start_, *beacon_);
    r.nav_ms = nav_ms_;
    if (accepted_) r.connect_ms = ms_between(start_, *accepted_);

    if (b_.opt.settle_ms > 0) {
      const auto until = Clock::now() + std::chrono::milliseconds(b_.opt.settle_ms);
      serve(until, [] { return false; });
      for (const auto& m : memory_of_tree(child_)) {
        r.settled_rss_kb += m.rss_kb;
        r.settled_pss_kb += m.pss_kb;
      }
    }
    note_tree();

    // The launcher is told to quit over its link, as a backend would; the
    // bare program gets SIGTERM, which its main loop turns into a quit.
    if (prog_ == Prog::Launcher && conn_fd_ >= 0)
      send_all(conn_fd_, "QUIT\n");
    else if (!reaped())
      ::kill(child_, SIGTERM);
    r.exit_status = wait_child(10s);
    g_children[0] = -1;
    wait_gone(tree_pids_, 10s);
    return r;
  }

 private:
  struct HttpClient {
    int fd;
    std::string in;
  };

  void note_tree() {
    for (pid_t p : tree_of(child_)) tree_pids_.insert(p);
  }

  static int exit_code(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

  // Reaps the child once; its status is kept, so its id is never used
  // again after that.
  bool reaped() {
    int st;
    if (!status_ && ::waitpid(child_, &st, WNOHANG) == child_) status_ = st;
    return status_.has_value();
  }

  int wait_child(std::chrono::milliseconds within) {
    const auto end = Clock::now() + within;
    while (!reaped() && Clock::now() < end) std::this_thread::sleep_for(5ms);
    if (reaped()) return exit_code(*status_);
    ::kill(child_, SIGKILL);
    int st;
    ::waitpid(child_, &st, 0);
    status_ = st;
    return -1;
  }

  void on_request(HttpClient& c, Clock::time_point t) {
    // "GET /loaded?nav=12.3 HTTP/1.1"
    const bool loaded = c.in.starts_with("GET /loaded");
    send_all(c.fd, loaded ? "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n"
                            "Cache-Control: no-store\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n"
                          : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n");
    if (!loaded || beacon_) return;
    beacon_ = t;
    size_t at = c.in.find("nav=");
    if (at != std::string::npos) nav_ms_ = std::strtod(c.in.c_str() + at + 4, nullptr);
  }

  // Serves the loopback listener and the launcher's link until `stop` holds
  // or the deadline passes. False on the deadline or an early exit.
  template <class Stop>
  bool serve(Clock::time_point deadline, Stop stop) {
    for (;;) {
      if (stop()) return true;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      if (reaped()) {
        std::fprintf(stderr, "%s: %s ended early (exit %d)\n", g_bench_name, prog_name(prog_),
                     exit_code(*status_));
        return false;
      }
      std::vector<pollfd> fds;
      fds.push_back({b_.http_fd, POLLIN, 0});
      const int link_fd = conn_fd_ >= 0 ? conn_fd_ : prog_ == Prog::Launcher && !accepted_
                                                         ? b_.unix_fd
                                                         : -1;
      fds.push_back({link_fd, POLLIN, 0});
      for (auto& c : clients_) fds.push_back({c.fd, POLLIN, 0});
      // Short waits, so an early exit of the child is noticed soon.
      const int wait = static_cast<int>(std::min(50.0, ms_between(now, deadline) + 1));
      if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR)
        die(std::string("poll: ") + std::strerror(errno));
      const auto t = Clock::now();

      if (fds[0].revents & POLLIN) {
        int c = ::accept4(b_.http_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) clients_.push_back({c, {}});
      }
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        if (link_fd == b_.unix_fd) {
          conn_fd_ = ::accept4(b_.unix_fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (conn_fd_ >= 0) accepted_ = t;
        } else {
          char buf[4096];
          // Whatever the launcher reports is read and dropped.
          if (::read(conn_fd_, buf, sizeof buf) <= 0) {
            ::close(conn_fd_);
            conn_fd_ = -1;
          }
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        HttpClient& c = clients_[i - 2];
        char buf[2048];
        ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n > 0) {
          c.in.append(buf, static_cast<size_t>(n));
          if (c.in.find("\r\n\r\n") == std::string::npos) continue;
          on_request(c, t);
        }
        ::close(c.fd);
        c.fd = -1;
      }
      std::erase_if(clients_, [](const HttpClient& c) { return c.fd < 0; });
    }
  }

  Bench& b_;
  Prog prog_;
  pid_t child_ = -1;
  int conn_fd_ = -1;
  std::vector<HttpClient> clients_;
  Clock::time_point start_;
  std::optional<Clock::time_point> accepted_, beacon_;
  std::set<pid_t> tree_pids_;
  std::optional<int> status_;  // set once the child is reaped
  double nav_ms_ = -1;
};

// ---- report -------------------------------------------------------------------

double mib(long kb) { return static_cast<double>(kb) / 1024.0; }

template <class F>
double median_of(const std::vector<RunResult>& rs, F f) {
  std::vector<double> v;
  for (const auto& r : rs) v.push_back(f(r));
  return median(v);
}

// Helpers by name ("WebKitWebProces", comm is cut at 15 bytes); the UI
// process is the first entry.
std::map<std::string, double> median_by_role(const std::vector<RunResult>& rs) {
  std::map<std::string, std::vector<double>> all;
  for (const auto& r : rs) {
    std::map<std::string, long> sum;
    for (size_t i = 0; i < r.procs.size(); ++i)
      sum[i == 0 ? "UI process" : r.procs[i].name] += r.procs[i].rss_kb;
    for (auto& [k, v] : sum) all[k].push_back(mib(v));
  }
  std::map<std::string, double> out;
  for (auto& [k, v] : all) out[k] = median(v);
  return out;
}

void print_run(int round, Prog p, const RunResult& r) {
  std::printf("%5d  %-13s %9.1f %9s %9.1f %9.1f %9.1f %9.1f %4zu %5d\n", round, prog_name(p),
              r.load_ms,
              r.connect_ms >= 0 ? (std::to_string(static_cast<int>(r.connect_ms + 0.5))).c_str()
                                : "-",
              r.nav_ms, mib(r.rss_kb), mib(r.pss_kb), mib(r.settled_rss_kb), r.procs.size(),
              r.exit_status);
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (Args args(argc, argv); args.next();) {
    const std::string_view a = args.flag();
    if (a == "--runs")
      o.runs = std::max(1, std::atoi(args.value()));
    else if (a == "--settle-ms")
      o.settle_ms = std::max(0, std::atoi(args.value()));
    else if (a == "--timeout-ms")
      o.timeout_ms = std::max(1000, std::atoi(args.value()));
    else if (a == "--launcher")
      o.launcher = args.value();
    else if (a == "--bare")
      o.bare = args.value();
    else if (a == "--keep")
      o.keep = true;
    else if (a == "--private-bus")
      o.private_bus = true;
    else
      die("usage: coldstart_bench [--runs N] [--settle-ms MS] [--timeout-ms MS] "
          "[--launcher PATH] [--bare PATH] [--private-bus] [--keep]");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  g_bench_name = "coldstart_bench";
  Bench b;
  b.opt = parse_args(argc, argv);
  need_display();
  become_driver();

  b.tmp = make_tmp_dir("kivo-coldstart");
  b.sock_path = b.tmp + "/backend.sock";
  b.unix_fd = listen_unix(b.sock_path);
  b.http_fd = listen_loopback(b.port);
  b.page = b.tmp + "/page.html";
  const std::string html = page_html(b.port);
  std::ofstream(b.page, std::ios::binary) << html;
  // Both programs share the same fresh cache and data homes, warmed by the
  // discarded first run of each.
  b.env = child_env(b.tmp);
  std::string bus = "inherited";
  if (b.opt.private_bus || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    const std::string addr = use_private_bus(b.tmp, b.env);
    bus = addr.empty() ? "none (no dbus-daemon; GLib may autolaunch one)"
                       : "private (" + addr + ")";
  }

  std::printf("coldstart_bench: %d runs of each program, alternating, after one discarded "
              "warm-up run each\n",
              b.opt.runs);
  std::printf("  launcher: %s (development mode, 960x640)\n", b.opt.launcher.c_str());
  std::printf("  bare:     %s\n", b.opt.bare.c_str());
  std::printf("  page:     %s (%zu bytes), load beacon to 127.0.0.1:%u\n", b.page.c_str(),
              html.size(), static_cast<unsigned>(b.port));
  std::printf("  session bus: %s\n\n", bus.c_str());

  for (Prog p : {Prog::Launcher, Prog::Bare}) Run(b, p).go();

  std::printf("round  program        spawn->load  connect  nav->load  RSS(MiB)  PSS(MiB)  "
              "RSS+%dms procs  exit\n",
              b.opt.settle_ms);
  std::printf("%5s  %-13s %9s %9s %9s %9s %9s %9s\n", "", "", "ms", "ms", "ms", "at load",
              "at load", "");
  std::vector<RunResult> launcher, bare;
  for (int i = 0; i < b.opt.runs; ++i) {
    // Alternate who goes first so neither always follows the other.
    const Prog order[2] = {i % 2 ? Prog::Bare : Prog::Launcher,
                           i % 2 ? Prog::Launcher : Prog::Bare};
    for (Prog p : order) {
      RunResult r = Run(b, p).go();
      print_run(i + 1, p, r);
      (p == Prog::Launcher ? launcher : bare).push_back(std::move(r));
    }
  }

  const double lt = median_of(launcher, [](const RunResult& r) { return r.load_ms; });
  const double bt = median_of(bare, [](const RunResult& r) { return r.load_ms; });
  const double lr = median_of(launcher, [](const RunResult& r) { return mib(r.rss_kb); });
  const double br = median_of(bare, [](const RunResult& r) { return mib(r.rss_kb); });
  const double lp = median_of(launcher, [](const RunResult& r) { return mib(r.pss_kb); });
  const double bp = median_of(bare, [](const RunResult& r) { return mib(r.pss_kb); });
  const double ls = median_of(launcher, [](const RunResult& r) { return mib(r.settled_rss_kb); });
  const double bs = median_of(bare, [](const RunResult& r) { return mib(r.settled_rss_kb); });

  std::printf("\nmedians over %d runs            kivo-launcher   bare webkit   launcher vs bare\n",
              b.opt.runs);
  std::printf("  spawn -> page loaded (ms)    %13.1f %13.1f   %.3fx\n", lt, bt, lt / bt);
  std::printf("  page nav start -> load (ms)  %13.1f %13.1f\n",
              median_of(launcher, [](const RunResult& r) { return r.nav_ms; }),
              median_of(bare, [](const RunResult& r) { return r.nav_ms; }));
  std::printf("  spawn -> backend connected   %13.1f %13s\n",
              median_of(launcher, [](const RunResult& r) { return r.connect_ms; }), "-");
  std::printf("  RSS at load, tree (MiB)      %13.1f %13.1f   %+.1f MiB\n", lr, br, lr - br);
  std::printf("  PSS at load, tree (MiB)      %13.1f %13.1f   %+.1f MiB\n", lp, bp, lp - bp);
  if (b.opt.settle_ms > 0) {
    const double lq = median_of(launcher, [](const RunResult& r) { return mib(r.settled_pss_kb); });
    const double bq = median_of(bare, [](const RunResult& r) { return mib(r.settled_pss_kb); });
    const std::string later = std::to_string(b.opt.settle_ms) + " ms later";
    std::printf("  RSS %-18s (MiB) %13.1f %13.1f   %+.1f MiB\n", later.c_str(), ls, bs, ls - bs);
    std::printf("  PSS %-18s (MiB) %13.1f %13.1f   %+.1f MiB\n", later.c_str(), lq, bq, lq - bq);
  }
  const auto lroles = median_by_role(launcher), broles = median_by_role(bare);
  std::printf("  RSS at load by process (MiB):\n");
  std::map<std::string, int> names;
  for (auto& [k, v] : lroles) names[k] = 1;
  for (auto& [k, v] : broles) names[k] = 1;
  for (auto& [k, v] : names) {
    auto l = lroles.find(k), r = broles.find(k);
    std::printf("    %-26s %13.1f %13.1f\n", k.c_str(), l == lroles.end() ? 0.0 : l->second,
                r == broles.end() ? 0.0 : r->second);
  }
  std::printf("\ngoals: launcher time <= 1.15x bare; launcher RSS <= bare + 10 MB (9.5 MiB)\n");

  stop_session();
  ::close(b.unix_fd);
  ::close(b.http_fd);
  finish_tmp_dir(b.tmp, b.opt.keep);
  return 0;
}
