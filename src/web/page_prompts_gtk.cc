// What a page may do beyond showing itself: play without a gesture, use
// media streams, have the camera and microphone when the app's rules trust
// its origin (or the person allows it), open alert, confirm and prompt and
// its file inputs' chooser as the launcher's own dialogs, take dropped files.
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/link.h"
#include "core/open_requests.h"
#include "core/settings.h"
#include "windows/dialogs_gtk.h"

#include "web/page_prompts.h"
#include "web/page_prompts_gtk.h"

namespace kivo {

namespace {

// The window a page's dialog belongs to.
GtkWindow* page_window(WebKitWebView* view) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  return GTK_IS_WINDOW(top) && gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
}

// WebKitGTK tells no frame's origin with a script dialog, so every dialog
// speaks for the main document.
std::string view_dialog_title(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return page_dialog_title(uri ? uri : "", g_app_name);
}

// alert(), confirm() and prompt(): the launcher's own message box, modal to
// the page's window. The page waits for its answer; WebKit keeps the
// before-unload question to itself.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  ScriptDialog kind;
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT: kind = ScriptDialog::Alert; break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM: kind = ScriptDialog::Confirm; break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT: kind = ScriptDialog::Prompt; break;
    default: return FALSE;
  }
  const char* text = webkit_script_dialog_get_message(dialog);
  const char* initial =
      kind == ScriptDialog::Prompt ? webkit_script_dialog_prompt_get_default_text(dialog) : nullptr;
  DialogPlan plan =
      script_dialog_plan(kind, view_dialog_title(view), text ? text : "", initial ? initial : "");
  DialogHost host;
  host.parent = page_window(view);
  webkit_script_dialog_ref(dialog);
  // A view that goes first has closed the dialog already; closing it again
  // does nothing.
  run_dialog(plan, [dialog, kind](const DialogResult& r) {
    if (kind == ScriptDialog::Confirm) webkit_script_dialog_confirm_set_confirmed(dialog, r.confirmed);
    // Left unset, the page's prompt() gets null.
    if (kind == ScriptDialog::Prompt && r.confirmed)
      webkit_script_dialog_prompt_set_text(dialog, r.text.c_str());
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  }, host);
  return TRUE;
}

// A file input: the launcher's chooser, with the page's filter. WebKitGTK
// does not tell whether the input takes folders, so it chooses files.
gboolean on_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
  DialogPlan plan;
  plan.kind = webkit_file_chooser_request_get_select_multiple(request) ? DialogPlan::OpenFiles
                                                                       : DialogPlan::OpenFile;
  DialogHost host;
  host.parent = page_window(view);
  host.filter = webkit_file_chooser_request_get_mime_types_filter(request);
  g_object_ref(request);
  run_dialog(plan, [request](const DialogResult& r) {
    if (r.confirmed && !r.paths.empty()) {
      std::vector<const gchar*> files;
      for (const auto& p : r.paths) files.push_back(p.c_str());
      files.push_back(nullptr);
      webkit_file_chooser_request_select_files(request, files.data());
    } else {
      webkit_file_chooser_request_cancel(request);
    }
    g_object_unref(request);
  }, host);
  return TRUE;
}

// WebKitGTK's request names no origin, so both the page's and the frame's
// are read from the main document.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  const char* uri = webkit_web_view_get_uri(view);
  const std::string origin = url_origin_str(uri ? uri : "");
  const bool camera = webkit_user_media_permission_is_for_video_device(media);
  const bool microphone = webkit_user_media_permission_is_for_audio_device(media);
  if (capture_trusted(app_media_rules(), origin, origin, camera, microphone)) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  // Not trusted: WebKitGTK on its own would refuse without a word, so the
  // person is asked. WebKit asks only when there is a device to give.
  DialogHost host;
  host.parent = page_window(view);
  g_object_ref(request);
  run_dialog(capture_question(view_dialog_title(view), origin, camera, microphone),
             [request](const DialogResult& r) {
               if (r.confirmed)
                 webkit_permission_request_allow(request);
               else
                 webkit_permission_request_deny(request);
               g_object_unref(request);
             },
             host);
  return TRUE;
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
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_file_chooser), nullptr);
  watch_drops(view);
}

}  // namespace kivo
