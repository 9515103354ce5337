// A page call's round trip through the launcher (page -> launcher ->
// backend -> launcher -> page) beside the same page logic answered at once
// by a bare WebKitGTK program (bench_bare_roundtrip): the engine's own limit.
// This program plays the backend over a real Unix socket in development
// mode and drives both programs, which run side by side for the whole
// benchmark; every phase alternates between them.
//
//   xvfb-run -a -s '-screen 0 1280x800x24' roundtrip_bench [--rounds N]
//       [--seq N] [--conc N] [--big-mib M] [--idle-ms MS] [--idle-windows N]
//       [--idle-threads] [--launcher PATH] [--bare PATH] [--keep]
//
// Phases, each round: 100 warm-up calls then --seq sequential calls (one
// awaited after the other); --conc concurrent calls (all fired, then all
// awaited); one call that sends --big-mib MiB to the native side and gets
// it echoed back. Times are arrival times of calls on the native side (this
// program's read for the launcher, the handler's clock for the bare
// program): the gap between two arrivals of sequential calls is one full
// round trip. Before the rounds, both programs sit idle for --idle-windows
// windows of --idle-ms each, and the CPU time of every process in their
// trees is read from the kernel.
//
// Prints figures only; the exit status is 0 unless a run could not be
// measured at all.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_proc.h"
#include "core/bridge.h"

namespace {

using namespace kivo::bench;

// Microseconds on CLOCK_MONOTONIC, the clock g_get_monotonic_time reads.
int64_t now_us() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// ---- processes and their CPU time -------------------------------------------

// Nanoseconds on a CPU, every thread of the process including those that
// have ended (the process CPU clock; /proc/<pid>/stat counts 10 ms ticks).
int64_t cpu_ns(pid_t pid) {
  clockid_t cid;
  timespec ts;
  if (::clock_getcpuclockid(pid, &cid) != 0 || ::clock_gettime(cid, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Roles: the UI process is the root; helpers by their name.
std::string role_of(pid_t root, pid_t p) {
  const std::string name = comm_of("/proc/" + std::to_string(p));
  return p == root                              ? "UI"
         : name.starts_with("WebKitWebProces")  ? "web"
         : name.starts_with("WebKitNetworkPro") ? "network"
                                                : name;
}

std::map<std::string, int64_t> cpu_by_role(pid_t root) {
  std::map<std::string, int64_t> out;
  for (pid_t p : tree_of(root)) out[role_of(root, p)] += cpu_ns(p);
  return out;
}

// "<role>/<thread name>[tid]" -> (CPU ns, context switches), for --idle-threads.
std::map<std::string, std::pair<int64_t, int64_t>> cpu_by_thread(pid_t root) {
  std::map<std::string, std::pair<int64_t, int64_t>> out;
  for (pid_t p : tree_of(root)) {
    const std::string role = role_of(root, p);
    const std::string dir = "/proc/" + std::to_string(p) + "/task";
    for (pid_t t : numeric_entries(dir)) {
      const std::string td = dir + "/" + std::to_string(t);
      std::string s = read_text(td + "/schedstat");
      const char* c = s.c_str();
      char* end;
      const int64_t ns = std::strtoll(c, &end, 10);
      std::strtoll(end, &end, 10);
      const int64_t slices = std::strtoll(end, nullptr, 10);
      out[role + "/" + comm_of(td) + "[" + std::to_string(t) + "]"] = {ns, slices};
    }
  }
  return out;
}

// ---- the page -----------------------------------------------------------------

// The same page for both programs. Each phase ends with a "b.report" call
// whose arrival closes the phase's list of arrival times.
const char kPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>round trip</title></head>
<body><p id="status">loading</p>
<script>
(function () {
  function call(method, params) {
    return window.__invoke(JSON.stringify({method: method, params: params || {}}));
  }
  function report(phase, extra) {
    call('b.report', Object.assign({phase: phase}, extra || {}));
  }
  // Mostly ASCII, with quotes (escaped twice on the way) and a Latin-1
  // letter (two bytes of UTF-8 on the wire).
  let big = null;
  function bigText(n) {
    if (big && big.length === n) return big;
    const unit = 'lorem ipsum "dolor" sit amet, caf\u00e9 consectetur adipiscing elit; ';
    big = unit.repeat(Math.ceil(n / unit.length)).slice(0, n);
    return big;
  }
  window.benchSeq = async function (n) {
    for (let i = 0; i < n; i++) await call('b.ping', {i: i});
    report('seq', {n: n});
  };
  window.benchConc = async function (n) {
    const all = [];
    for (let i = 0; i < n; i++) all.push(call('b.ping', {i: i}));
    const got = await Promise.all(all);
    report('conc', {n: n, ok: got.length === n && got.every(function (g) { return g && g.ok; })});
  };
  window.benchBig = async function (n) {
    const data = bigText(n);
    await call('b.mark');
    const got = await call('b.echo', {data: data});
    await call('b.mark');
    report('big', {n: n, ok: !!got && !!got.params && got.params.data === data});
  };
  window.addEventListener('load', function () {
    document.getElementById('status').textContent = 'ready';
    report('ready');
  });
})();
</script></body></html>
)";

// ---- the two programs ---------------------------------------------------------

struct Report {
  std::string payload;           // the report call's JSON text
  std::vector<int64_t> arrivals;  // us, every call since the last report, this one last
};

// The launcher's JSON string literal at `p` (just after its opening quote),
// unescaped; `p` ends past the closing quote.
std::string json_unstring(const char*& p, const char* end) {
  std::string out;
  for (;;) {
    const char* q = p;
    while (q < end && *q != '"' && *q != '\\') ++q;
    out.append(p, q);
    if (q >= end) {
      p = end;
      return out;
    }
    if (*q == '"') {
      p = q + 1;
      return out;
    }
    if (q + 1 >= end) die("a CALL ends inside an escape");
    switch (q[1]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        if (q + 6 > end) die("a CALL ends inside a \\u escape");
        unsigned v = static_cast<unsigned>(std::strtoul(std::string(q + 2, 4).c_str(), nullptr, 16));
        if (v >= 0x80) die("unexpected \\u escape above 0x7f in a CALL");
        out += static_cast<char>(v);
        p = q + 6;
        continue;
      }
      default: out += q[1];
    }
    p = q + 2;
  }
}

bool has_method(std::string_view payload, std::string_view method) {
  constexpr std::string_view head = "{\"method\":\"";
  return payload.starts_with(head) && payload.substr(head.size()).starts_with(method) &&
         payload.size() > head.size() + method.size() &&
         payload[head.size() + method.size()] == '"';
}

class Program {
 public:
  virtual ~Program() = default;
  virtual const char* name() const = 0;
  virtual pid_t pid() const = 0;
  // Runs `script` in the page and serves the calls until the next report.
  virtual Report run(const std::string& script, std::chrono::milliseconds within) = 0;
  virtual void quit() = 0;
  // Launcher: this program's own time turning calls into answers (the
  // writes not included).
  double backend_ms = 0;
};

// The launcher, with this program as its backend.
class Launcher : public Program {
 public:
  Launcher(const std::string& exe, const std::string& page, const std::string& tmp,
           const std::vector<std::string>& env) {
    const std::string sock = tmp + "/backend.sock";
    const Linked l = spawn_linked({exe, page, sock, "roundtrip", "960x640"}, env, sock,
                                  tmp + "/launcher.log", 0, "the launcher");
    pid_ = l.pid;
    fd_ = l.fd;
  }
  const char* name() const override { return "kivo-launcher"; }
  pid_t pid() const override { return pid_; }

  Report run(const std::string& script, std::chrono::milliseconds within) override {
    if (!script.empty() && !send_all(fd_, "EVAL " + script + "\n")) die("the launcher went away");
    const auto deadline = Clock::now() + within;
    std::string out;
    for (;;) {
      // Whole lines already read are answered before reading more.
      size_t lf;
      while ((lf = in_.find('\n', scanned_)) != std::string::npos) {
        const int64_t t0 = now_us();
        std::optional<Report> rep = on_line(std::string_view(in_).substr(0, lf), out);
        in_.erase(0, lf + 1);
        scanned_ = 0;
        backend_ms += static_cast<double>(now_us() - t0) / 1000.0;
        if (!out.empty() && !send_all(fd_, out)) die("the launcher went away");
        out.clear();
        if (rep) return std::move(*rep);
      }
      scanned_ = in_.size();
      pollfd pfd{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) die("the launcher's page did not report in time");
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      const size_t at = in_.size();
      in_.resize(at + kRead);
      ssize_t n = ::read(fd_, in_.data() + at, kRead);
      if (n <= 0) die("the launcher closed the link");
      in_.resize(at + static_cast<size_t>(n));
      read_at_ = now_us();
    }
  }

  void quit() override {
    send_all(fd_, "QUIT\n");
    ::close(fd_);
  }

 private:
  static constexpr size_t kRead = 1 << 18;

  // "CALL <id> [<payload>,<origin>]": answered at once with "RET <id> 0 ...".
  std::optional<Report> on_line(std::string_view line, std::string& out) {
    if (!line.starts_with("CALL ")) return std::nullopt;
    arrivals_.push_back(read_at_);
    const size_t sp = line.find(' ', 5);
    if (sp == std::string_view::npos || line.substr(sp + 1, 2) != "[\"") die("odd CALL line");
    const std::string_view id = line.substr(5, sp - 5);
    const char* p = line.data() + sp + 3;
    const std::string payload = json_unstring(p, line.data() + line.size());
    out += "RET ";
    out += id;
    out += " 0 ";
    out += has_method(payload, "b.echo") ? std::string_view(payload) : "{\"ok\":true}";
    out += '\n';
    if (!has_method(payload, "b.report")) return std::nullopt;
    Report r{payload, std::move(arrivals_)};
    arrivals_.clear();
    return r;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string in_;
  size_t scanned_ = 0;
  int64_t read_at_ = 0;
  std::vector<int64_t> arrivals_;
};

// The bare program; it answers calls itself and tells us what it saw.
class Bare : public Program {
 public:
  Bare(const std::string& exe, const std::string& page, const std::string& tmp,
       const std::vector<std::string>& env) {
    const std::string sock = tmp + "/control.sock";
    const std::string boot = tmp + "/bootstrap.js";
    std::ofstream(boot, std::ios::binary) << kivo::kivo_shim_js("main");
    const Linked l =
        spawn_linked({exe, page, sock, boot}, env, sock, tmp + "/bare.log", 1, "the bare program");
    pid_ = l.pid;
    fd_ = l.fd;
  }
  const char* name() const override { return "bare webkit"; }
  pid_t pid() const override { return pid_; }

  Report run(const std::string& script, std::chrono::milliseconds within) override {
    if (!script.empty() && !send_all(fd_, script + "\n")) die("the bare program went away");
    const auto deadline = Clock::now() + within;
    for (;;) {
      size_t lf = in_.find('\n');
      if (lf != std::string::npos) {
        std::string line = in_.substr(0, lf);
        in_.erase(0, lf + 1);
        if (!line.starts_with("REPORT ")) continue;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) die("odd report from the bare program");
        Report r{line.substr(7, tab - 7), {}};
        for (const char* p = line.c_str() + tab + 1; *p;) {
          char* end;
          r.arrivals.push_back(std::strtoll(p, &end, 10));
          p = *end == ',' ? end + 1 : end;
        }
        return r;
      }
      pollfd pfd{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) die("the bare program's page did not report in time");
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) die("the bare program closed its control socket");
      in_.append(buf, static_cast<size_t>(n));
    }
  }

  void quit() override {
    ::close(fd_);  // it quits when the control socket closes
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string in_;
};

// ---- figures ------------------------------------------------------------------

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double pos = q * static_cast<double>(v.size() - 1);
  const size_t i = static_cast<size_t>(pos);
  const double f = pos - static_cast<double>(i);
  return i + 1 < v.size() ? v[i] * (1 - f) + v[i + 1] * f : v[i];
}

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

struct Figures {
  std::vector<double> seq_p50, seq_p99, seq_mean, conc, big, big_up, big_down, backend_ms;
};

void check_ok(const Program& p, const Report& r, const char* phase) {
  if (r.payload.find("\"ok\":false") != std::string::npos)
    die(std::string(p.name()) + ": the page found a wrong answer in the " + phase + " phase: " +
        r.payload.substr(0, 200));
}

constexpr int kWarmup = 100;

void run_round(Program& p, Figures& f, int seq, int conc, size_t big_bytes) {
  p.backend_ms = 0;
  p.run("benchSeq(" + std::to_string(kWarmup) + ")", 60s);
  Report s = p.run("benchSeq(" + std::to_string(seq) + ")", 120s);
  if (s.arrivals.size() != static_cast<size_t>(seq) + 1)
    die(std::string(p.name()) + ": " + std::to_string(s.arrivals.size()) +
        " arrivals in the sequential phase, expected " + std::to_string(seq + 1));
  std::vector<double> gaps;
  for (size_t i = 1; i < s.arrivals.size(); ++i) gaps.push_back(ms(s.arrivals[i] - s.arrivals[i - 1]));
  f.seq_p50.push_back(quantile(gaps, 0.5));
  f.seq_p99.push_back(quantile(gaps, 0.99));
  f.seq_mean.push_back(ms(s.arrivals.back() - s.arrivals.front()) / seq);

  Report c = p.run("benchConc(" + std::to_string(conc) + ")", 120s);
  check_ok(p, c, "concurrent");
  f.conc.push_back(ms(c.arrivals.back() - c.arrivals.front()));

  Report b = p.run("benchBig(" + std::to_string(big_bytes) + ")", 120s);
  check_ok(p, b, "3 MiB");
  if (b.arrivals.size() != 4) die(std::string(p.name()) + ": odd arrivals in the large phase");
  f.big.push_back(ms(b.arrivals[2] - b.arrivals[0]));
  f.big_up.push_back(ms(b.arrivals[1] - b.arrivals[0]));
  f.big_down.push_back(ms(b.arrivals[2] - b.arrivals[1]));
  f.backend_ms.push_back(p.backend_ms);
}

struct Options {
  int rounds = 9;
  int seq = 2000;
  int conc = 1000;
  double big_mib = 3;
  int idle_ms = 10000;
  std::string launcher = KIVO_LAUNCHER;
  std::string bare = KIVO_BARE_ROUNDTRIP;
  bool keep = false;
  bool idle_threads = false;
  int idle_windows = 3;
};

Options parse_args(int argc, char** argv) {
  Options o;
  for (Args args(argc, argv); args.next();) {
    const std::string_view a = args.flag();
    if (a == "--rounds")
      o.rounds = std::max(1, std::atoi(args.value()));
    else if (a == "--seq")
      o.seq = std::max(10, std::atoi(args.value()));
    else if (a == "--conc")
      o.conc = std::max(1, std::atoi(args.value()));
    else if (a == "--big-mib")
      o.big_mib = std::max(0.001, std::atof(args.value()));
    else if (a == "--idle-ms")
      o.idle_ms = std::max(0, std::atoi(args.value()));
    else if (a == "--launcher")
      o.launcher = args.value();
    else if (a == "--bare")
      o.bare = args.value();
    else if (a == "--keep")
      o.keep = true;
    else if (a == "--idle-threads")
      o.idle_threads = true;
    else if (a == "--idle-windows")
      o.idle_windows = std::max(1, std::atoi(args.value()));
    else
      die("usage: roundtrip_bench [--rounds N] [--seq N] [--conc N] [--big-mib M] "
          "[--idle-ms MS] [--idle-windows N] [--idle-threads] [--launcher PATH] [--bare PATH] [--keep]");
  }
  return o;
}

void row(const char* what, const std::vector<double>& l, const std::vector<double>& b,
         const char* goal) {
  const double ml = median(l), mb = median(b);
  std::printf("  %-28s %12.3f %12.3f %9.2fx   %s\n", what, ml, mb, mb > 0 ? ml / mb : 0.0, goal);
}

}  // namespace

int main(int argc, char** argv) {
  g_bench_name = "roundtrip_bench";
  const Options opt = parse_args(argc, argv);
  need_display();
  become_driver();

  const std::string tmp = make_tmp_dir("kivo-roundtrip");
  const std::string page = tmp + "/page.html";
  std::ofstream(page, std::ios::binary) << kPage;
  std::vector<std::string> env = child_env(tmp);
  const std::string bus = use_private_bus(tmp, env);

  const size_t big_bytes = static_cast<size_t>(opt.big_mib * 1024 * 1024);
  std::printf("roundtrip_bench: %d rounds, each program in turn (order alternating); per round "
              "%d warm-up + %d sequential calls, %d concurrent, one %.2f MiB echo\n",
              opt.rounds, kWarmup, opt.seq, opt.conc, opt.big_mib);
  std::printf("  launcher: %s\n  bare:     %s\n  session bus: %s\n\n", opt.launcher.c_str(),
              opt.bare.c_str(), bus.empty() ? "none" : "private");

  Launcher launcher(opt.launcher, page, tmp, env);
  Bare bare(opt.bare, page, tmp, env);
  launcher.run("", 30s);  // the page's "ready" report
  bare.run("", 30s);
  Program* progs[2] = {&launcher, &bare};

  // Idle: both programs sit with their page loaded; every thread of every
  // process in each tree is read before and after.
  if (opt.idle_ms > 0) std::this_thread::sleep_for(1500ms);  // let the load's own work finish
  // JavaScriptCore collects garbage now and then for a while after a load,
  // at times that differ between the two programs; one window can catch a
  // collection in one program and none in the other, so several windows
  // are summed.
  std::map<std::string, double> idle_sum[2];
  if (opt.idle_ms > 0)
    std::printf("idle, CPU time per process in each %d ms window (ms):\n"
                "  window  %-14s %8s %8s %8s %8s\n",
                opt.idle_ms, "program", "total", "UI", "web", "network");
  for (int w = 0; opt.idle_ms > 0 && w < opt.idle_windows; ++w) {
    std::map<std::string, int64_t> before[2], after[2];
    std::map<std::string, std::pair<int64_t, int64_t>> tbefore[2], tafter[2];
    for (int i = 0; i < 2; ++i) {
      before[i] = cpu_by_role(progs[i]->pid());
      if (opt.idle_threads) tbefore[i] = cpu_by_thread(progs[i]->pid());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(opt.idle_ms));
    for (int i = 0; i < 2; ++i) {
      after[i] = cpu_by_role(progs[i]->pid());
      if (opt.idle_threads) tafter[i] = cpu_by_thread(progs[i]->pid());
    }
    for (int i = 0; i < 2; ++i) {
      std::map<std::string, double> d;
      double total = 0;
      for (auto& [role, ns] : after[i]) {
        const double v = static_cast<double>(ns - before[i][role]) / 1e6;
        d[role] = v;
        idle_sum[i][role] += v;
        total += v;
      }
      idle_sum[i]["total"] += total;
      std::printf("  %6d  %-14s %8.1f %8.1f %8.1f %8.1f\n", w + 1, progs[i]->name(), total,
                  d["UI"], d["web"], d["network"]);
    }
    for (int i = 0; opt.idle_threads && i < 2; ++i) {
      std::printf("    %s, threads that ran (ms of CPU, times scheduled; threads that ended "
                  "are missing here):\n",
                  progs[i]->name());
      for (auto& [name, v] : tafter[i]) {
        auto b = tbefore[i].find(name);
        const auto base = b == tbefore[i].end() ? std::pair<int64_t, int64_t>{0, 0} : b->second;
        if (v.second == base.second) continue;
        std::printf("      %-44s %8.2f %6lld\n", name.c_str(),
                    static_cast<double>(v.first - base.first) / 1e6,
                    static_cast<long long>(v.second - base.second));
      }
    }
  }
  if (opt.idle_ms > 0) {
    const double per10 = 10000.0 / (static_cast<double>(opt.idle_ms) * opt.idle_windows);
    std::printf("  per 10 s   %-14s %8.1f %8.1f %8.1f %8.1f\n", progs[0]->name(),
                idle_sum[0]["total"] * per10, idle_sum[0]["UI"] * per10,
                idle_sum[0]["web"] * per10, idle_sum[0]["network"] * per10);
    std::printf("  per 10 s   %-14s %8.1f %8.1f %8.1f %8.1f\n", progs[1]->name(),
                idle_sum[1]["total"] * per10, idle_sum[1]["UI"] * per10,
                idle_sum[1]["web"] * per10, idle_sum[1]["network"] * per10);
    std::printf("  launcher/bare over all windows: %.2fx (goal <= 1.2x)\n\n",
                idle_sum[1]["total"] > 0 ? idle_sum[0]["total"] / idle_sum[1]["total"] : 0.0);
  }

  Figures fig[2];
  std::printf("round  program         seq p50   seq p99  seq mean   %d conc   big echo   up    "
              "down   (ms; backend's own ms)\n",
              opt.conc);
  for (int r = 0; r < opt.rounds; ++r) {
    const int order[2] = {r % 2, 1 - r % 2};
    for (int i : order) {
      run_round(*progs[i], fig[i], opt.seq, opt.conc, big_bytes);
      const Figures& f = fig[i];
      std::printf("%5d  %-13s %9.3f %9.3f %9.3f %9.1f %9.1f %7.1f %7.1f   %.1f\n", r + 1,
                  progs[i]->name(), f.seq_p50.back(), f.seq_p99.back(), f.seq_mean.back(),
                  f.conc.back(), f.big.back(), f.big_up.back(), f.big_down.back(),
                  i == 0 ? f.backend_ms.back() : 0.0);
    }
  }

  std::printf("\nmedians over %d rounds (ms)       kivo-launcher  bare webkit  launcher/bare\n",
              opt.rounds);
  const Figures& L = fig[0];
  const Figures& B = fig[1];
  row("sequential p50 per call", L.seq_p50, B.seq_p50, "goal <= 0.20 ms and <= 1.3x");
  row("sequential p99 per call", L.seq_p99, B.seq_p99, "");
  row("sequential total/calls", L.seq_mean, B.seq_mean, "");
  row("concurrent calls, total", L.conc, B.conc, "goal <= 100 ms");
  row("large echo, each way", L.big, B.big, "goal <= 1.5x");
  row("  page -> native", L.big_up, B.big_up, "");
  row("  native -> page", L.big_down, B.big_down, "");
  std::printf("  (the launcher's figures include this program answering as the backend: a "
              "median %.1f ms per round)\n",
              median(L.backend_ms));

  launcher.quit();
  bare.quit();
  for (int i = 0; i < 2; ++i) {
    const pid_t p = g_children[i];
    int st;
    for (int k = 0; k < 500 && ::waitpid(p, &st, WNOHANG) != p; ++k) std::this_thread::sleep_for(10ms);
    g_children[i] = -1;
  }
  stop_session();
  finish_tmp_dir(tmp, opt.keep);
  return 0;
}
