// Memory and catch-up of the launcher under a flood of commands, beside the
// same flood sent to another launcher build (by default the one given with
// --baseline, for example one built from an earlier commit). This program
// plays the backend over a real Unix socket in development mode. It sends
// the whole stream as fast as the socket takes it, then one last EVAL whose
// page reports back through a CALL how many of the flood's scripts it ran.
//
//   xvfb-run -a -s '-screen 0 1280x800x24' flood_bench [--mixed N]
//       [--evals N] [--runs R] [--settle-ms MS] [--launcher PATH]
//       [--baseline PATH] [--only mixed|evals] [--keep]
//
// Two streams: --mixed lines (1,000,000) of a backend's usual traffic
// (script to the main window, to "main" by name and to every window, call
// answers, queries, titles, sizes, menu blocks, lines no command takes) and
// --evals (3,000,000) short EVAL lines. Per run and program: the launcher's
// resident memory when idle with its page loaded, its peak during the flood
// (VmHWM, reset before the flood through clear_refs), its resident memory
// --settle-ms after the page reported, the web process's peak (sampled), the
// time to write the stream, and the time until the page's report arrived.
//
// Prints figures only; the exit status is 0 unless a run could not be
// measured at all (a launcher that did not start, a page that did not
// report, a script count that does not match).

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_proc.h"
#include "core/wire.h"

namespace {

using namespace kivo::bench;

// The launcher's web content processes.
std::vector<pid_t> web_processes(pid_t root) {
  std::vector<pid_t> out;
  for (pid_t p : numeric_entries("/proc")) {
    if (parent_of(p) != root) continue;
    if (read_text("/proc/" + std::to_string(p) + "/comm").starts_with("WebKitWebProces"))
      out.push_back(p);
  }
  return out;
}

// ---- the streams ----------------------------------------------------------------

// Every flood script counts itself in the main page; some also throw, some
// declare block-scoped names, some are long. The text is wire-escaped as a
// backend sends it.
const char kCount[] = "window.__floodN=(window.__floodN|0)+1;";
const char* const kTails[] = {
    "",
    "document.title='flood '+window.__floodN;",
    "window.__floodLast={n:window.__floodN,at:'tail'};",
    "if(window.__floodN<0)console.log(\"never\\\\n\");",
    "noSuchFunction();",  // throws after counting
    "for(const p of document.querySelectorAll('p'))p.dataset.n=window.__floodN;",
};
const char kPad[] = "lorem ipsum dolor sit amet, consectetur adipiscing elit ";

void append_script(Rng& r, std::string& out, size_t target) {
  const size_t start = out.size();
  out += kCount;
  const size_t t = r.below(100);
  out += kTails[t < 70 ? 0 : t < 80 ? 1 : t < 88 ? 2 : t < 94 ? 3 : t < 97 ? 4 : 5];
  if (out.size() - start + 12 < target) {
    out += "void '";
    while (out.size() - start + 2 < target) out += kPad;
    out += "';";
  }
}

struct Gen {
  Rng r;
  size_t scripts = 0;  // flood scripts that reach the main page
  size_t seq = 0;

  void mixed_line(std::string& out) {
    static const unsigned weights[] = {30, 5, 1, 12, 5, 10, 2, 8, 2, 1};
    switch (pick_weighted(r, weights)) {
      case 0: out += "EVAL "; append_script(r, out, js_length(r)); ++scripts; break;
      case 1: out += "EVAL@main "; append_script(r, out, js_length(r)); ++scripts; break;
      case 2: out += "EVAL@* "; append_script(r, out, js_length(r)); ++scripts; break;
      case 3:
        out += "GET q" + std::to_string(++seq) + (r.chance(50) ? " clipboard" : " menu");
        break;
      case 4:  // an answer to a call the page no longer waits for
        out += "RET main:" + std::to_string(100000 + r.below(100000)) + " 0 {\"ok\":true}";
        break;
      case 5: out += "TITLE flood " + std::to_string(r.below(1000)); break;
      case 6: out += "SIZE " + std::to_string(r.between(600, 900)) + " 500"; break;
      case 7: out += r.chance(50) ? "HELLO there" : "log: started worker 3"; break;
      case 8: break;  // empty line
      case 9:
        out += "MENUBEGIN\nMENU File\nITEM open\tOpen\tCmdOrCtrl+O\nSEP\nITEM quit\tQuit\t\nMENUEND";
        break;
    }
    out += '\n';
  }

  void eval_line(std::string& out) {
    out += "EVAL ";
    append_script(r, out, r.between(24, 120));
    out += '\n';
    ++scripts;
  }
};

// ---- one run ------------------------------------------------------------------

const char kPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>flood</title></head>
<body><p id="a">a</p><p id="b">b</p>
<script>window.addEventListener('load', function () { window.__invoke('ready'); });</script>
</body></html>
)";

struct Result {
  double idle_mib = 0, peak_mib = 0, after_mib = 0, web_peak_mib = 0;
  double send_s = 0, done_s = 0;  // from the first byte written
  size_t lines = 0, mib_sent = 0;
};

double kib_to_mib(long kib) { return static_cast<double>(kib) / 1024.0; }

Result run_once(const std::string& exe, bool evals_only, size_t count, int settle_ms,
                const std::string& page, const std::string& tmp,
                const std::vector<std::string>& env) {
  const std::string sock = tmp + "/backend.sock";
  const auto [pid, fd] = spawn_linked({exe, page, sock, "flood", "800x500"}, env, sock,
                                      tmp + "/launcher.log", 0, "the launcher");

  // Everything the launcher writes is read at once, so its writes never
  // block; the lines we wait for are looked for on the way.
  std::atomic<int64_t> ready_at{0}, done_at{0};
  std::atomic<long> reported{-1};
  std::atomic<size_t> got_lines{0};
  std::thread reader([&] {
    std::string in;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      size_t start = 0, lf;
      while ((lf = in.find('\n', start)) != std::string::npos) {
        std::string_view line(in.data() + start, lf - start);
        if (line.starts_with("GOT ")) {
          ++got_lines;
        } else if (line.starts_with("CALL ")) {
          const int64_t now = Clock::now().time_since_epoch().count();
          if (line.find("\"ready\"") != std::string_view::npos) ready_at = now;
          size_t at = line.find("flood.done ");
          if (at != std::string_view::npos) {
            reported = std::strtol(std::string(line.substr(at + 11, 20)).c_str(), nullptr, 10);
            done_at = now;
          }
        }
        start = lf + 1;
      }
      in.erase(0, start);
    }
  });

  const auto wait_for = [&](std::atomic<int64_t>& v, std::chrono::seconds within, const char* what) {
    const auto end = Clock::now() + within;
    while (v.load() == 0) {
      if (Clock::now() > end) die(std::string("no ") + what + " from the page of " + exe);
      std::this_thread::sleep_for(5ms);
    }
  };
  wait_for(ready_at, 30s, "ready call");
  std::this_thread::sleep_for(1500ms);  // let the load's own work settle
  Result res;
  res.idle_mib = kib_to_mib(status_kib(pid, "VmRSS"));
  // Resets VmHWM to the current RSS, so the peak is the flood's.
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";

  // The web process's peak is sampled; the launcher's is the kernel's.
  std::atomic<bool> sampling{true};
  std::atomic<long> web_peak{0};
  std::thread sampler([&] {
    while (sampling) {
      long sum = 0;
      for (pid_t w : web_processes(pid)) sum += status_kib(w, "VmRSS");
      if (sum > web_peak) web_peak = sum;
      std::this_thread::sleep_for(50ms);
    }
  });

  Gen gen{Rng{0x666c6f6f64ULL}};
  const auto t0 = Clock::now();
  std::string chunk;
  size_t sent = 0, bytes = 0;
  while (sent < count) {
    chunk.clear();
    for (int i = 0; i < 4096 && sent < count; ++i, ++sent)
      evals_only ? gen.eval_line(chunk) : gen.mixed_line(chunk);
    bytes += chunk.size();
    if (!send_all(fd, chunk)) die("the launcher went away during the flood; see launcher.log");
  }
  const std::string last = "window.__invoke('flood.done ' + (window.__floodN|0))";
  if (!send_all(fd, "EVAL " + kivo::wire_escape(last) + "\n")) die("the launcher went away");
  const auto t_sent = Clock::now();
  wait_for(done_at, 1800s, "report");
  const auto t_done = Clock::time_point(Clock::duration(done_at.load()));
  res.peak_mib = kib_to_mib(status_kib(pid, "VmHWM"));
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  res.after_mib = kib_to_mib(status_kib(pid, "VmRSS"));
  sampling = false;
  sampler.join();
  res.web_peak_mib = kib_to_mib(web_peak);
  res.send_s = std::chrono::duration<double>(t_sent - t0).count();
  res.done_s = std::chrono::duration<double>(t_done - t0).count();
  res.lines = count;
  res.mib_sent = bytes >> 20;
  if (reported.load() != static_cast<long>(gen.scripts))
    die("the page of " + exe + " ran " + std::to_string(reported.load()) + " flood scripts, " +
        std::to_string(gen.scripts) + " were sent");

  send_all(fd, "QUIT\n");
  ::shutdown(fd, SHUT_WR);
  int st;
  for (int k = 0; k < 1000 && ::waitpid(pid, &st, WNOHANG) != pid; ++k)
    std::this_thread::sleep_for(10ms);
  if (::waitpid(pid, &st, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  g_children[0] = -1;
  reader.join();
  ::close(fd);
  // As a subreaper we inherit WebKit's helpers; they follow the launcher out.
  for (const auto end = Clock::now() + 3s; Clock::now() < end;) {
    while (::waitpid(-1, &st, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(20ms);
  }
  return res;
}

struct Options {
  size_t mixed = 1000000, evals = 3000000;
  int runs = 3;
  int settle_ms = 3000;
  std::string launcher = KIVO_LAUNCHER;
  std::string baseline;
  std::string only;
  bool keep = false;
};

Options parse_args(int argc, char** argv) {
  Options o;
  for (Args args(argc, argv); args.next();) {
    const std::string_view a = args.flag();
    if (a == "--mixed") o.mixed = std::strtoull(args.value(), nullptr, 10);
    else if (a == "--evals") o.evals = std::strtoull(args.value(), nullptr, 10);
    else if (a == "--runs") o.runs = std::max(1, std::atoi(args.value()));
    else if (a == "--settle-ms") o.settle_ms = std::max(0, std::atoi(args.value()));
    else if (a == "--launcher") o.launcher = args.value();
    else if (a == "--baseline") o.baseline = args.value();
    else if (a == "--only") o.only = args.value();
    else if (a == "--keep") o.keep = true;
    else
      die("usage: flood_bench [--mixed N] [--evals N] [--runs R] [--settle-ms MS] "
          "[--launcher PATH] [--baseline PATH] [--only mixed|evals] [--keep]");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  g_bench_name = "flood_bench";
  const Options opt = parse_args(argc, argv);
  need_display();
  become_driver();

  const std::string tmp = make_tmp_dir("kivo-flood");
  const std::string page = tmp + "/page.html";
  std::ofstream(page, std::ios::binary) << kPage;
  std::vector<std::string> env = child_env(tmp);
  use_private_bus(tmp, env);

  struct Program {
    const char* name;
    std::string exe;
  };
  std::vector<Program> progs;
  if (!opt.baseline.empty()) progs.push_back({"baseline", opt.baseline});
  progs.push_back({"launcher", opt.launcher});
  std::printf("flood_bench: %d runs per stream and program, order alternating\n", opt.runs);
  for (auto& p : progs) std::printf("  %-9s %s\n", p.name, p.exe.c_str());
  std::printf("\n");

  struct Scenario {
    const char* name;
    bool evals_only;
    size_t count;
  };
  std::vector<Scenario> scenarios;
  if (opt.only != "evals" && opt.mixed) scenarios.push_back({"mixed", false, opt.mixed});
  if (opt.only != "mixed" && opt.evals) scenarios.push_back({"evals", true, opt.evals});

  std::printf("%-6s %-3s %-9s %9s %9s %9s %9s %9s %9s %9s\n", "stream", "run", "program",
              "idle MiB", "peak MiB", "peak-idle", "after MiB", "web peak", "sent s",
              "report s");
  std::map<std::string, std::map<std::string, std::vector<double>>> fig;
  for (const Scenario& sc : scenarios) {
    for (int r = 0; r < opt.runs; ++r) {
      for (size_t k = 0; k < progs.size(); ++k) {
        const Program& p = progs[(k + static_cast<size_t>(r)) % progs.size()];
        Result res = run_once(p.exe, sc.evals_only, sc.count, opt.settle_ms, page, tmp, env);
        std::printf("%-6s %-3d %-9s %9.1f %9.1f %9.1f %9.1f %9.1f %9.2f %9.2f\n", sc.name, r + 1,
                    p.name, res.idle_mib, res.peak_mib, res.peak_mib - res.idle_mib,
                    res.after_mib, res.web_peak_mib, res.send_s, res.done_s);
        auto& f = fig[std::string(sc.name) + " " + p.name];
        f["idle"].push_back(res.idle_mib);
        f["peak"].push_back(res.peak_mib);
        f["growth"].push_back(res.peak_mib - res.idle_mib);
        f["after"].push_back(res.after_mib - res.idle_mib);
        f["web"].push_back(res.web_peak_mib);
        f["sent"].push_back(res.send_s);
        f["done"].push_back(res.done_s);
        f["catchup"].push_back(res.done_s - res.send_s);
      }
    }
  }

  std::printf("\nmedians             idle MiB  peak MiB  peak-idle  kept-idle  web peak   sent s  "
              "report s  catch-up s\n");
  for (const Scenario& sc : scenarios)
    for (const Program& p : progs) {
      auto& f = fig[std::string(sc.name) + " " + p.name];
      std::printf("%-6s %-9s %9.1f %9.1f %10.1f %10.1f %9.1f %8.2f %9.2f %11.2f\n", sc.name,
                  p.name, median(f["idle"]), median(f["peak"]), median(f["growth"]),
                  median(f["after"]), median(f["web"]), median(f["sent"]), median(f["done"]),
                  median(f["catchup"]));
    }
  std::printf("(report s: first byte sent to the page's report of the last script, the figure to "
              "compare; catch-up s: last byte sent to that report, shorter when a launcher reads "
              "only as fast as its pages keep up; kept-idle: RSS %d ms after the report minus "
              "idle)\n",
              opt.settle_ms);
  std::printf("goal: mixed stream peak-idle <= 200 MiB for the launcher, report s no slower than "
              "the baseline\n");

  stop_session();
  finish_tmp_dir(tmp, opt.keep);
  return 0;
}
