// Screen recording through the real launcher against the same capture
// chain run bare by gst-launch-1.0, in one run, while a 1280x800 page
// animates: CPU seconds (user + system) per second of video and frames
// written and dropped. This program plays the backend over a real Unix
// socket in development mode.
//
//   xvfb-run -a -s '-screen 0 1280x800x24' record_bench [--seconds N]
//       [--launcher PATH] [--keep]
//
// The launcher's figure is its CPU time while it records minus its CPU
// time over as long a stretch with the same page and no recording (the
// page's own drawing), so both columns count the recording only. Prints
// figures only; exits 0 unless a run could not be measured.

#include <sys/resource.h>

#include <cmath>

#include "bench_proc.h"
#include "recording/record.h"

using namespace kivo::bench;

namespace {

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>
  html, body { margin: 0; height: 100%; overflow: hidden; }
  #a { position: absolute; inset: 0; }
  #b { position: absolute; width: 300px; height: 300px; background: #fff; }
</style></head><body><div id="a"></div><div id="b"></div><script>
  let n = 0;
  (function step() {
    n++;
    document.getElementById('a').style.background = 'hsl(' + (n * 3 % 360) + ',70%,45%)';
    const b = document.getElementById('b').style;
    b.left = (n * 7 % 980) + 'px';
    b.top = (n * 5 % 500) + 'px';
    requestAnimationFrame(step);
  })();
</script></body></html>)";

// CPU seconds of a process so far, from /proc (all its threads).
double cpu_seconds(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) die("cannot read the launcher's CPU time");
  std::istringstream in(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What an MP4 of one video track says of itself: its samples (the "stsz"
// box's count) and its length (the track's "mdhd" duration over its time
// scale).
struct Mp4Facts {
  long frames = -1;
  double seconds = -1;
};
Mp4Facts mp4_facts(const std::string& path) {
  const std::string b = read_text(path);
  auto be = [&](size_t at, int bytes) {
    unsigned long long v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
    return v;
  };
  Mp4Facts f;
  const size_t stsz = b.rfind("stsz");
  if (stsz != std::string::npos && stsz + 16 <= b.size()) f.frames = static_cast<long>(be(stsz + 12, 4));
  const size_t mdhd = b.rfind("mdhd");
  if (mdhd != std::string::npos && mdhd + 36 <= b.size()) {
    const bool v1 = b[mdhd + 4] == 1;
    const size_t at = mdhd + 8 + (v1 ? 16 : 8);
    const double scale = static_cast<double>(be(at, 4));
    const double dur = static_cast<double>(be(at + 4, v1 ? 8 : 4));
    if (scale > 0) f.seconds = dur / scale;
  }
  return f;
}

// One "GOT" line for `qid` from the launcher, within `within`.
std::string wait_got(int fd, std::string& buf, const std::string& qid, std::chrono::seconds within) {
  const std::string want = "GOT " + qid + " ";
  const auto end = Clock::now() + within;
  for (;;) {
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (line.rfind(want, 0) == 0) return line.substr(want.size());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) die("no answer to " + qid);
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char tmp[4096];
    const ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) die("the launcher went away");
    buf.append(tmp, static_cast<size_t>(n));
  }
}

double json_number(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

void report(const char* who, double cpu, const Mp4Facts& f, int fps) {
  // Frames the chain would have written at its full rate over the video's
  // length, less those it wrote.
  const long dropped = std::max(0L, std::lround(f.seconds * fps) - f.frames);
  std::printf("%-9s %7.2f %8.3f %8.3f %7ld %8.2f %8ld\n", who, cpu, f.seconds, cpu / f.seconds,
              f.frames, f.frames / f.seconds, dropped);
}

}  // namespace

int main(int argc, char** argv) {
  g_bench_name = "record_bench";
  int seconds = 10;
  bool keep = false;
  std::string launcher = KIVO_LAUNCHER;
  for (Args args(argc, argv); args.next();) {
    if (args.flag() == "--seconds") seconds = std::max(1, std::atoi(args.value()));
    else if (args.flag() == "--launcher") launcher = args.value();
    else if (args.flag() == "--keep") keep = true;
    else die("unknown option " + std::string(args.flag()));
  }
  need_display();
  become_driver();
  const std::string tmp = make_tmp_dir("record-bench");
  std::vector<std::string> env = child_env(tmp);
  use_private_bus(tmp, env);
  { std::ofstream(tmp + "/page.html") << kPage; }

  // The page fills the screen: the window at the top-left, the screen's size.
  Linked l = spawn_linked({launcher, tmp + "/page.html", tmp + "/sock", "bench", "1280x800"}, env,
                          tmp + "/sock", tmp + "/launcher.log", 0, "the launcher");
  std::string buf;
  std::this_thread::sleep_for(3s);  // loaded and animating

  const auto span = std::chrono::seconds(seconds);
  // The page alone.
  double c0 = cpu_seconds(l.pid);
  std::this_thread::sleep_for(span);
  const double page_cpu = cpu_seconds(l.pid) - c0;

  // The launcher records.
  const std::string ours = tmp + "/launcher.mp4";
  c0 = cpu_seconds(l.pid);
  send_all(l.fd, "RECORD r1 start 0\t" + ours + "\n");
  const std::string started = wait_got(l.fd, buf, "r1", 30s);
  if (started.find("\"ok\":true") == std::string::npos) die("the recording did not start: " + started);
  std::this_thread::sleep_for(span);
  send_all(l.fd, "RECORD r2 stop\n");
  const std::string stopped = wait_got(l.fd, buf, "r2", 60s);
  const double launcher_cpu = cpu_seconds(l.pid) - c0 - page_cpu;
  if (stopped.find("\"ok\":true") == std::string::npos) die("the recording failed: " + stopped);

  // The same chain, bare, while the launcher keeps the page animating.
  const std::string bare = tmp + "/bare.mp4";
  const std::string chain =
      kivo::record_chain({0, 0, 1280, 800}, kivo::kRecordFps) + " ! filesink location=" + bare;
  std::vector<std::string> gst = {"/usr/bin/gst-launch-1.0", "-q", "-e"};
  std::istringstream words(chain);
  for (std::string w; words >> w;) gst.push_back(w);
  const pid_t g = spawn(gst, env, tmp + "/gst.log");
  g_children[1] = g;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  ::kill(g, SIGINT);  // -e: the end of the stream finishes the file
  int st = 0;
  rusage ru{};
  if (::wait4(g, &st, 0, &ru) != g) die("gst-launch-1.0 went missing");
  g_children[1] = -1;
  const double bare_wall = ms_between(t0, Clock::now()) / 1000;
  const double bare_cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                          (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;

  send_all(l.fd, "QUIT\n");
  int lst = 0;
  ::waitpid(l.pid, &lst, 0);
  g_children[0] = -1;
  stop_session();

  const Mp4Facts our = mp4_facts(ours), theirs = mp4_facts(bare);
  if (our.frames <= 0 || theirs.frames <= 0 || our.seconds <= 0 || theirs.seconds <= 0)
    die("a recording has no video track");
  std::printf("%d s of a 1280x800 animating page at %d fps (page alone: %.2f CPU s; "
              "gst-launch-1.0 ran %.1f s)\n", seconds, kivo::kRecordFps, page_cpu, bare_wall);
  std::printf("%-9s %7s %8s %8s %7s %8s %8s\n", "", "cpu s", "video s", "cpu/s", "frames",
              "frames/s", "dropped");
  report("launcher", launcher_cpu, our, kivo::kRecordFps);
  report("bare", bare_cpu, theirs, kivo::kRecordFps);
  const double ours_per = launcher_cpu / our.seconds, bare_per = bare_cpu / theirs.seconds;
  const double ours_rate = our.frames / our.seconds, bare_rate = theirs.frames / theirs.seconds;
  std::printf("launcher/bare: cpu per video second %.2fx (goal <= 1.15x), frames per video "
              "second %.3f (goal within 3%%); reply's duration %.3f s\n",
              ours_per / bare_per, ours_rate / bare_rate, json_number(stopped, "duration"));
  finish_tmp_dir(tmp, keep);
  return 0;
}
