// Remote media through the launcher beside the same bytes fetched directly:
// a page fetches a 256 MB resource from a loopback upstream this program
// serves, directly, through the kivo-media: scheme, and through the
// loopback route (the URL a rerouted <audio> element was given). Also: the
// time to the first byte of each way (median of 50), the upstream requests
// each seek of a playing element costs, and the launcher's memory while it
// streams.
//
//   xvfb-run -a -s '-screen 0 1280x800x24' dbus-run-session -- \
//       media_proxy_bench [--mib N] [--rounds N] [--ttfb N] [--seeks N]
//       [--launcher PATH]
//
// This program plays the backend over a real Unix socket. Prints figures
// only; the exit status is 0 unless a run could not be measured at all.

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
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
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/wire.h"

// Runs a small HTTP server on threads of this process, starts the launcher as a child connected
// over a Unix socket, and drives the launcher's page by sending script lines and waiting for
// tagged replies. The page does the fetch timing itself with performance.now(), and main only
// parses the numbers it sends back. One link carries the whole run in a fixed order: page ready,
// route URL learned, whole fetches, first chunks, then seeks. The server's request log is shared
// between its connection threads and the seek count under a mutex, while atomics connect main to
// the memory sampler thread.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Being noreturn, it lets a function that returns a value, such as Link::ask, end in a failure
// without a dummy return.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "media_proxy_bench: %s\n", why.c_str());
  std::exit(2);
}

// ---- the upstream --------------------------------------------------------

// Serves /big (`size` bytes of a pattern, ranges honoured) and /tone.wav
// (a long WAV, ranges honoured); counts requests and keeps their ranges.
class Upstream {
 public:
  explicit Upstream(size_t big) : big_(big) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is left at zero, so the kernel picks a free one; getsockname then reads back which
    // one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      die("no loopback port for the upstream");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // 10 hours of 16-bit mono at 8 kHz: seeks land far from what is read.
    wav_head_ = wav_head(10u * 3600 * 16000);
    // The thread starts last because run and serve read fd_ and wav_head_ without a lock; both
    // must be final before the first accept.
    std::thread([this] { run(); }).detach();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  struct Seen {
    std::string path, range;
  };
  // Gives a copy taken under the lock, so the caller can walk it while connection threads go on
  // appending.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Builds the 44-byte header of a PCM WAV for `data` bytes of samples. Integers go out low byte
  // first, so the rate 8000 (0x1F40) becomes 40 1F 00 00. The fields must agree with each other:
  // 8000 samples of 2 bytes make 16000 bytes a second, and the RIFF size is the data plus the 36
  // header bytes that follow that field.
  static std::string wav_head(uint32_t data) {
    std::string h;
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) h += static_cast<char>(v >> (8 * i)); };
    auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) h += static_cast<char>(v >> (8 * i)); };
    h += "RIFF"; u32(36 + data); h += "WAVEfmt "; u32(16); u16(1); u16(1); u32(8000);
    u32(16000); u16(2); u16(16); h += "data"; u32(data);
    return h;
  }

  void run() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // One thread per connection, so a long transfer does not hold up another request that
      // arrives while it runs.
      std::thread([this, c] { serve(c); }).detach();
    }
  }

  // Answers exactly one request and closes the connection, which is why each reply says
  // "Connection: close". A request is logged before it is judged, so even one that ends in a 404
  // is in the log.
  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::istringstream in(req);
    std::string method, target, line, range;
    in >> method >> target;
    // Swallows the rest of the request line, so that the loop below starts at the first header. It
    // stops at the blank line, which getline leaves as a lone carriage return.
    std::getline(in, line);
    while (std::getline(in, line) && line != "\r") {
      if (line.size() > 6 && strncasecmp(line.c_str(), "range:", 6) == 0) {
        // For "Range: bytes=0-99" this leaves "bytes=0-99": the text after the colon without its
        // leading spaces and without the carriage return.
        range = line.substr(6);
        range.erase(0, range.find_first_not_of(' '));
        if (!range.empty() && range.back() == '\r') range.pop_back();
      }
    }
    // The query is cut off, so "/big?x=1&i=3" is served and logged as "/big". That lets the page
    // vary its URLs freely.
    const std::string path = target.substr(0, target.find('?'));
    {
      std::lock_guard lock(mu_);
      seen_.push_back({path, range});
    }
    const bool wav = path == "/tone.wav";
    const size_t total = wav ? wav_head_.size() + 10ull * 3600 * 16000 : big_;
    // Both ends are inclusive, as in HTTP ranges, so the length is last - from + 1.
    size_t from = 0, last = total - 1;
    int status = 200;
    if (range.rfind("bytes=", 0) == 0) {
      std::string wanted = range.substr(6);
      // "bytes=0-99" gives from 0 and last 99, a body of 100 bytes. "bytes=100-" has nothing after
      // the dash, so last stays at the final byte. An end beyond the resource is pulled back to
      // its final byte.
      size_t dash = wanted.find('-');
      from = std::stoull(wanted.substr(0, dash));
      if (dash + 1 < wanted.size()) last = std::min<size_t>(std::stoull(wanted.substr(dash + 1)), total - 1);
      status = 206;
    }
    if ((path != "/big" && !wav) || from > last) {
      const char* nf = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(c, nf, std::strlen(nf), MSG_NOSIGNAL);
      ::close(c);
      return;
    }
    std::string head = "HTTP/1.1 " + std::string(status == 206 ? "206 Partial Content" : "200 OK") +
                       "\r\nContent-Type: " + (wav ? "audio/wav" : "application/octet-stream") +
                       "\r\nAccept-Ranges: bytes\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: " +
                       std::to_string(last - from + 1) + "\r\n";
    if (status == 206)
      head += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(last) + "/" +
              std::to_string(total) + "\r\n";
    head += "Connection: close\r\n\r\n";
    bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    std::string block(256 * 1024, '\0');
    // A HEAD request gets the same headers, with the full Content-Length, but skips this loop. A
    // header that did not go out whole skips it too.
    for (size_t at = from; ok && at <= last && method != "HEAD";) {
      const size_t n = std::min(block.size(), last - at + 1);
      for (size_t i = 0; i < n; ++i) {
        // Each byte depends on its absolute offset, not on its place in the reply, so a range
        // holds the same bytes as that slice of the whole resource.
        const size_t p = at + i;
        if (wav && p < wav_head_.size()) {
          block[i] = wav_head_[p];
        } else if (wav) {
          // a 500 Hz square-ish tone: loud enough to hear in a graph
          block[i] = static_cast<char>((((p - wav_head_.size()) / 16) % 2) ? 0x40 : 0xc0);
        } else {
          block[i] = static_cast<char>(p * 131 + (p >> 13));
        }
      }
      size_t off = 0;
      // send may take less than it is given, so the rest is offered again. A client that cancels
      // its fetch makes send fail; MSG_NOSIGNAL turns that into a return value, and the transfer
      // just ends.
      while (off < n) {
        ssize_t w = ::send(c, block.data() + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) { ok = false; break; }
        off += static_cast<size_t>(w);
      }
      at += n;
    }
    ::close(c);
  }

  size_t big_;
  int fd_ = -1, port_ = 0;
  std::string wav_head_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// ---- the launcher and its page ------------------------------------------

struct Link {
  int fd = -1;
  // Bytes read but not yet handed out. One read can bring several lines or part of one, so this
  // has to survive between calls.
  std::string buf;
  void send(const std::string& line) {
    std::string l = line + "\n";
    size_t off = 0;
    while (off < l.size()) {
      ssize_t n = ::send(fd, l.data() + off, l.size() - off, MSG_NOSIGNAL);
      if (n <= 0) die("the launcher closed the link");
      off += static_cast<size_t>(n);
    }
  }
  // Gives the next line without its newline, or nothing when time runs out or the launcher closes
  // its end. A line already buffered is returned before the clock is looked at, even if `within`
  // is zero.
  std::optional<std::string> line(std::chrono::milliseconds within) {
    const auto end = Clock::now() + within;
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the check of the time left above
      // decides whether to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      char b[65536];
      ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf.append(b, static_cast<size_t>(n));
    }
  }
  // Runs `script` in the page; it ends by calling __invoke('<tag> ' + text).
  // Gives that text.
  std::string ask(const std::string& tag, const std::string& script,
                  std::chrono::milliseconds within = 300s) {
    send("EVAL " + kivo::wire_escape(script));
    // A reply line looks like CALL ... ["whole 812.4 268435456"], from which this returns "812.4
    // 268435456". The text ends at the next double quote, so a script must not send one in its
    // answer. Lines that do not match, such as late replies to another tag, are dropped.
    const std::string want = "[\"" + tag + " ";
    const auto end = Clock::now() + within;
    while (Clock::now() < end) {
      auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (!l) break;
      size_t at = l->find(want);
      if (l->rfind("CALL ", 0) == 0 && at != std::string::npos) {
        std::string rest = l->substr(at + want.size());
        return rest.substr(0, rest.find('"'));
      }
    }
    die("the page did not answer " + tag);
  }
};

// Resident memory of this one process in KiB, without its children. strtol skips the padding
// before the number and stops at the unit. Gives 0 when the process or the field is gone.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Takes a copy, so sorting leaves the caller's order alone. With an even count it gives the upper
// of the two middle values: for 50 samples, the 26th smallest.
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string media_url(const std::string& upstream) {
  std::string out = "kivo-media://proxy/?u=";
  for (unsigned char c : upstream) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

// Page script: fetches `url` whole, reading the body as it comes; reports
// "<ms> <bytes>".
std::string fetch_all(const std::string& tag, const std::string& url) {
  // The clock starts before fetch, so connecting and waiting for headers count as well. A failure
  // reports -1 bytes, which main's size check turns into an error. The URL sits inside single
  // quotes and must not contain one.
  return "(async () => { const t0 = performance.now(); let n = 0;"
         " try { const r = await fetch('" + url + "'); const rd = r.body.getReader();"
         " for (;;) { const { value, done } = await rd.read(); if (done) break; n += value.length; }"
         " } catch (e) { n = -1; }"
         " __invoke('" + tag + " ' + (performance.now() - t0) + ' ' + n); })()";
}

// Page script: `count` fetches of `url`, each timed to its first chunk and
// then cancelled; reports the times joined by commas.
std::string first_bytes(const std::string& tag, const std::string& url, int count) {
  // Every pass appends its own "&i=" number, so no two fetches share a URL and a cached reply
  // cannot stand in for a later one. The cancel is awaited, so one pass is done with its body
  // before the next begins.
  return "(async () => { const out = [];"
         " for (let i = 0; i < " + std::to_string(count) + "; ++i) {"
         "  const t0 = performance.now();"
         "  try { const r = await fetch('" + url + "&i=' + i); const rd = r.body.getReader();"
         "   await rd.read(); out.push(performance.now() - t0); await rd.cancel(); }"
         "  catch (e) { out.push(-1); } }"
         " __invoke('" + tag + " ' + out.join(',')); })()";
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 256;
  int rounds = 3, ttfb = 50, seeks = 10;
  std::string launcher = KIVO_LAUNCHER;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { if (i + 1 >= argc) die("missing value for " + a); return std::string(argv[++i]); };
    if (a == "--mib") mib = std::stoul(next());
    else if (a == "--rounds") rounds = std::stoi(next());
    else if (a == "--ttfb") ttfb = std::stoi(next());
    else if (a == "--seeks") seeks = std::stoi(next());
    else if (a == "--launcher") launcher = next();
    else die("unknown argument " + a);
  }
  ::signal(SIGPIPE, SIG_IGN);
  Upstream up(mib << 20);
  // The process id keeps two runs at the same time out of each other's files. The page, the socket
  // and the launcher's log all live here.
  const std::string tmp = fs::temp_directory_path() / ("kivo-media-bench-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  {
    std::ofstream(tmp + "/page.html") << "<!doctype html><title>bench</title><audio id=a></audio>";
  }
  const std::string sock = tmp + "/s";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The copy is one byte short of the field and the struct starts zeroed, so the path is always
  // terminated.
  std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 1) != 0)
    die("no socket");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("NO_AT_BRIDGE=1");
  env.push_back("XDG_DATA_HOME=" + tmp + "/data");
  env.push_back("XDG_CACHE_HOME=" + tmp + "/cache");
  std::vector<std::string> args{launcher, tmp + "/page.html", sock};
  // These arrays point into the strings of args and env, so neither vector may change until
  // posix_spawn has returned. Each array ends with a null pointer, as exec requires.
  std::vector<char*> av, ev;
  for (auto& s : args) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : env) ev.push_back(s.data());
  ev.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The launcher's stderr goes to a file, which keeps its messages out of the terminal where the
  // figures appear.
  posix_spawn_file_actions_addopen(&fa, 2, (tmp + "/launcher.log").c_str(), O_WRONLY | O_CREAT, 0644);
  if (::posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) die("cannot start the launcher");
  pollfd pl{lfd, POLLIN, 0};
  if (::poll(&pl, 1, 60000) != 1) die("the launcher did not connect");
  Link link;
  link.fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  // The page is up once it answers.
  for (int i = 0; i < 200; ++i) {
    // Scripts sent before the page has loaded may go unanswered, so the question is repeated. Each
    // try waits 250 ms for a first line, then reads on until the answer comes or 50 ms pass in
    // silence. Surplus answers do no harm later, since ask ignores tags it did not want.
    link.send("EVAL " + kivo::wire_escape("__invoke('up 1')"));
    auto l = link.line(250ms);
    while (l && l->find("[\"up 1") == std::string::npos) l = link.line(50ms);
    if (l) break;
  }

  std::printf("media_proxy_bench: %zu MiB per fetch, %d rounds, launcher pid %d\n", mib, rounds,
              static_cast<int>(pid));
  // The route's URL: the one a rerouted element gets.
  const std::string route = link.ask(
      "route", "(() => { const a = document.getElementById('a'); a.preload = 'none';"
               " a.src = " + std::string("'") + media_url(up.url("/big")) + "';"
               " const t = setInterval(() => { if (/^http:/.test(a.getAttribute('src') || '')) {"
               " clearInterval(t); __invoke('route ' + a.getAttribute('src')); } }, 10); })()");
  // The index of a way is shared by mbps, rss_growth, streaming and the list of small URLs, and
  // index 0 is the one the ratios divide by. The route's entry is whatever http: address the
  // element's src attribute turned into after being set to the kivo-media: URL.
  const std::string ways[3][2] = {{"direct", up.url("/big")},
                                  {"scheme", media_url(up.url("/big"))},
                                  {"route", route}};
  std::vector<double> mbps[3];
  const long rss_before = rss_kib(pid);
  // The largest growth over the phase's own start, for each way.
  std::atomic<long> rss_growth[3] = {0, 0, 0};
  std::atomic<long> phase_start{rss_before};
  // The way being fetched now, or -1 when no fetch should be sampled.
  std::atomic<int> streaming{-1};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      // Read once into a local, so the index that was checked is also the one used, even if main
      // moves on in between. With a start of 100000 KiB, a sample of 100900 records a growth of
      // 900; a smaller later sample leaves it there.
      const int w = streaming;
      if (w >= 0) rss_growth[w] = std::max(rss_growth[w].load(), rss_kib(pid) - phase_start);
      std::this_thread::sleep_for(50ms);
    }
  });
  for (int r = 0; r < rounds; ++r) {
    // Each round runs all three ways in turn, so slow drift of the machine touches all of them
    // rather than one.
    for (int w = 0; w < 3; ++w) {
      // The start is stored before the way is switched, so the sampler cannot measure the new way
      // against the previous fetch's start.
      phase_start = rss_kib(pid);
      streaming = w;
      std::string res = link.ask("whole", fetch_all("whole", ways[w][1]));
      double ms = std::stod(res);
      long long n = std::stoll(res.substr(res.find(' ') + 1));
      if (n != static_cast<long long>(mib << 20)) die(ways[w][0] + " fetched " + std::to_string(n) + " bytes");
      // MiB are turned into decimal megabytes: 256 MiB is 268.4 MB, which in 500 ms gives 536.9
      // MB/s.
      mbps[w].push_back((mib * 1048576.0 / 1e6) / (ms / 1000.0));
    }
  }
  streaming = -1;
  sampling = false;
  // The sampler uses locals of main by reference, and the growth figures are final only once it
  // has stopped.
  sampler.join();
  const long rss_after = rss_kib(pid);
  std::printf("\nthroughput (MB/s, median of %d; ratio to direct)\n", rounds);
  const double direct = median(mbps[0]);
  for (int w = 0; w < 3; ++w)
    std::printf("  %-7s %8.1f  %.2fx\n", ways[w][0].c_str(), median(mbps[w]), median(mbps[w]) / direct);

  std::printf("\ntime to first byte (ms, median of %d)\n", ttfb);
  // The "?x=1" gives each address a query, so the "&i=" added by the script extends it.
  const std::string small[3] = {up.url("/big?x=1"), media_url(up.url("/big?x=1")), route + "?x=1"};
  for (int w = 0; w < 3; ++w) {
    std::string res = link.ask("ttfb", first_bytes("ttfb", small[w], ttfb));
    std::vector<double> v;
    std::stringstream ss(res);
    std::string item;
    while (std::getline(ss, item, ',')) v.push_back(std::stod(item));
    std::printf("  %-7s %8.1f\n", ways[w][0].c_str(), median(v));
  }

  std::printf("\nlauncher memory (RSS KiB): %ld before the streaming, %ld after; largest growth\n"
              "during one fetch over its start\n", rss_before, rss_after);
  for (int w = 0; w < 3; ++w) std::printf("  %-7s %+8ld\n", ways[w][0].c_str(), rss_growth[w].load());

  // Seeks of a playing element through the route.
  link.ask("play", "(async () => { const a = document.getElementById('a'); a.removeAttribute('src');"
                   " a.preload = 'auto'; a.src = '" + media_url(up.url("/tone.wav")) + "';"
                   " try { await a.play(); __invoke('play ok'); } catch (e) { __invoke('play ' + e.name); } })()");
  std::vector<double> per_seek;
  int ranged = 0, total_requests = 0;
  for (int s = 0; s < seeks; ++s) {
    std::this_thread::sleep_for(300ms);  // let the player settle into the stream
    // The log only grows, so entries from this index on belong to this seek. The pauses before and
    // after let stragglers of the last seek arrive first and late requests of this one still be
    // counted.
    const size_t before = up.seen().size();
    // 7919 leaves 7 when divided by 8, so the targets run through hours 1, 8, 7, 6, 5, 4, 3, 2 and
    // repeat. Neighbouring seeks are at least an hour apart, 57.6 MB of samples, and stay inside
    // the 10-hour file.
    const double to = 3600.0 * (1 + (s * 7919 % 8));
    link.ask("seeked", "(() => { const a = document.getElementById('a');"
                       " a.addEventListener('seeked', () => __invoke('seeked ' + a.currentTime), {once: true});"
                       " a.currentTime = " + std::to_string(to) + "; })()", 60s);
    std::this_thread::sleep_for(300ms);
    auto seen = up.seen();
    int n = 0;
    for (size_t i = before; i < seen.size(); ++i) {
      if (seen[i].path != "/tone.wav") continue;
      ++n;
      if (!seen[i].range.empty()) ++ranged;
    }
    total_requests += n;
    per_seek.push_back(n);
  }
  std::printf("\nupstream requests per seek (%d seeks): median %.0f, mean %.2f; %d of %d with a Range\n",
              seeks, median(per_seek), static_cast<double>(total_requests) / seeks, ranged, total_requests);

  link.send("QUIT");
  // The wait has no deadline and relies on the launcher exiting after "QUIT". The directory is
  // removed only afterwards, when the launcher no longer uses it.
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::remove_all(tmp);
  return 0;
}
