// "FIND" round trips on a large page (1 MB of text, 10,000 matches)
// through the launcher, beside the engine's own find on the same page in a
// bare WebKitGTK program (bench_bare_find) in the same run. The launcher's
// answer adds the count (a walk over the page's text in a script) and the
// link to the engine's search; the goal is within 3x of the engine's.
//
//   xvfb-run -a -s '-screen 0 1280x800x24' find_bench [--rounds N]
//       [--launcher PATH] [--bare PATH]
//
// Prints figures only; the exit status is 0 unless a run could not be
// measured at all.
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
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMatches = 10000;
constexpr const char* kTerm = "needle";

// About 100 bytes of text around each match, so 10,000 of them make 1 MB.
std::string make_page() {
  std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>find</title>"
                     "</head><body>\n";
  // The term occurs once in each paragraph and nowhere else, so the right count is exactly
  // kMatches.
  for (int i = 0; i < kMatches; ++i) {
    html += "<p>Line ";
    html += std::to_string(i);
    html += " has some hay around the needle, then some more hay and straw to fill the line to its length.</p>\n";
  }
  html += "</body></html>\n";
  return html;
}

// Counts bytes outside tags, leaving out line feeds; the title's text is included. It relies on
// the page having no angle brackets in its text.
size_t text_bytes(const std::string& html) {
  size_t n = 0;
  bool tag = false;
  for (char c : html) {
    if (c == '<') tag = true;
    else if (c == '>') tag = false;
    else if (!tag && c != '\n') ++n;
  }
  return n;
}

// Starts args[0] as a path, without a PATH search, and returns -1 on failure. With out_fd below
// zero the child shares this program's standard output.
pid_t spawn(const std::vector<std::string>& args, int out_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Lines from a socket, with a deadline.
struct LineIn {
  int fd;
  std::string buf;
  // The deadline covers the whole call, so partial reads don't extend it. A timeout, the end of
  // the stream and a read error all come back as nullopt.
  std::optional<std::string> next(int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // Looks in the buffer before polling, because one read may have brought several lines and
      // the socket may then stay quiet.
      size_t lf = buf.find('\n');
      if (lf != std::string::npos) {
        std::string line = buf.substr(0, lf);
        buf.erase(0, lf + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return std::nullopt;
      char tmp[65536];
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
};

struct Stats {
  double median = 0, p90 = 0, min = 0;
};
// For 30 values the median is element 15, the upper of the middle two, and p90 is element 27. An
// empty set gives zeros.
Stats stats_of(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.median = v[v.size() / 2];
  s.p90 = v[std::min(v.size() - 1, v.size() * 9 / 10)];
  return s;
}

// Plays the server side of the socket: it listens, starts the launcher, waits for it to connect,
// then times one query at a time. Returns false as soon as an answer is absent or has the wrong
// count, though ms may already hold earlier rounds.
bool launcher_rounds(const std::string& launcher, const std::string& page, const std::string& dir,
                     int rounds, std::vector<double>& ms) {
  const std::string sock_path = dir + "/find.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
  // Listening comes before the launcher starts, so its connection can't arrive too early.
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 1) != 0)
    return false;
  ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
  // Must follow the two setenv calls, since the child gets the environment as it is at this
  // moment; its data and cache then land in the temporary directory.
  const pid_t pid = spawn({launcher, page, sock_path, "find", "960x640"}, -1);
  pollfd p{lfd, POLLIN, 0};
  // Polling first bounds the wait to 30 s; accept4 alone would block for good if the launcher
  // never connected.
  if (pid < 0 || ::poll(&p, 1, 30000) != 1) return false;
  LineIn in{::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC), {}};
  auto send = [&](const std::string& line) {
    const std::string l = line + "\n";
    return ::send(in.fd, l.data(), l.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(l.size());
  };
  bool ok = false;
  // The page is up once its API says hello.
  for (auto line = in.next(30000); line; line = in.next(30000)) {
    if (line->rfind("CALL main:", 0) == 0) {
      ok = true;
      break;
    }
  }
  // Requiring the full count keeps a search that stopped short from entering the timings.
  const std::string want = "\"matches\":" + std::to_string(kMatches);
  for (int i = 0; ok && i < rounds + 3; ++i) {
    const std::string q = std::to_string(i + 1);
    const auto t0 = Clock::now();
    ok = send("FIND q" + q + " " + kTerm);
    std::optional<std::string> got;
    // Other lines that arrive meanwhile are dropped. The space after the number keeps round 1 from
    // matching the answer to round 10.
    while (ok && (got = in.next(60000)) && got->rfind("GOT " + q + " ", 0) != 0) {
    }
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!got || got->find(want) == std::string::npos) {
      std::fprintf(stderr, "find_bench: launcher answer %s\n", got ? got->c_str() : "(none)");
      ok = false;
    }
    if (ok && i >= 3) ms.push_back(took);  // the first ones warm up
  }
  send("QUIT");
  // Reads on until the launcher closes its end or is silent for 5 s, so that it isn't held up
  // writing to a full socket while it quits.
  while (in.next(5000)) {
  }
  int st;
  ::waitpid(pid, &st, 0);
  ::close(in.fd);
  ::close(lfd);
  return ok;
}

bool bare_rounds(const std::string& bare, const std::string& page, int rounds,
                 std::vector<double>& ms) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  // The parent closes its copy of the write end right after this. While it stayed open, the
  // child's exit would not end the stream and the last read would wait out its 60 s.
  const pid_t pid = spawn({bare, page, kTerm, std::to_string(rounds + 3)}, fds[1]);
  ::close(fds[1]);
  if (pid < 0) return false;
  LineIn in{fds[0], {}};
  int n = 0;
  while (auto line = in.next(60000)) {
    // Skips the same three warm-up searches as the launcher run. The printed figure is in
    // thousandths of a millisecond, so 2500 becomes 2.5.
    if (n++ >= 3) ms.push_back(std::atof(line->c_str()) / 1000.0);
  }
  int st;
  ::waitpid(pid, &st, 0);
  ::close(fds[0]);
  // A child that stopped early leaves fewer figures, and the run then counts as failed.
  return static_cast<int>(ms.size()) == rounds;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 30;
  std::string launcher = KIVO_LAUNCHER, bare = KIVO_BARE_FIND;
  // Options come in pairs; a last flag without a value and unknown names are passed over.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--launcher")) launcher = argv[i + 1];
    if (!std::strcmp(argv[i], "--bare")) bare = argv[i + 1];
  }
  ::signal(SIGPIPE, SIG_IGN);
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/kivo-find-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string page = dir + "/page.html";
  const std::string html = make_page();
  // The temporary stream closes at the end of the statement, so the page is fully written before
  // either program opens it.
  std::ofstream(page) << html;

  std::vector<double> ours, engine;
  // The two runs never overlap, as each waits for its child to exit; the second is skipped if the
  // first failed.
  const bool ok = launcher_rounds(launcher, page, dir, rounds, ours) &&
                  bare_rounds(bare, page, rounds, engine);
  // Comes before the check of ok so the directory is removed either way, and the error code keeps
  // a failed removal from throwing.
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ok) {
    std::fprintf(stderr, "find_bench: a run could not be measured\n");
    return 1;
  }
  const Stats a = stats_of(ours), b = stats_of(engine);
  std::printf("page: %zu bytes of HTML (%zu of text), %d matches of \"%s\"; %d searches each\n", html.size(),
              text_bytes(html), kMatches, kTerm, rounds);
  std::printf("%-34s %10s %10s %10s\n", "", "min ms", "median ms", "p90 ms");
  std::printf("%-34s %10.2f %10.2f %10.2f\n", "launcher FIND round trip (counted)", a.min,
              a.median, a.p90);
  std::printf("%-34s %10.2f %10.2f %10.2f\n", "engine's own find (bare WebKitGTK)", b.min,
              b.median, b.p90);
  std::printf("ratio of medians: %.2fx (goal: within 3x)\n", b.median > 0 ? a.median / b.median : 0);
  return 0;
}
