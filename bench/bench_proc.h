// What the benchmark drivers share: starting the programs they measure in a
// clean environment beside a private session bus, ending them (and what
// WebKit and the bus start behind them) by id, reading their process trees
// from /proc, the Unix socket they play the backend on, and the seeded
// generator behind the command streams.
//
// Diagnostics start with the driver's name: set g_bench_name first thing
// in main().
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace kivo::bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline const char* g_bench_name = "bench";
inline std::string g_tmp_dir;  // kept when we stop early, for its logs

// The programs being measured and the private session bus, ended by their
// ids when we stop early. The slots of g_children are each driver's own.
inline volatile pid_t g_children[2] = {-1, -1};
inline volatile pid_t g_bus_pid = -1;

inline void end_children() {
  for (auto& p : g_children)
    if (p > 0) ::kill(p, SIGKILL);
  if (g_bus_pid > 0) ::kill(g_bus_pid, SIGTERM);
}

inline void on_fatal_signal(int sig) {
  end_children();
  ::_exit(128 + sig);
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", g_bench_name, what.c_str());
  if (!g_tmp_dir.empty())
    std::fprintf(stderr, "%s: logs kept in %s\n", g_bench_name, g_tmp_dir.c_str());
  end_children();
  std::exit(2);
}

inline void need_display() {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    die("no display; run under xvfb-run -a -s '-screen 0 1280x800x24'");
}

// WebKit's helpers outlive their UI process by a moment, and services the
// session bus starts lose their launcher; as a subreaper the driver
// inherits both and can wait for them, or end them, by id.
inline void become_driver() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, on_fatal_signal);
  ::signal(SIGTERM, on_fatal_signal);
  ::signal(SIGHUP, on_fatal_signal);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

// A fresh "<prefix>-XXXXXX" in the temporary directory, with the cache and
// data homes the children get (see child_env).
inline std::string make_tmp_dir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  g_tmp_dir = tmpl;
  std::filesystem::create_directories(tmpl + "/cache");
  std::filesystem::create_directories(tmpl + "/data");
  return tmpl;
}

inline void finish_tmp_dir(const std::string& tmp, bool keep) {
  if (!keep) {
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
  } else {
    std::printf("kept %s\n", tmp.c_str());
  }
}

inline double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- /proc ------------------------------------------------------------------

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The numbered entries of a directory: the processes in /proc, the threads
// in /proc/<pid>/task.
inline std::vector<pid_t> numeric_entries(const std::string& dir) {
  std::vector<pid_t> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end;
    long v = std::strtol(e->d_name, &end, 10);
    if (*end == '\0' && v > 0) out.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  return out;
}

inline std::optional<pid_t> parent_of(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The name may hold spaces and parentheses; the fields after it do not.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state;
  int ppid;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return std::nullopt;
  return ppid;
}

// `root` and everything below it, root first.
inline std::vector<pid_t> tree_of(pid_t root) {
  std::multimap<pid_t, pid_t> kids;
  for (pid_t p : numeric_entries("/proc"))
    if (auto pp = parent_of(p)) kids.emplace(*pp, p);
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i) {
    auto [b, e] = kids.equal_range(out[i]);
    for (auto it = b; it != e; ++it) out.push_back(it->second);
  }
  return out;
}

// The name of /proc/<pid> or /proc/<pid>/task/<tid>, cut at 15 bytes by
// the kernel ("WebKitWebProces").
inline std::string comm_of(const std::string& dir) {
  std::string name = read_text(dir + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// A "Key:   1234 kB" field of a /proc file's text, in KiB; 0 when absent.
inline long field_kib(const std::string& text, std::string_view key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return 0;
  return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

// A field of /proc/<pid>/status ("VmRSS", "VmHWM"), in KiB.
inline long status_kib(pid_t pid, const char* name) {
  return field_kib(read_text("/proc/" + std::to_string(pid) + "/status"),
                   std::string(name) + ":");
}

// ---- children ---------------------------------------------------------------

inline std::vector<std::string> child_env(const std::string& tmp) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    // Launcher settings from the caller's shell would make runs differ; the
    // cache and data homes are replaced below.
    if (kv.starts_with("KIVOJS_") || kv.starts_with("XDG_CACHE_HOME=") ||
        kv.starts_with("XDG_DATA_HOME=") || kv.starts_with("NO_AT_BRIDGE="))
      continue;
    env.emplace_back(kv);
  }
  // GTK's accessibility bridge off, as the end-to-end tests have it. WebKit
  // still asks the session bus for the accessibility bus on its own, which
  // is why the drivers give their programs a bus that is already up.
  env.push_back("NO_AT_BRIDGE=1");
  // WebKit's caches live here, fresh for each benchmark.
  env.push_back("XDG_CACHE_HOME=" + tmp + "/cache");
  env.push_back("XDG_DATA_HOME=" + tmp + "/data");
  return env;
}

// Starts `argv` with stdin on /dev/null, stdout and stderr appended to
// `log_path`, and `extra_fd` (if any) as its fd 3.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& log_path, int extra_fd = -1) {
  std::vector<char*> args, envp;
  std::vector<std::string> a = argv, e = env;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&fa, extra_fd, 3);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Without a session bus GLib autolaunches one through X11 on the first
// start, and WebKit's accessibility bus comes up behind it; both would then
// outlive the run and be shared by later runs in an order-dependent way. A
// private bus for the whole benchmark gives every run the same, already
// running bus, as on a desktop. Its address, or "" without dbus-daemon.
inline std::string start_private_bus(const std::string& tmp, const std::vector<std::string>& env) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return {};
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) die("pipe failed");
  g_bus_pid = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=3"}, env,
                    tmp + "/bus.log", p[1]);
  ::close(p[1]);
  std::string addr;
  pollfd pfd{p[0], POLLIN, 0};
  const auto end = Clock::now() + 10s;
  while (addr.find('\n') == std::string::npos && Clock::now() < end) {
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    addr.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  if (addr.find('\n') == std::string::npos) die("the private session bus did not start");
  addr.resize(addr.find('\n'));
  return addr;
}

// Puts a private session bus in place of the caller's in `env`. Its
// address, or "" without dbus-daemon (and then no bus at all in `env`).
inline std::string use_private_bus(const std::string& tmp, std::vector<std::string>& env) {
  std::erase_if(env, [](const std::string& kv) {
    return kv.starts_with("DBUS_SESSION_BUS_ADDRESS=");
  });
  const std::string addr = start_private_bus(tmp, env);
  if (!addr.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + addr);
  return addr;
}

// Our own children right now: the ones we started, and (as a subreaper) the
// helpers whose parent has already gone.
inline std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (pid_t p : numeric_entries("/proc"))
    if (auto pp = parent_of(p); pp && *pp == self) out.push_back(p);
  return out;
}

// Ends the session bus and whatever came up behind it for the runs (the
// accessibility bus, its registry), which were left to us as orphans.
inline void stop_session() {
  if (g_bus_pid > 0) ::kill(g_bus_pid, SIGTERM);
  g_bus_pid = -1;
  const auto end = Clock::now() + 5s;
  bool hard = false;
  for (;;) {
    int st;
    while (::waitpid(-1, &st, WNOHANG) > 0) {
    }
    std::vector<pid_t> left = own_children();
    if (left.empty()) return;
    if (!hard && Clock::now() >= end - 2s) hard = true;
    if (Clock::now() >= end) {
      std::fprintf(stderr, "%s: %zu helper(s) left running\n", g_bench_name, left.size());
      return;
    }
    for (pid_t p : left) ::kill(p, hard ? SIGKILL : SIGTERM);
    std::this_thread::sleep_for(20ms);
  }
}

// ---- the backend's socket -----------------------------------------------------

inline int listen_unix(const std::string& path) {
  ::unlink(path.c_str());  // a run before may have left it
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) die("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 4) != 0)
    die("cannot listen on " + path + ": " + std::strerror(errno));
  return fd;
}

// The first connection within `within`, or -1.
inline int accept_within(int listen_fd, std::chrono::milliseconds within) {
  pollfd pfd{listen_fd, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(within.count())) <= 0) return -1;
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

struct Linked {
  pid_t pid;
  int fd;  // our end of its connection
};

// Starts a program that connects to `sock` (listened on here before it
// starts), as the launcher connects to its backend, and takes its
// connection. `slot` is its place in g_children; `who` names it when it
// does not connect within 30 s.
inline Linked spawn_linked(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& sock,
                           const std::string& log_path, int slot, const std::string& who) {
  const int lfd = listen_unix(sock);
  Linked l{spawn(argv, env, log_path), -1};
  g_children[slot] = l.pid;
  l.fd = accept_within(lfd, 30s);
  ::close(lfd);
  if (l.fd < 0) die(who + " did not connect; see " + log_path);
  return l;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// ---- options --------------------------------------------------------------------

// Walks a command line of "--flag" and "--flag value" arguments:
//   for (Args args(argc, argv); args.next();)
//     if (args.flag() == "--runs") runs = std::atoi(args.value());
class Args {
 public:
  Args(int argc, char** argv) : argc_(argc), argv_(argv) {}
  bool next() { return ++i_ < argc_; }
  std::string_view flag() const { return argv_[i_]; }
  // The argument after the flag; the driver stops when there is none.
  const char* value() {
    if (i_ + 1 >= argc_) die(std::string(flag()) + " needs a value");
    return argv_[++i_];
  }

 private:
  int argc_;
  char** argv_;
  int i_ = 0;
};

// ---- command streams ----------------------------------------------------------

// A tiny generator of our own so a seed gives the same stream with every
// standard library.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  size_t between(size_t lo, size_t hi) { return lo + below(hi - lo + 1); }
  bool chance(unsigned percent) { return below(100) < percent; }
};

// An index into `weights`, each as likely as its weight.
template <size_t N>
size_t pick_weighted(Rng& r, const unsigned (&weights)[N]) {
  unsigned total = 0;
  for (unsigned w : weights) total += w;
  unsigned pick = static_cast<unsigned>(r.below(total));
  size_t k = 0;
  while (pick >= weights[k]) pick -= weights[k++];
  return k;
}

// The length of one script: most are short; now and then a large one (a
// rendered list, say) spans several reads.
inline size_t js_length(Rng& r) {
  if (r.chance(1)) return r.between(6000, 24000);
  if (r.chance(15)) return r.between(400, 2000);
  return r.between(24, 300);
}

}  // namespace kivo::bench
