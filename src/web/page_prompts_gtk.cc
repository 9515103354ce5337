// What a page may do beyond showing itself: play without a gesture, use
// media streams, and have the camera and microphone when the app's rules
// trust its origin.
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/link.h"
#include "core/open_requests.h"

#include "web/page_prompts.h"
#include "web/page_prompts_gtk.h"

namespace kivo {

namespace {

// WebKitGTK's request names no origin, so both the page's and the frame's
// are read from the main document.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  const char* uri = webkit_web_view_get_uri(view);
  const std::string origin = url_origin_str(uri ? uri : "");
  if (capture_trusted(app_media_rules(), origin, origin,
                      webkit_user_media_permission_is_for_video_device(media),
                      webkit_user_media_permission_is_for_audio_device(media))) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  // Not trusted: WebKit's own answer, a refusal, until the launcher can ask.
  return FALSE;
}

// ---- Files dropped on a window ----
//
// WebKit's drop target fetches the drag's data at the first motion and
// ends the drop signal's emission itself, so the launcher keeps the
// uri-list as it arrives and writes "DROP" from an emission hook, which
// runs before any handler; WebKit then does with the drop what it does.

struct DragUris {
  GdkDragContext* drag = nullptr;  // compared only, never followed
  std::vector<std::string> uris;
};

void on_drag_data(GtkWidget* view, GdkDragContext* drag, gint, gint, GtkSelectionData* data,
                  guint, guint, gpointer) {
  auto* kept = static_cast<DragUris*>(g_object_get_data(G_OBJECT(view), "kivo-drag-uris"));
  if (!kept) return;
  kept->drag = drag;
  kept->uris.clear();
  if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list"))
    return;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) kept->uris.emplace_back(*u);
    g_strfreev(uris);
  }
}

// The local paths of a drag's file: URIs, in order.
std::vector<std::string> dropped_paths(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    if (g_ascii_strncasecmp(uri.c_str(), "file:", 5) != 0) continue;
    char* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (!path) continue;
    if (g_utf8_validate(path, -1, nullptr)) {
      paths.emplace_back(path);
    } else {
      std::fprintf(stderr, "launcher: a dropped file whose name is not UTF-8 was left out: %s\n",
                   uri.c_str());
    }
    g_free(path);
  }
  return paths;
}

gboolean on_drop_emission(GSignalInvocationHint*, guint n, const GValue* params, gpointer) {
  if (n < 2) return TRUE;
  auto* target = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (!WEBKIT_IS_WEB_VIEW(target)) return TRUE;
  auto* kept = static_cast<DragUris*>(g_object_get_data(target, "kivo-drag-uris"));
  auto* drag = static_cast<GdkDragContext*>(g_value_get_object(&params[1]));
  if (!kept || kept->drag != drag) return TRUE;
  std::vector<std::string> paths = dropped_paths(kept->uris);
  kept->drag = nullptr;
  kept->uris.clear();
  if (!paths.empty()) sock_write_line("DROP " + openfiles_json(paths));
  return TRUE;  // stay installed
}

void watch_drops(WebKitWebView* view) {
  static const bool hooked = [] {
    g_signal_add_emission_hook(g_signal_lookup("drag-drop", GTK_TYPE_WIDGET), 0,
                               on_drop_emission, nullptr, nullptr);
    return true;
  }();
  (void)hooked;
  g_object_set_data_full(G_OBJECT(view), "kivo-drag-uris", new DragUris,
                         [](gpointer p) { delete static_cast<DragUris*>(p); });
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
}

}  // namespace

void install_page_prompts(WebKitWebView* view) {
  WebKitSettings* s = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_media_stream(s, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(s, FALSE);
  // Tests give pages a fake camera and microphone.
  const char* mock = std::getenv("KIVOJS_TEST_MOCK_CAPTURE");
  if (mock && *mock) webkit_settings_set_enable_mock_capture_devices(s, TRUE);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  watch_drops(view);
}

}  // namespace kivo
