/*
 * Turns a packaged app's settings into a running backend and a private socket it is told about.
 * bundle_mode_setup() asks bundle_applies(), fills the start values, makes a fresh directory,
 * listens there and only then spawns the backend. The directory stays in g_sock_dir even when a
 * later step fails, so remove_socket_dir() can still delete it.
 */
#include "core/bundle.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/link.h"

extern char** environ;

namespace kivo {

namespace {

const char kIndexRel[] = "/Contents/Resources/app/frontend/index.html";

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void fill_unix_addr(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // At most 103 bytes go into the zeroed field, so the path stays null-terminated; a longer one is
  // cut silently.
  std::strncpy(addr.sun_path, path.c_str(), 103);
}

bool bundle_applies(const std::string& bundle_path, const InfoDict& info) {
  if (!ends_with(bundle_path, ".app")) return false;
  const std::string* url = info.str("KivojsUrl");
  return info.flag("KivojsNoMainWindow") || (url && !url->empty()) ||
         file_exists(bundle_path + kIndexRel);
}

std::string user_temp_dir() {
  // XDG_RUNTIME_DIR is private to the user; TMPDIR and /tmp are fallbacks
  // (mkdtemp makes the directory 0700 in any case).
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(var);
    if (v && *v && is_dir(v)) {
      std::string d = v;
      if (d.back() != '/') d += '/';
      return d;
    }
  }
  return "/tmp/";
}

BundleSetup bundle_mode_setup(const std::string& bundle_path, const InfoDict& info,
                              const std::string& exe_dir, BundleStart& out) {
  // Set before the check, so the flag takes effect even when the answer is NotBundle.
  g_windowless = info.flag("KivojsNoMainWindow");
  if (!bundle_applies(bundle_path, info)) return BundleSetup::NotBundle;

  const std::string* url = info.str("KivojsUrl");
  // An empty URL counts as none. A windowless bundle may get the index path although no such file
  // exists, because its flag alone satisfies bundle_applies().
  out.page = url && !url->empty() ? *url : bundle_path + kIndexRel;
  if (auto* s = info.str("CFBundleName")) out.title = *s;
  g_app_version = "0.0.0";
  if (auto* s = info.str("CFBundleVersion")) g_app_version = *s;
  if (auto* s = info.str("KivojsWindowSize")) out.size = *s;

  std::string tmpl = user_temp_dir() + "kivojs-XXXXXX";
  // mkdtemp() replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return BundleSetup::NotBundle;
  g_sock_dir = buf.data();
  std::string sock_path = g_sock_dir + "/app.sock";

  g_listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  fill_unix_addr(addr, sock_path);
  // Listening before the spawn lets a backend that connects at once wait in the backlog instead of
  // being refused.
  if (g_listen_fd < 0 ||
      ::bind(g_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(g_listen_fd, 1) != 0) {
    std::fprintf(stderr, "launcher: cannot listen on %s: %s\n", sock_path.c_str(),
                 std::strerror(errno));
    return BundleSetup::NotBundle;
  }

  ::setenv("KIVOJS_SOCKET", sock_path.c_str(), 1);

  std::string kvx = exe_dir + "/kvx";
  std::string entry = bundle_path + "/Contents/Resources/app/entry.js";
  char* argv[] = {kvx.data(), const_cast<char*>("run"), entry.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn() returns the error number itself, so rc is tested and printed, not errno. environ
  // already holds KIVOJS_SOCKET here.
  int rc = ::posix_spawn(&pid, kvx.c_str(), nullptr, nullptr, argv, environ);
  if (rc == ENOEXEC) return BundleSetup::WrongProcessor;
  if (rc != 0) {
    std::fprintf(stderr, "launcher: cannot spawn backend: %s\n", std::strerror(rc));
    return BundleSetup::NotBundle;
  }
  out.backend = pid;
  return BundleSetup::Started;
}

void remove_socket_dir() {
  if (g_sock_dir.empty()) return;
  ::unlink((g_sock_dir + "/app.sock").c_str());
  ::rmdir(g_sock_dir.c_str());
}

}  // namespace kivo
