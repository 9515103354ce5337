// The app's autostart entry in the user's XDG configuration.
#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>

#include "core/link.h"
#include "core/settings.h"
#include "services/login.h"

namespace kivo {

namespace {

std::string launcher_path() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so the string is built from the returned length. On failure the
  // path is empty, which entry_names matches with no entry.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> read_text(const std::string& path) {
  gchar* text = nullptr;
  gsize len = 0;
  // An unreadable file gives nullopt, while an empty one gives an empty string; enabled() looks
  // for a system entry only in the first case.
  if (!g_file_get_contents(path.c_str(), &text, &len, nullptr)) return std::nullopt;
  std::string out(text, len);
  g_free(text);
  return out;
}

// The system's entry of the same name, which the user's own overrides.
std::optional<std::string> system_entry(const std::string& file) {
  // The directories come in order of precedence, so the first one holding the file decides.
  for (const gchar* const* dir = g_get_system_config_dirs(); *dir; ++dir)
    if (auto text = read_text(std::string(*dir) + "/autostart/" + file)) return text;
  return std::nullopt;
}

struct Place {
  std::string dir, path, file, launcher;
};

bool enabled(const Place& p) {
  auto text = read_text(p.path);
  // A user file that exists settles the answer even when it is hidden or names another program.
  if (!text) text = system_entry(p.file);
  return text && entry_enabled(*text, p.launcher);
}

// Written beside its final name and renamed over it, so a session never
// reads half an entry.
std::string write_entry(const Place& p, const std::string& text) {
  if (g_mkdir_with_parents(p.dir.c_str(), 0700) != 0)
    return std::string("cannot create ") + p.dir + ": " + g_strerror(errno);
  GError* err = nullptr;
  if (g_file_set_contents(p.path.c_str(), text.c_str(), static_cast<gssize>(text.size()), &err))
    return {};
  std::string msg = err->message;
  g_error_free(err);
  return msg;
}

}  // namespace

void do_login(webview_t, std::unique_ptr<Req> req) {
  auto* r = static_cast<LoginReq*>(req.get());
  if (g_bundle_id.empty()) {
    sock_write_line("GOT " + r->qid + " " + login_json("unsupported", false, ""));
    return;
  }
  Place p;
  p.dir = std::string(g_get_user_config_dir()) + "/autostart";
  p.file = autostart_file_name(g_bundle_id);
  p.path = p.dir + "/" + p.file;
  p.launcher = launcher_path();
  std::string error;
  // Nothing is written or removed when the wanted state already holds.
  const bool was = enabled(p);
  if (r->action == 1 && !was) {
    error = write_entry(p, autostart_entry(g_app_name, p.launcher));
  } else if (r->action == 0 && was) {
    const auto sys = system_entry(p.file);
    // Removing the user's file would uncover a system entry that starts the same launcher, so that
    // case needs a hidden entry over it. Otherwise deleting the file is enough, and a file already
    // gone is no error.
    if (sys && entry_enabled(*sys, p.launcher)) {
      error = write_entry(p, hidden_entry(g_app_name, p.launcher));
    } else if (g_unlink(p.path.c_str()) != 0 && errno != ENOENT) {
      error = std::string("cannot remove ") + p.path + ": " + g_strerror(errno);
    }
  }
  // The state is read again from disk, so the reply tells what holds now, even after a failed
  // change.
  sock_write_line("GOT " + r->qid + " " +
                  login_json(enabled(p) ? "enabled" : "disabled", error.empty(), error));
}

}  // namespace kivo
