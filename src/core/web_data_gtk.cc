// The web context every web view of the app lives in, with the app's own
// website data manager, and its orderly release at exit.
#include <dirent.h>
#include <fcntl.h>
#include <webkit2/webkit2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "core/web_data.h"
#include "core/web_data_gtk.h"

namespace kivo {

namespace {

WebDataDirs g_web_data_dirs;
WebKitWebContext* g_web_context = nullptr;

// WebKit's helper processes of ours that have not ended yet, by the start
// of their command name ("WebKitWebProces" for content processes: the
// kernel keeps 15 bytes of it).
int live_helpers(const char* kind) {
  int n = 0;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (dirent* d = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    // Read with plain calls: the process may be gone by now, and a stream
    // would throw on the read error that gives.
    const int fd = ::open((std::string("/proc/") + d->d_name + "/stat").c_str(), O_RDONLY);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0) continue;
    const std::string text(buf, static_cast<size_t>(got));
    // "pid (comm) state ppid ...": comm may hold anything, so read after
    // its last parenthesis.
    size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (text.compare(open + 1, strlen(kind), kind) != 0) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == self && state != 'Z' && state != 'X') ++n;
  }
  ::closedir(proc);
  return n;
}

}  // namespace

void set_web_data_dirs(const WebDataDirs& dirs) { g_web_data_dirs = dirs; }

static bool make_web_data_dir(const std::string& dir) {
  if (make_private_dir(dir)) return true;
  std::fprintf(stderr, "launcher: cannot create %s: %s; web data is not kept\n", dir.c_str(),
               std::strerror(errno));
  return false;
}

WebKitWebContext* app_web_context() {
  if (g_web_context) return g_web_context;
  const WebDataDirs& d = g_web_data_dirs;
  WebKitWebsiteDataManager* manager = nullptr;
  if (make_web_data_dir(d.data) && make_web_data_dir(d.cache)) {
    manager = webkit_website_data_manager_new("base-data-directory", d.data.c_str(),
                                              "base-cache-directory", d.cache.c_str(), nullptr);
    // WebKit keeps cookies in memory unless told where to keep them.
    const std::string cookies = d.data + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  g_web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return g_web_context;
}

void release_web_context_and_wait(gint64 budget_us) {
  const gint64 start = g_get_monotonic_time();
  // WebKit hears from its processes and reaps them on the main context.
  auto wait_for = [&](const char* kind, gint64 until) {
    while (live_helpers(kind) > 0 && g_get_monotonic_time() < until) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      g_usleep(2000);
    }
  };
  // Content processes first: with their pages closed they send what they
  // still hold for the network process and end. A hung one cannot, and
  // does not get the network process's share of the time.
  wait_for("WebKitWebProces", start + budget_us * 3 / 4);
  if (g_web_context) {
    g_object_unref(g_web_context);
    g_web_context = nullptr;
  }
  // Released, the context lets the network process go: it writes the
  // stores as it ends.
  wait_for("WebKit", start + budget_us);
}

}  // namespace kivo
