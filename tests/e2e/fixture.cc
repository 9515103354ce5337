/*
 * Drives a launcher process from end-to-end tests and watches it from three sides: its line
 * socket, its HTTP requests and its X11 windows. Backend listens on a Unix socket before it spawns
 * the launcher, so a connection can queue until accept() takes it; text then passes both ways over
 * conn_fd_, with inbuf_ holding what was read but not yet handed out. HttpProbe answers from its
 * own threads, and mu_ guards the routes, recorded requests and worker list they share with the
 * test. The window helpers share one lazily opened display connection and pick windows by process
 * id.
 */
#include "fixture.h"

#include <cstdio>

#include "core/wire.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kivo::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string launcher_path() { return KIVO_LAUNCHER; }

// An empty `at` gives "EVAL " and the escaped script; "main" gives "EVAL@main " and the script.
// Only the script is escaped, so `at` must not hold a space or a line feed.
std::string eval(const std::string& script, const std::string& at) {
  return (at.empty() ? "EVAL " : "EVAL@" + at + " ") + wire_escape(script);
}
std::string page_path(const std::string& name) { return std::string(KIVO_TEST_PAGES) + "/" + name; }

std::string make_temp_dir() {
  // mkdtemp overwrites the six X's in place, which is why it gets the string's own buffer.
  std::string tmpl = (fs::temp_directory_path() / "kivo-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void write_file(const std::string& path, const std::string& text, bool executable) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the text is on file before chmod
  // and before the caller can run it.
  std::ofstream(path, std::ios::binary) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

bool path_exists(const std::string& path) {
  // With an error_code, a failed lookup reads as false instead of throwing.
  std::error_code ec;
  return fs::exists(path, ec);
}

// Tests the condition before the clock, so it runs at least once even with a zero limit. A call
// can overrun the limit by one 20 ms sleep plus the time the condition itself takes.
bool poll_until(const std::function<bool()>& cond, std::chrono::milliseconds within) {
  auto end = Clock::now() + within;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// ---- Process ----

Process::Process(const std::vector<std::string>& argv, const Env& env) {
  // Keying by name lets an override replace the inherited value, so the child never gets the same
  // variable twice. An entry in `env` without a value removes the variable.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first '=', so a value may contain more of them.
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
  // These arrays only point into envs and argv_copy. Both must be complete before the pointers are
  // taken, since growth would move the strings, and must live until posix_spawn returns.
  std::vector<char*> envp, args;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  // Standard error goes to a file rather than a pipe, so the child can't block on a full pipe and
  // the text stays readable after it ends.
  std::string tmpl = (fs::temp_directory_path() / "kivo-stderr-XXXXXX").string();
  int err_fd = ::mkstemp(tmpl.data());
  err_path_ = tmpl;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // args[0] is used as a path, with no search through PATH. A pid_ of -1 tells running() and the
  // destructor that there is no child to wait for or kill.
  if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(err_fd);
}

Process::Process(Process&& o) noexcept { *this = std::move(o); }

// Swapping hands the old child to the source, whose destructor ends it. In `launcher_ =
// Process(...)` the new process therefore starts before the old one is killed.
Process& Process::operator=(Process&& o) noexcept {
  std::swap(pid_, o.pid_);
  std::swap(err_path_, o.err_path_);
  std::swap(status_, o.status_);
  return *this;
}

Process::~Process() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be signalled. The waitpid after the kill keeps a zombie from staying behind.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (!err_path_.empty()) ::unlink(err_path_.c_str());
}

// Also reaps: the first call after the child ends stores its status. A child can be waited for
// only once, so later calls answer from status_.
bool Process::running() {
  if (pid_ <= 0 || status_) return false;
  int st;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

// Returns the exit code, or -1 when the time ran out, a signal ended the child or it never
// started. The child is left running after a timeout.
int Process::wait_exit(std::chrono::milliseconds within) {
  poll_until([&] { return !running(); }, within);
  if (!status_ || !WIFEXITED(*status_)) return -1;
  return WEXITSTATUS(*status_);
}

// Reads the file afresh on each call, so it also works on a running child and gives what has been
// written so far.
std::string Process::stderr_text() const {
  std::ifstream in(err_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- Backend ----

Backend::Backend() {
  dir_ = make_temp_dir();
  sock_path_ = dir_ + "/backend.sock";
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the array keeps the zero terminator from addr{}, so the path has to
  // fit in that length.
  std::strncpy(addr.sun_path, sock_path_.c_str(), sizeof addr.sun_path - 1);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 4);
}

Backend::~Backend() {
  // The temporary takes over the launcher and kills it at the end of this statement, before the
  // directory it may still be writing to is removed.
  launcher_ = Process();
  if (conn_fd_ >= 0) ::close(conn_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void Backend::launch(const std::vector<std::string>& args, const Env& env) {
  std::vector<std::string> argv{launcher_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  Env e = env;
  // emplace leaves an existing key alone, so a value from the caller wins, and so does an entry
  // that unsets the variable.
  e.emplace("NO_AT_BRIDGE", "1");
  // The app's web data stays with the test unless the test says otherwise.
  e.emplace("XDG_DATA_HOME", dir_ + "/xdg-data");
  e.emplace("XDG_CACHE_HOME", dir_ + "/xdg-cache");
  launcher_ = Process(argv, e);
}

bool Backend::start(const std::string& page, const std::vector<std::string>& extra,
                    const Env& env) {
  // The launcher gets the page first and the socket path second; extra arguments follow.
  std::vector<std::string> args{page, sock_path_};
  args.insert(args.end(), extra.begin(), extra.end());
  launch(args, env);
  if (accept()) return true;
  std::fprintf(stderr, "launcher did not connect (%s); its standard error:\n%s\n",
               launcher_.running() ? "still running" : "ended", launcher_.stderr_text().c_str());
  return false;
}

// Replaces conn_fd_ without closing it, so call close_link() before accepting a second connection.
bool Backend::accept(std::chrono::milliseconds within) {
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return false;
  conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return conn_fd_ >= 0;
}

// Takes the client's role instead: the test connects to a socket someone else listens on. The link
// lands in conn_fd_, so sending and reading work as after accept().
bool Backend::connect_to(const std::string& path) {
  conn_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return ::connect(conn_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

void Backend::send_raw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would end the
    // whole test program. send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(conn_fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Setting -1 makes a second call harmless and stops the destructor from closing the number again.
// inbuf_ is kept, so lines already received can still be read.
void Backend::close_link() {
  if (conn_fd_ >= 0) ::close(conn_fd_);
  conn_fd_ = -1;
}

// Closes one direction only: the peer reads end of file, while read_line() still receives what it
// sends.
void Backend::shutdown_sending() {
  if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_WR);
}

// Adds what waits in the kernel to what read_line() has buffered: 10 bytes in inbuf_ and 30 in the
// socket give 40. Lines that would be ignored count too.
size_t Backend::unread_bytes() {
  int n = 0;
  if (conn_fd_ < 0 || ::ioctl(conn_fd_, FIONREAD, &n) != 0) n = 0;
  return inbuf_.size() + static_cast<size_t>(n);
}

void Backend::listen_for(const std::string& prefix) {
  // Drops each ignored prefix that would hide `prefix`. Listening for "CALL x" removes an ignored
  // "CALL ", but listening for "CALL " leaves an ignored "CALL x" in place.
  std::erase_if(ignored_, [&](const std::string& p) { return prefix.rfind(p, 0) == 0; });
}

void Backend::ignore(const std::string& prefix) { ignored_.push_back(prefix); }

// Returns the next line without its line feed, throwing away ignored ones on the way. The buffer
// is searched before the clock and the descriptor are checked, so buffered lines come out even
// with no time left or the link closed. An unfinished line stays in inbuf_ for the next call.
std::optional<std::string> Backend::read_line(std::chrono::milliseconds within) {
  auto end = Clock::now() + within;
  for (;;) {
    size_t lf = inbuf_.find('\n');
    if (lf != std::string::npos) {
      std::string line = inbuf_.substr(0, lf);
      inbuf_.erase(0, lf + 1);
      bool ignored = false;
      for (const auto& p : ignored_) ignored = ignored || line.rfind(p, 0) == 0;
      if (ignored) continue;
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || conn_fd_ < 0) return std::nullopt;
    pollfd p{conn_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(conn_fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    inbuf_.append(buf, static_cast<size_t>(n));
  }
}

// Repeats the script because the page may not be loaded when the first one arrives. Other lines
// read meanwhile are dropped, so call this before waiting for anything else, and don't have a
// prefix of the expected CALL line on the ignore list.
std::optional<std::string> Backend::wait_page_ready(std::chrono::milliseconds within) {
  auto end = Clock::now() + within;
  while (Clock::now() < end) {
    // The flag on window makes a page answer once, however many times the script is sent. A late
    // answer is still caught in the next round.
    send("EVAL if (window.__invoke && !window.__kivoReady) { window.__kivoReady = 1; "
         "__invoke('kivo:ready'); }");
    auto deadline = Clock::now() + 200ms;
    while (Clock::now() < deadline) {
      auto line = read_line(50ms);
      if (line && line->rfind("CALL ", 0) == 0 && line->find("\"kivo:ready\"") != std::string::npos)
        return line;
    }
  }
  return std::nullopt;
}

// ---- HttpProbe ----

HttpProbe::HttpProbe(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below then finds out which one.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0) {
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket listens and port_ is set. If bind or listen fails there is no
    // thread, which the destructor's joinable() check allows for.
    thread_ = std::thread([this] { run(); });
  }
}

HttpProbe::~HttpProbe() {
  // The order matters: stop_ and the shutdown end the accept loop, and joining it ensures that no
  // worker is added afterwards. fd_ is closed last, when no thread can still use its number.
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Workers lock mu_ themselves, so joining them while holding it could deadlock. The list is
    // moved out under the lock and joined without it.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(fd_);
}

std::string HttpProbe::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpProbe::serve(const std::string& path, const std::string& body, const std::string& type) {
  Response r;
  // The wildcard origin lets a page from another origin read the response.
  r.headers = {{"Content-Type", type}, {"Access-Control-Allow-Origin", "*"}};
  r.body = body;
  respond(path, std::move(r));
}

void HttpProbe::respond(const std::string& path, Response response) {
  // Replaces an earlier response for the same path. Replies already under way work on their own
  // copy.
  std::lock_guard lock(mu_);
  routes_[path] = std::move(response);
}

void HttpProbe::run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 100 ms limit makes the loop look at stop_ even when nobody connects.
    if (::poll(&p, 1, 100) != 1) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, c] { serve_connection(c); });
  }
}

namespace {

// Writes everything unless the peer goes or the probe stops.
bool send_all(int c, const std::string& bytes, const std::atomic<bool>& stop) {
  size_t off = 0;
  while (off < bytes.size() && !stop) {
    pollfd p{c, POLLOUT, 0};
    // Waits in short steps so that stop is seen while the socket has no room.
    if (::poll(&p, 1, 100) < 0) return false;
    if (p.revents & (POLLERR | POLLHUP)) return false;
    if (!(p.revents & POLLOUT)) continue;
    ssize_t n = ::send(c, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  // False can mean a lost peer or a stopped probe, which is why callers check stop_ before
  // recording that the client closed.
  return off == bytes.size();
}

// True once the peer has closed its side (reads end of file or an error).
bool peer_gone(int c) {
  pollfd p{c, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char b;
  // Peeking leaves the byte in place, and a client that merely sent more data is not taken for
  // gone.
  return ::recv(c, &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

// Handles one request on its own thread: reads the head, records it, copies the matching route,
// then answers in one of four ways: stalled, generated, endless or from a fixed body. It owns `c`
// and closes it on each of these paths.
void HttpProbe::serve_connection(int c) {
  std::string req;
  char buf[4096];
  // Two seconds of silence or an end of file also stops the reading, and whatever has arrived is
  // parsed. A request body is not waited for.
  while (req.find("\r\n\r\n") == std::string::npos) {
    pollfd q{c, POLLIN, 0};
    if (::poll(&q, 1, 2000) != 1) break;
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  Request r;
  std::istringstream in(req);
  std::string version, line;
  in >> r.method >> r.target >> version;
  // Skips the rest of the request line so that the loop starts at the first header. getline
  // removes only the line feed, so the blank line that ends the head reads as "\r".
  std::getline(in, line);
  while (std::getline(in, line) && line != "\r") {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Header names are case-insensitive; lower case lets the lookup of "range" below find any
    // spelling. tolower needs an unsigned value, as a negative char is undefined.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r')) value.pop_back();
    r.headers[name] = value;
  }
  // "/a?b=1" is routed as "/a", while the recorded target keeps the query. Without a '?' the whole
  // target is used.
  std::string path = r.target.substr(0, r.target.find('?'));
  std::optional<Response> route;
  size_t index;
  {
    std::lock_guard lock(mu_);
    // An index stays right while other workers append to seen_; a reference might not.
    index = seen_.size();
    seen_.push_back(r);
    // Copied under the lock, so respond() can replace the route during a slow reply.
    if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
  }
  auto mark_closed = [&] {
    std::lock_guard lock(mu_);
    seen_[index].client_closed = true;
  };
  if (!route) {
    route.emplace();
    route->status = 404;
    route->headers = {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "*"}};
  }
  const Response& resp = *route;
  // Sends nothing and holds the connection until the client gives up, which wait_client_closed()
  // can then observe.
  if (resp.stall) {
    while (!stop_ && !peer_gone(c)) std::this_thread::sleep_for(20ms);
    if (!stop_) mark_closed();
    ::close(c);
    return;
  }
  int status = resp.status;
  std::string body = resp.body;
  const size_t total = resp.make ? resp.length : body.size();
  size_t from = 0, count = total;
  std::string head;
  auto range = r.headers.find("range");
  // total > 0 keeps total - 1 from wrapping round. A range that starts past the end falls through
  // to the full body with the usual status.
  if (resp.ranged && total > 0 && range != r.headers.end() && range->second.rfind("bytes=", 0) == 0) {
    std::string wanted = range->second.substr(6);
    size_t dash = wanted.find('-');
    size_t first = std::stoull(wanted.substr(0, dash));
    // With 100 bytes, "90-" has nothing after the dash, so last is 99: count becomes 10 and the
    // header says "bytes 90-99/100". For "90-500" the min below gives the same result.
    size_t last = dash + 1 < wanted.size() ? std::stoull(wanted.substr(dash + 1)) : total - 1;
    last = std::min(last, total - 1);
    if (first <= last) {
      status = 206;
      head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
              std::to_string(total) + "\r\n";
      from = first;
      count = last - first + 1;
      // A generated body is not cut here; `from` is added to the offset given to make instead.
      if (!resp.make) body = body.substr(from, count);
    }
  }
  if (!resp.type.empty())
    head += "Content-Type: " + resp.type + "\r\nAccess-Control-Allow-Origin: *\r\n";
  for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
  // Without a length the client takes the closing of the connection as the end. This runs before
  // HEAD clears count, so HEAD announces the same length as GET.
  if (!resp.endless && !resp.no_length) head += "Content-Length: " + std::to_string(count) + "\r\n";
  head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + head +
         "Connection: close\r\n\r\n";
  if (r.method == "HEAD") {
    body.clear();
    count = 0;
  }
  bool whole = send_all(c, head, stop_);
  if (whole && resp.make && !resp.endless) {
    // Generates at most 64 KiB at a time, so a large body is never held whole: 150000 bytes go out
    // as 65536, 65536 and 18928. The pieces, pause_ms and cut settings have no effect on this
    // path.
    for (size_t done = 0; whole && done < count && !stop_;) {
      const size_t n = std::min<size_t>(64 * 1024, count - done);
      whole = send_all(c, resp.make(from + done, n), stop_);
      done += n;
    }
    if (!whole && !stop_) mark_closed();
    ::close(c);
    return;
  }
  if (whole && resp.endless && r.method != "HEAD") {
    if (body.empty() && !resp.make) body.assign(4096, '\x55');
    // `sent` advances by the size of the block just sent, so make gets the true offset of the next
    // one.
    for (size_t sent = 0; !stop_; sent += body.size()) {
      if (resp.make) body = resp.make(sent, 16 * 1024);
      if (!(whole = send_all(c, body, stop_))) break;
      if (peer_gone(c)) {
        whole = false;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  } else if (whole) {
    // The head has already announced the full count, so a 1000-byte body ends after 500 and the
    // client can tell that it is short, unless no_length is set.
    if (resp.cut) body.resize(body.size() / 2);
    const int pieces = std::max(1, resp.pieces);
    // Rounds up so that no more than `pieces` parts are sent: 10 bytes in 3 pieces gives steps of
    // 4, 4 and 2. With more pieces than bytes, each part is one byte.
    const size_t step = std::max<size_t>(1, (body.size() + pieces - 1) / pieces);
    for (size_t off = 0; whole && off < body.size() && !stop_; off += step) {
      if (off > 0 && resp.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(resp.pause_ms));
      whole = send_all(c, body.substr(off, step), stop_);
    }
    // Lingering for zero seconds makes the close below reset the connection, so the option has to
    // be set before it.
    if (resp.cut) {
      // A reset rather than an orderly end: the client sees the body cut.
      linger lg{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
  }
  if (!whole && !stop_) mark_closed();
  ::close(c);
}

// Requests that arrived before the call count as well, and the earliest match wins. The result is
// a copy, so its client_closed does not change later.
std::optional<HttpProbe::Request> HttpProbe::wait_request(const std::string& prefix,
                                                          std::chrono::milliseconds within) {
  std::optional<Request> found;
  poll_until([&] {
    std::lock_guard lock(mu_);
    for (const auto& r : seen_)
      if (r.target.rfind(prefix, 0) == 0) {
        found = r;
        return true;
      }
    return false;
  }, within);
  return found;
}

// Only the earliest request matching the prefix decides. To follow a later one, give it a target
// of its own.
bool HttpProbe::wait_client_closed(const std::string& prefix, std::chrono::milliseconds within) {
  return poll_until([&] {
    std::lock_guard lock(mu_);
    for (const auto& r : seen_)
      if (r.target.rfind(prefix, 0) == 0) return r.client_closed;
    return false;
  }, within);
}

std::vector<HttpProbe::Request> HttpProbe::requests(const std::string& prefix) {
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  for (const auto& r : seen_)
    if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
  return out;
}

// ---- X11 ----

namespace {

// Windows come and go while we look: a vanished window is not a failure.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

std::optional<unsigned long> cardinal_prop(Display* d, Window w, const char* name) {
  // True means the atom is looked up but not created. If no client has ever named it, no window
  // can carry the property.
  Atom atom = XInternAtom(d, name, True);
  if (atom == None) return std::nullopt;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                         &data) != Success || !data || n == 0) {
    if (data) XFree(data);
    return std::nullopt;
  }
  // 32-bit items come back in longs, sign-extended.
  unsigned long v = *reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFul;
  XFree(data);
  return v;
}

// Reads only the UTF-8 _NET_WM_NAME; a window without one yields an empty title and counts as
// untitled in the helpers below.
std::string title_of(Display* d, Window w) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, net_name, 0, 1 << 16, False, utf8, &type, &format, &n, &after,
                         &data) == Success && data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return out;
}

// Client windows of `pid` below `w`, depth first.
void collect(Display* d, Window w, pid_t pid, std::vector<Window>& out) {
  auto p = cardinal_prop(d, w, "_NET_WM_PID");
  if (p && static_cast<pid_t>(*p) == pid && cardinal_prop(d, w, "_NET_WM_PID")) {
    XWindowAttributes a;
    // Only real top-levels: GTK also tags helper windows with the pid.
    if (XGetWindowAttributes(d, w, &a) && a.c_class == InputOutput && a.width > 1) {
      out.push_back(w);
      // Stops at the match, so windows nested inside a top-level are not listed as well.
      return;
    }
  }
  Window root, parent, *kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return;
  // The search has to go below the root's children because a window manager may place a client
  // window inside a frame of its own.
  for (unsigned int i = 0; i < n; ++i) collect(d, kids[i], pid, out);
  if (kids) XFree(kids);
}

}  // namespace

Display* display() {
  static Display* d = [] {
    // Xlib's default handler ends the program on an error such as a window that has just vanished,
    // so it is replaced before the connection opens. A failed open is remembered too: DISPLAY must
    // be right before the first call.
    XSetErrorHandler(ignore_x_errors);
    return XOpenDisplay(nullptr);
  }();
  return d;
}

WindowManager::WindowManager(const std::vector<std::string>& argv) {
  if (argv.empty() || !path_exists(argv[0])) return;
  process_ = Process(argv, {});
  Display* d = display();
  if (!d) return;
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  // A window manager following the EWMH convention sets this property on the root window, so its
  // presence shows that the manager has taken over, not merely started.
  ok_ = poll_until([&] {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type,
                                    &format, &n, &after, &data) == Success && data && n == 1;
    if (data) XFree(data);
    return found;
  }, 10s);
}

std::optional<unsigned long> window_cardinal(unsigned long window, const char* name) {
  Display* d = display();
  if (!d) return std::nullopt;
  // Waits until the server has handled our earlier requests, so the value read is not older than
  // they are.
  XSync(d, False);
  return cardinal_prop(d, window, name);
}

std::vector<std::string> atom_list(unsigned long window, const char* property) {
  std::vector<std::string> out;
  Display* d = display();
  if (!d) return out;
  XSync(d, False);
  Atom prop = XInternAtom(d, property, False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, prop, 0, 64, False, XA_ATOM, &type, &format, &n, &after,
                         &data) == Success && data) {
    // Xlib returns 32-bit items as longs, which is the size of Atom, so the array can be read
    // directly. At most 64 atoms are fetched.
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < n; ++i) {
      char* name = XGetAtomName(d, atoms[i]);
      if (name) out.emplace_back(name);
      XFree(name);
    }
  }
  if (data) XFree(data);
  return out;
}

std::vector<std::string> net_wm_state(unsigned long window) {
  return atom_list(window, "_NET_WM_STATE");
}

unsigned long x_atom(const char* name) {
  Display* d = display();
  return d ? XInternAtom(d, name, False) : 0;
}

void send_client_message(unsigned long window, const char* type, const std::vector<long>& data,
                         bool to_window_manager) {
  Display* d = display();
  if (!d) return;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, type, False);
  ev.xclient.format = 32;
  // A format 32 message carries five longs. Further values are dropped and unset ones stay zero
  // from ev{}.
  for (size_t i = 0; i < data.size() && i < 5; ++i) ev.xclient.data.l[i] = data[i];
  // Window managers listen on the root for these masks, while the event still names the target
  // window. With an empty mask the event goes to the client that created the window.
  if (to_window_manager)
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &ev);
  else
    XSendEvent(d, window, False, NoEventMask, &ev);
  XFlush(d);
}

// Splits on spaces without any quoting, so no single argument can contain one. True means exit
// code 0 in time; a call that hangs is killed when p goes out of scope.
bool xdotool(const std::string& args) {
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  size_t at = 0;
  while (at < args.size()) {
    size_t sp = args.find(' ', at);
    if (sp == std::string::npos) sp = args.size();
    if (sp > at) argv.push_back(args.substr(at, sp - at));
    at = sp + 1;
  }
  Process p(argv, {});
  return p.wait_exit() == 0;
}

// Runs the command through the shell and returns its standard output only; the exit status is
// discarded.
std::string shell_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Types a path into a GTK file chooser, retrying up to five times as keys can get lost while the
// dialog is busy. The path must not contain spaces, since xdotool() would split it.
bool choose_by_typing(unsigned long chooser, const std::string& path,
                      const std::function<bool()>& answered) {
  const std::string focus = "windowfocus --sync " + std::to_string(chooser);
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!xdotool(focus)) return answered();  // gone: answered or cancelled
    xdotool("key ctrl+l");
    // Selects what an earlier attempt left in the field, so the new text replaces it.
    xdotool("key ctrl+a");
    xdotool("type " + path);
    for (int i = 0; i < 10; ++i) {
      // Focuses again before each Return so the key goes to the chooser; once that is gone, no key
      // is sent and only the answer is checked.
      if (xdotool(focus)) xdotool("key Return");
      if (answered()) return true;
    }
  }
  return false;
}

// Asks the client to close the window, as a title bar button would; the client may refuse or show
// a prompt first.
void request_close(unsigned long window) {
  send_client_message(window, "WM_PROTOCOLS",
                      {static_cast<long>(x_atom("WM_DELETE_WINDOW")), CurrentTime}, false);
}

int count_windows(pid_t pid) {
  Display* d = display();
  if (!d) return 0;
  XSync(d, False);
  std::vector<Window> wins;
  collect(d, DefaultRootWindow(d), pid, wins);
  int n = 0;
  for (Window w : wins) {
    XWindowAttributes a;
    // IsViewable needs the window and all its ancestors to be mapped, so hidden windows are not
    // counted.
    if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) ++n;
  }
  return n;
}

XWindowInfo info_of(Display* d, Window w, const XWindowAttributes& a) {
  XWindowInfo info;
  info.id = w;
  info.title = title_of(d, w);
  info.width = a.width;
  info.height = a.height;
  info.viewable = a.map_state == IsViewable;
  Window child;
  // The attributes give a position relative to the parent, which may be a frame. Translating the
  // window's corner to the root gives the place on screen.
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &info.x, &info.y, &child);
  return info;
}

namespace {

// Every top-level window of the process, titled or not.
std::vector<XWindowInfo> windows_of(pid_t pid) {
  std::vector<XWindowInfo> out;
  Display* d = display();
  if (!d) return out;
  XSync(d, False);
  std::vector<Window> wins;
  collect(d, DefaultRootWindow(d), pid, wins);
  for (Window w : wins) {
    XWindowAttributes a;
    // A window can vanish after collect() has found it; it is then left out.
    if (XGetWindowAttributes(d, w, &a)) out.push_back(info_of(d, w, a));
  }
  return out;
}

}  // namespace

std::vector<XWindowInfo> list_windows(pid_t pid) {
  std::vector<XWindowInfo> out;
  for (auto& info : windows_of(pid))
    if (!info.title.empty()) out.push_back(std::move(info));
  return out;
}

// On timeout it returns the last window seen with the title even though pred never held, so the
// caller has to check the condition again. Empty means that no such window was seen.
std::optional<XWindowInfo> wait_window_titled(pid_t pid, const std::string& title,
                                              const std::function<bool(const XWindowInfo&)>& pred,
                                              std::chrono::milliseconds within) {
  std::optional<XWindowInfo> last;
  poll_until([&] {
    for (const auto& w : list_windows(pid))
      if (w.title == title) {
        last = w;
        if (pred(w)) return true;
      }
    return false;
  }, within);
  return last;
}

void move_window(unsigned long window, int x, int y) {
  Display* d = display();
  if (!d) return;
  // This is only a request, which a window manager may alter or apply later, so poll for the new
  // position.
  XMoveWindow(d, window, x, y);
  XFlush(d);
}

// Returns the first match in the order of collect(). Several untitled windows give nothing, as
// there is no way to choose between them.
std::optional<XWindowInfo> find_window(pid_t pid) {
  // The titled one, unless the process shows only one window at all.
  const auto all = windows_of(pid);
  for (const auto& info : all)
    if (!info.title.empty() || all.size() == 1) return info;
  return std::nullopt;
}

}  // namespace kivo::test
