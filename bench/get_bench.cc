// State-query round trips per second through the real launcher: "mouse",
// "win" and re-reads of an unchanged 3840x2160 clipboard image, beside an
// unknown key (the launcher's floor for any "GET") and "clipboard:count"
// in the same run. This program plays the backend over a real Unix socket
// in development mode; another X client (xclip) owns the clipboard image,
// or the launcher itself when xclip is missing.
//
//   xvfb-run -a -s '-screen 0 1280x800x24' get_bench [--rounds N] [--calls N]
//       [--launcher PATH]
//
// Each round measures every key in turn (--calls sequential round trips
// each, after 50 warm-up ones); the figures are the medians over the
// rounds. Prints figures only; exits 0 unless a run could not be measured.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

pid_t g_launcher = -1, g_xclip = -1;

void end_children() {
  for (pid_t p : {g_launcher, g_xclip})
    if (p > 0) ::kill(p, SIGKILL);
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "get_bench: %s\n", why.c_str());
  end_children();
  std::exit(1);
}

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

int run(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv);
  if (pid < 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class Link {
 public:
  explicit Link(int fd) : fd_(fd) {}
  void send(const std::string& line) {
    std::string s = line + "\n";
    const char* p = s.data();
    size_t left = s.size();
    while (left) {
      ssize_t n = ::write(fd_, p, left);
      if (n <= 0) fail("the launcher went away");
      p += n;
      left -= size_t(n);
    }
  }
  // The next line, within 20 s.
  std::string line() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) fail("no line from the launcher within 20 s");
      char tmp[65536];
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n <= 0) fail("the launcher closed the link");
      buf_.append(tmp, size_t(n));
    }
  }
  // The reply to one query.
  std::string get(const std::string& key) {
    const std::string qid = "b" + std::to_string(++n_);
    send("GET " + qid + " " + key);
    const std::string want = "GOT " + qid + " ";
    for (;;) {
      std::string l = line();
      if (l.compare(0, want.size(), want) == 0) return l.substr(want.size());
    }
  }

 private:
  int fd_;
  std::string buf_;
  long n_ = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, calls = 500;
  std::string launcher = KIVO_LAUNCHER;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--calls") calls = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--launcher") launcher = argv[i + 1];
  }
  if (!std::getenv("DISPLAY")) fail("needs a display (run under xvfb-run)");
  ::signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/kivo-get-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) fail("no temporary directory");
  const std::string dir = tmpl;
  std::ofstream(dir + "/page.html") << "<!DOCTYPE html><title>get bench</title><p>bench</p>";

  const std::string sock_path = dir + "/s";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 1) != 0)
    fail("cannot listen on " + sock_path);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
  g_launcher = spawn({launcher, dir + "/page.html", sock_path, "get bench", "800x600"});
  if (g_launcher < 0) fail("cannot start " + launcher);
  pollfd p{lfd, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) fail("the launcher did not connect");
  Link link(::accept(lfd, nullptr, nullptr));
  // The first window exists once "win" answers with an object.
  for (int i = 0; i < 400 && link.get("win") == "null"; ++i) ::usleep(50000);

  // The image, owned by another X client when there is one.
  const std::string png = dir + "/big.png";
  if (run({"convert", "-size", "3840x2160", "gradient:red-blue", png}) != 0)
    fail("needs ImageMagick's convert for the 3840x2160 image");
  const bool by_xclip = ::access("/usr/bin/xclip", X_OK) == 0;
  if (by_xclip) {
    g_xclip = spawn({"xclip", "-selection", "clipboard", "-t", "image/png", "-i", png});
  } else {
    link.send("CLIPWRITE \t\t" + png + "\t");
  }
  std::string first;
  for (int i = 0; i < 200; ++i) {
    first = link.get("clipboard");
    if (first.find("\"kind\":\"image\"") != std::string::npos) break;
    ::usleep(50000);
  }
  if (first.find("\"width\":3840,\"height\":2160") == std::string::npos)
    fail("the clipboard image did not arrive: " + first.substr(0, 200));

  const std::vector<std::pair<std::string, std::string>> keys = {
      {"unknown key", "no-such-key"},
      {"mouse", "mouse"},
      {"win", "win"},
      {"clipboard:count", "clipboard:count"},
      {"clipboard (image re-read)", "clipboard"},
  };
  std::map<std::string, std::vector<double>> rates;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& [name, key] : keys) {
      for (int i = 0; i < 50; ++i) link.get(key);
      const auto t0 = Clock::now();
      for (int i = 0; i < calls; ++i) link.get(key);
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      rates[name].push_back(calls / s);
    }
  }
  std::printf("get_bench: %d rounds x %d sequential GETs per key; image owner: %s\n", rounds, calls,
              by_xclip ? "xclip (another X client)" : "the launcher");
  std::printf("%-28s %12s %14s\n", "key", "GETs/s", "us per GET");
  std::map<std::string, double> med;
  for (const auto& [name, key] : keys) {
    med[name] = median(rates[name]);
    std::printf("%-28s %12.0f %14.1f\n", name.c_str(), med[name], 1e6 / med[name]);
  }
  auto ratio = [&](const std::string& a, const std::string& b) { return med[b] / med[a]; };
  std::printf("time ratio mouse / unknown key:                 %.2fx (goal <= 1.5x)\n",
              ratio("mouse", "unknown key"));
  std::printf("time ratio win / unknown key:                   %.2fx (goal <= 1.5x)\n",
              ratio("win", "unknown key"));
  std::printf("time ratio image re-read / clipboard:count:     %.2fx (goal <= 2x)\n",
              ratio("clipboard (image re-read)", "clipboard:count"));
  link.send("QUIT");
  int st = 0;
  ::waitpid(g_launcher, &st, 0);
  g_launcher = -1;
  end_children();
  fs::remove_all(dir);
  return 0;
}
