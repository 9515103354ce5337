// Files and URLs handed to the desktop: its default handlers, the file
// manager's D-Bus interface and the trash. Nothing goes through a shell.
#include <gio/gio.h>
#include <glib.h>
#include <gtk/gtk.h>

#include "core/link.h"
#include "services/shell.h"

namespace kivo {

namespace {

// A launch or a file manager call waits for another process; the commands
// behind it wait too, so that answers keep their order.
struct ShellJob {
  std::string qid;
  std::string path;      // reveal: the file, for the folder fallback
  const char* on_error;  // the answer when the launch fails
};

// Each hold_commands() in do_shell is paired with one call here, whether the launch, the file
// manager or the fallback ends the job. A path that skipped it would leave the later commands
// held. An empty error means success.
void finish(std::unique_ptr<ShellJob> job, std::string_view error) {
  sock_write_line("GOT " + job->qid + " " + shell_json(error));
  release_commands();
}

void on_launched(GObject*, GAsyncResult* res, gpointer data) {
  // Takes back the job that launch() released into the callback's user data, so it is freed on
  // return.
  std::unique_ptr<ShellJob> job(static_cast<ShellJob*>(data));
  GError* err = nullptr;
  const bool ok = g_app_info_launch_default_for_uri_finish(res, &err);
  if (err) g_error_free(err);
  // Read before the job is moved away. It points to a string literal, so it outlives the job that
  // finish() destroys.
  const char* error = ok ? "" : job->on_error;
  finish(std::move(job), error);
}

void launch(const std::string& uri, std::unique_ptr<ShellJob> job) {
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, on_launched,
                                          job.release());
}

std::string uri_of_path(const std::string& path) {
  GFile* f = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(f);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(f);
  return out;
}

constexpr int kRevealTimeoutMs = 1000;

// No file manager that selects items: the folder it is in, at least.
void open_folder_of(std::unique_ptr<ShellJob> job) {
  // For "/home/a/b.txt" this is "/home/a", so the launch opens the folder and selects nothing.
  char* parent = g_path_get_dirname(job->path.c_str());
  const std::string uri = uri_of_path(parent);
  g_free(parent);
  job->on_error = "reveal failed";
  launch(uri, std::move(job));
}

void on_shown(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<ShellJob> job(static_cast<ShellJob*>(data));
  GError* err = nullptr;
  GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  // A missing file manager, a refused call and a timeout all land here. The same job goes on to
  // the folder launch, still unanswered and with commands still held.
  if (!v) {
    g_error_free(err);
    open_folder_of(std::move(job));
    return;
  }
  g_variant_unref(v);
  finish(std::move(job), "");
}

void reveal(std::unique_ptr<ShellJob> job) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return open_folder_of(std::move(job));
  const std::string uri = uri_of_path(job->path);
  // The "^as" in the format reads a null-terminated array of C strings. The last "s" is the
  // startup id, left empty.
  const char* uris[] = {uri.c_str(), nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         kRevealTimeoutMs, nullptr, on_shown, job.release());
  // Drops only our own reference; the pending call keeps the connection alive until on_shown has
  // run.
  g_object_unref(bus);
}

}  // namespace

void do_shell(webview_t, std::unique_ptr<Req> req) {
  auto* r = static_cast<ShellReq*>(req.get());
  const char* home = g_get_home_dir();
  const ShellTarget t = shell_target(r->target, r->op, home ? home : "");
  auto reply = [r](std::string_view error) {
    sock_write_line("GOT " + r->qid + " " + shell_json(error));
  };
  // The test follows symbolic links, so a dangling link counts as missing for "open" and "reveal".
  // "trash" does not consult it and reports the error of g_file_trash instead.
  const bool exists = !t.is_url && !t.path.empty() &&
                      g_file_test(t.path.c_str(), G_FILE_TEST_EXISTS);
  if (r->op == "open") {
    if (!t.is_url && !exists) return reply("no such file");
    // Held only once an asynchronous launch is certain: the early replies above return without a
    // hold, since nothing would release it.
    hold_commands();
    auto job = std::make_unique<ShellJob>(ShellJob{r->qid, t.path, nullptr});
    job->on_error = t.is_url ? "no application registered for URL" : "open failed";
    launch(t.is_url ? t.url : uri_of_path(t.path), std::move(job));
  } else if (r->op == "reveal") {
    if (!exists) return reply("no such file");
    hold_commands();
    reveal(std::make_unique<ShellJob>(ShellJob{r->qid, t.path, "reveal failed"}));
  } else if (r->op == "trash") {
    GFile* f = g_file_new_for_path(t.path.c_str());
    GError* err = nullptr;
    const bool ok = g_file_trash(f, nullptr, &err);
    g_object_unref(f);
    // Copies the message into a string, because the GError that owns it is freed before the reply
    // is sent.
    std::string error = ok ? "" : err && err->message && *err->message ? err->message : "trash failed";
    if (err) g_error_free(err);
    reply(error);
  } else {
    reply("unknown shell op");
  }
}

}  // namespace kivo
