// Downloads on WebKitGTK: where each file goes, as the downloads setting
// says, and the "DOWNLOAD" events that tell the backend how it went.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "core/link.h"
#include "core/settings.h"
#include "web/download.h"
#include "web/web_gtk.h"
#include "windows/dialogs_gtk.h"

namespace kivo {

namespace {

struct KivoDownloadInfo {
  int64_t id = 0;
  std::string url, filename, path;
  ProgressThrottle throttle;
};

// Running downloads, from their destination until they end.
std::map<WebKitDownload*, KivoDownloadInfo> g_downloads;
int64_t g_download_seq = 0;

void download_event(DownloadEvent e) { sock_write_line("DOWNLOAD " + download_event_json(e)); }

const MimeGlobs& mime_globs() {
  static const MimeGlobs globs = [] {
    MimeGlobs g;
    // The user's own definitions first: of equal weight, the first wins.
    auto add = [&g](const char* data_dir) {
      char* path = g_build_filename(data_dir, "mime", "globs2", nullptr);
      gchar* text = nullptr;
      gsize len = 0;
      if (g_file_get_contents(path, &text, &len, nullptr)) g.add_file_text({text, len});
      g_free(text);
      g_free(path);
    };
    add(g_get_user_data_dir());
    for (const gchar* const* d = g_get_system_data_dirs(); *d; ++d) add(*d);
    return g;
  }();
  return globs;
}

// The file name extension of a MIME type, through its unaliased name.
std::string extension_for_mime(const char* mime) {
  if (!mime || !*mime) return "";
  gchar* type = g_content_type_from_mime_type(mime);
  std::string ext = mime_globs().extension_for(type ? type : mime);
  if (ext.empty() && type) ext = mime_globs().extension_for(mime);
  g_free(type);
  return ext;
}

bool path_taken(const std::string& path) {
  if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return true;
  for (const auto& [d, info] : g_downloads)
    if (info.path == path) return true;
  return false;
}

std::string response_url(WebKitDownload* download) {
  WebKitURIResponse* r = webkit_download_get_response(download);
  const char* u = r ? webkit_uri_response_get_uri(r) : nullptr;
  if (!u) {
    WebKitURIRequest* q = webkit_download_get_request(download);
    u = q ? webkit_uri_request_get_uri(q) : nullptr;
  }
  return u ? u : "";
}

// The download goes to `path` from here on: it is known, reported as
// started, and its destination given.
void start_download(WebKitDownload* download, const std::string& url, const std::string& path) {
  KivoDownloadInfo& info = g_downloads[download];
  g_object_ref(download);
  info.id = ++g_download_seq;
  info.url = url;
  info.path = path;
  char* base_name = g_path_get_basename(path.c_str());
  info.filename = base_name;
  g_free(base_name);
  DownloadEvent e;
  e.id = info.id;
  e.url = info.url;
  e.filename = info.filename;
  e.path = &info.path;
  e.state = "started";
  download_event(e);
  char* dest = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  webkit_download_set_destination(download, dest);
  g_free(dest);
}

// A download that gets no destination: reported under a number of its own
// (with no path), and cancelled; its failure then names no download known
// here and is not reported.
void refuse_download(WebKitDownload* download, const std::string& url, const std::string& name,
                     const char* state) {
  DownloadEvent e;
  e.id = ++g_download_seq;
  e.url = url;
  e.filename = name;
  e.state = state;
  download_event(e);
  webkit_download_cancel(download);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const std::string url = response_url(download);
  const std::string mode = downloads_mode_or_default(g_downloads_mode);
  std::string name = download_safe_name(suggested ? suggested : "");
  if (mode == "deny") {
    refuse_download(download, url, name, "denied");
    return TRUE;
  }
  if (mode == "ask") {
    // The engine waits for the destination; a person chooses it in a save
    // chooser (which confirms replacing a file that is there).
    g_object_ref(download);
    run_save_chooser(name, kivo_downloads_dir(), [download, url, name](std::optional<std::string> path) {
      if (!path || path->empty()) {
        refuse_download(download, url, name, "cancelled");
      } else {
        webkit_download_set_allow_overwrite(download, TRUE);
        start_download(download, url, *path);
      }
      g_object_unref(download);
    });
    return TRUE;
  }
  std::string base, ext;
  split_extension(name, base, ext);
  if (ext.empty()) {
    WebKitURIResponse* r = webkit_download_get_response(download);
    const std::string type_ext = extension_for_mime(r ? webkit_uri_response_get_mime_type(r) : nullptr);
    if (!type_ext.empty()) name += "." + type_ext;
  }
  const std::string dir = kivo_downloads_dir();
  std::string path = download_free_path(dir, name, path_taken);
  // Never over a file that is there: when every numbered name is taken the
  // download fails rather than replace one.
  webkit_download_set_allow_overwrite(download, FALSE);

  start_download(download, url, path);
  return TRUE;
}

void on_received_data(WebKitDownload* download, guint64, gpointer) {
  auto it = g_downloads.find(download);
  if (it == g_downloads.end()) return;
  if (!it->second.throttle.allow(static_cast<double>(g_get_monotonic_time()) / 1000.0)) return;
  WebKitURIResponse* r = webkit_download_get_response(download);
  DownloadEvent e;
  e.id = it->second.id;
  e.url = it->second.url;
  e.filename = it->second.filename;
  e.path = &it->second.path;
  e.state = "progress";
  e.bytes = static_cast<int64_t>(webkit_download_get_received_data_length(download));
  e.total = download_total(r ? static_cast<int64_t>(webkit_uri_response_get_content_length(r)) : 0);
  download_event(e);
}

// Reported once: "failed" comes before the engine's "finished".
void end_download(WebKitDownload* download, const char* state, const std::string* error) {
  auto it = g_downloads.find(download);
  if (it == g_downloads.end()) return;
  KivoDownloadInfo info = std::move(it->second);
  g_downloads.erase(it);
  DownloadEvent e;
  e.id = info.id;
  e.url = info.url;
  e.filename = info.filename;
  e.path = &info.path;
  e.state = state;
  e.error = error;
  download_event(e);
  g_object_unref(download);
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
  const std::string message = error && error->message ? error->message : "";
  end_download(download, "failed", &message);
}

void on_finished(WebKitDownload* download, gpointer) { end_download(download, "done", nullptr); }

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "received-data", G_CALLBACK(on_received_data), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

std::string kivo_downloads_dir() {
  std::string dir;
  const char* env = g_getenv("XDG_DOWNLOAD_DIR");
  if (env && g_path_is_absolute(env)) {
    dir = env;
  } else if (const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    dir = xdg;
  } else {
    dir = std::string(g_get_home_dir()) + "/Downloads";
  }
  // A fresh account may not have one yet.
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0)
    std::fprintf(stderr, "launcher: cannot create the downloads folder %s\n", dir.c_str());
  return dir;
}

void watch_downloads(WebKitWebContext* context) {
  if (!context || g_object_get_data(G_OBJECT(context), "kivo-downloads")) return;
  g_object_set_data(G_OBJECT(context), "kivo-downloads", GINT_TO_POINTER(1));
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace kivo
