// Plays the backend for a real launcher: a listening Unix socket, the
// launcher process under the test's display, lines in and out with
// deadlines, and a look at the launcher's windows through X11.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;  // as Xlib has it

namespace kivo::test {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;  // nullopt unsets

std::string launcher_path();
// An "EVAL" line (to window `at`, or "main" when empty) with the script
// escaped as the wire wants it.
std::string eval(const std::string& script, const std::string& at = "");
std::string page_path(const std::string& name);  // a page from e2e/pages
std::string make_temp_dir();
void write_file(const std::string& path, const std::string& text, bool executable = false);
bool path_exists(const std::string& path);

// A process whose standard error is kept in a file.
class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const Env& env);
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t pid() const { return pid_; }
  bool running();
  // Exit status, or -1 when it did not end within the deadline (or died
  // by a signal).
  int wait_exit(std::chrono::milliseconds within = 20s);
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  std::string err_path_;
  std::optional<int> status_;
};

class Backend {
 public:
  Backend();
  ~Backend();
  Backend(const Backend&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& socket_path() const { return sock_path_; }

  // Development start: launcher <page> <socket> [extra...], then accept.
  // Gives false when the launcher did not connect. Launches keep the app's
  // web data below dir() unless `env` names other XDG base directories.
  bool start(const std::string& page = page_path("hello.html"),
             const std::vector<std::string>& extra = {}, const Env& env = {});
  // Any launch; the caller accepts (or not).
  void launch(const std::vector<std::string>& args, const Env& env = {});
  bool accept(std::chrono::milliseconds within = 20s);
  // Bundle mode: the test connects to the launcher's socket instead.
  bool connect_to(const std::string& path);

  void send_raw(const std::string& bytes);
  void send(const std::string& line) { send_raw(line + "\n"); }
  void close_link();
  // Half-close: the launcher reads the end of the link, the test can still
  // read what it writes.
  void shutdown_sending();
  // Bytes the launcher has written that the test has not taken yet.
  size_t unread_bytes();

  // The next line, skipping the unprompted system, window-state and
  // page-load events ("SYS ", "SYSLOCALE ", "WINSTATE ", "NAV ") unless the
  // test listens for them.
  std::optional<std::string> read_line(std::chrono::milliseconds within = 20s);
  void listen_for(const std::string& prefix);
  // The other way: lines starting with `prefix` are skipped from now on.
  void ignore(const std::string& prefix);

  // Polls the main window's page with "EVAL" until its bridge calls back.
  // Gives that CALL line (sequence number 1 of the document that answered),
  // or nothing. Lines read meanwhile are dropped.
  std::optional<std::string> wait_page_ready(std::chrono::milliseconds within = 20s);

  Process& launcher() { return launcher_; }
  int wait_exit(std::chrono::milliseconds within = 20s) { return launcher_.wait_exit(within); }

 private:
  std::string dir_, sock_path_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  std::string inbuf_;
  std::vector<std::string> ignored_{"SYS ", "SYSLOCALE ", "WINSTATE ", "NAV "};
  Process launcher_;
};

// A loopback HTTP server for pages to load from and to report to, and the
// upstream server of the media proxy. Every request is recorded; GET of
// `path` answers `body` with status 200. Each connection is served on its
// own thread, so a stream that never ends does not hold up the others.
class HttpProbe {
 public:
  // Port 0 picks a free one; ok() tells whether the port could be had.
  explicit HttpProbe(int port = 0);
  ~HttpProbe();
  bool ok() const { return port_ != 0; }
  HttpProbe(const HttpProbe&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  void serve(const std::string& path, const std::string& body,
             const std::string& type = "text/html; charset=utf-8");

  struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // sent as given
    std::string body;
    // A "Range: bytes=a-b" or "bytes=a-" request gets 206 and that slice.
    bool ranged = false;
    // No length: the body (or what `make` gives, from offset 0 on) is sent
    // again and again until the client goes (an internet radio).
    bool endless = false;
    // No answer at all: the connection is held until the client goes.
    bool stall = false;
    // A body too large to keep: `length` bytes made on demand, `make(from,
    // count)` giving that slice (body is then unused).
    size_t length = 0;
    std::function<std::string(size_t from, size_t count)> make;
    // Sent as Content-Type, with "Access-Control-Allow-Origin: *", when set.
    std::string type;
    int pieces = 1;          // the body goes out in this many writes...
    int pause_ms = 0;        // ...with this pause before each but the first
    bool no_length = false;  // no Content-Length: the body ends with the connection
    bool cut = false;        // the connection is reset halfway through the body
  };
  void respond(const std::string& path, Response response);
  // A response of a type, an HTML page unless told otherwise.
  struct Route : Response {
    Route() { type = "text/html; charset=utf-8"; }
  };
  void serve(const std::string& path, Route route) { respond(path, std::move(route)); }

  struct Request {
    std::string method;
    std::string target;  // path and query
    std::map<std::string, std::string> headers;  // names lower-cased
    bool client_closed = false;  // the client went before the answer ended
  };
  // Waits for a request whose target starts with `prefix`.
  std::optional<Request> wait_request(const std::string& prefix,
                                      std::chrono::milliseconds within = 15s);
  // Waits until the client has closed the connection of the first request
  // for `prefix` before its answer ended.
  bool wait_client_closed(const std::string& prefix, std::chrono::milliseconds within = 15s);
  // Every request so far for targets starting with `prefix`.
  std::vector<Request> requests(const std::string& prefix = "");

 private:
  void run();
  void serve_connection(int c);
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Response> routes_;
  std::vector<Request> seen_;
  std::vector<std::thread> workers_;
};

// A real window manager (openbox unless told otherwise) on the test display
// for as long as it lives, so that focus, maximising, minimising and full
// screen happen.
class WindowManager {
 public:
  explicit WindowManager(const std::vector<std::string>& argv = {"/usr/bin/openbox",
                                                                 "--sm-disable"});
  bool ok() const { return ok_; }

 private:
  Process process_;
  bool ok_ = false;
};

// The test's own connection to the display (X errors are ignored on it).
::Display* display();

// Runs xdotool with `args` (words separated by single spaces); true when it
// succeeded.
bool xdotool(const std::string& args);

// What the shell command `cmd` wrote to its standard output, whatever its
// exit status.
std::string shell_output(const std::string& cmd);

// Types `path` into the location field of the file chooser `chooser` and
// presses Return until `answered` (which waits a moment for the answer)
// says the app got it. The field completes names as they are typed, and
// on a busy machine keys typed while its list of names opens can be lost:
// type paths from "~" in a home that holds little, so that no list opens.
// When a name came out wrong anyway, a person would select the text and
// type it again; so does this, a few times. False when never answered.
bool choose_by_typing(unsigned long chooser, const std::string& path,
                      const std::function<bool()>& answered);

// An ATOM-list property of a window (such as _NET_WM_STATE), by name.
std::vector<std::string> atom_list(unsigned long window, const char* property);

// Sends a 32-bit client message about `window` of type `type`: to the
// window itself, or through the root window to the window manager.
void send_client_message(unsigned long window, const char* type, const std::vector<long>& data,
                         bool to_window_manager);
unsigned long x_atom(const char* name);

// A CARDINAL property of a window (such as _NET_WM_DESKTOP).
std::optional<unsigned long> window_cardinal(unsigned long window, const char* name);

// The _NET_WM_STATE atoms of a window, by name.
std::vector<std::string> net_wm_state(unsigned long window);

// What the X server knows about a top-level window of a process.
struct XWindowInfo {
  unsigned long id = 0;
  std::string title;
  int x = 0, y = 0;  // top-left of the client area, root coordinates
  int width = 0, height = 0;
  bool viewable = false;
};

std::optional<XWindowInfo> find_window(pid_t pid);
// Every top-level window of the process that has a title.
std::vector<XWindowInfo> list_windows(pid_t pid);
// Polls until the process shows a window titled `title` for which `pred`
// holds; gives the last state seen of a window with that title.
std::optional<XWindowInfo> wait_window_titled(
    pid_t pid, const std::string& title,
    const std::function<bool(const XWindowInfo&)>& pred = [](const XWindowInfo& w) {
      return w.viewable;
    },
    std::chrono::milliseconds within = 20s);
// Moves a top-level window the way a user dragging it would.
void move_window(unsigned long window, int x, int y);
// Asks a window to close the way a window manager's close button does.
void request_close(unsigned long window);
// How many viewable top-level windows the process shows.
int count_windows(pid_t pid);
// Polls until `pred` holds for the process's window; gives the last state.
template <class Pred>
std::optional<XWindowInfo> wait_window(pid_t pid, Pred pred, std::chrono::milliseconds within = 20s);

bool poll_until(const std::function<bool()>& cond, std::chrono::milliseconds within);

// Every window shows a menu bar above its page (the stock theme and fonts
// of the test display); window sizes the backend gives are the page's.
inline constexpr int kMenuBarHeight = 25;

template <class Pred>
std::optional<XWindowInfo> wait_window(pid_t pid, Pred pred, std::chrono::milliseconds within) {
  std::optional<XWindowInfo> last;
  poll_until([&] {
    last = find_window(pid);
    return last && pred(*last);
  }, within);
  return last;
}

}  // namespace kivo::test
