#include "app/app_gtk.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <vector>

#include "core/open_requests.h"
#include "core/settings.h"
#include "web/autodlg_gtk.h"
#include "windows/windows.h"

namespace kivo {

namespace {

GApplication* g_app = nullptr;

OpenTarget target_for(GFile* file) {
  OpenTarget t;
  if (g_file_has_uri_scheme(file, "file")) {
    if (char* path = g_file_get_path(file)) {
      t.is_file = true;
      t.text = path;
      g_free(path);
      return t;
    }
  }
  char* uri = g_file_get_uri(file);
  t.text = uri ? uri : "";
  g_free(uri);
  return t;
}

// A later launch asked this running instance to open files or URLs: URLs
// are reported at once, files through the own-arguments filter.
void on_open(GApplication*, GFile** files, gint n, const gchar*, gpointer) {
  std::vector<OpenTarget> urls;
  std::vector<std::string> paths;
  for (gint i = 0; i < n; ++i) {
    OpenTarget t = target_for(files[i]);
    if (t.is_file)
      paths.push_back(t.text);
    else
      urls.push_back(t);
  }
  send_open_urls(urls);
  kivo_open_files(paths);
}

// The app was launched again with nothing to open: when none of its
// windows is showing and the first one only hid itself on close, bring it
// back, as a click on a running app's icon would.
void on_activate(GApplication*, gpointer) {
  GtkWindow* main = window_for_id(g_w, "main");
  if (!main || !g_hide_on_close) return;
  if (gtk_widget_get_visible(GTK_WIDGET(main))) return;
  for (const auto& [id, e] : g_windows)
    if (gtk_widget_get_visible(GTK_WIDGET(e.window))) return;
  gtk_window_present(main);
}

}  // namespace

std::string app_id_for(const std::string& bundle_id, const std::string& name) {
  if (!bundle_id.empty() && g_application_id_is_valid(bundle_id.c_str())) return bundle_id;
  std::string id = "app.kivo.";
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    id += ok ? c : '_';
  }
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) id.insert(9, "app");
  return id;
}

bool forward_to_running_instance(const std::string& app_id, int argc, char** argv) {
  if (!g_application_id_is_valid(app_id.c_str())) return false;
  g_app = g_application_new(app_id.c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(g_app, "open", G_CALLBACK(on_open), nullptr);
  g_signal_connect(g_app, "activate", G_CALLBACK(on_activate), nullptr);
  GError* err = nullptr;
  if (!g_application_register(g_app, nullptr, &err)) {
    // No session bus: run on our own, without single-instance hand-over.
    g_clear_error(&err);
    return false;
  }
  if (!g_application_get_is_remote(g_app)) return false;

  std::vector<GFile*> files;
  for (int i = 1; i < argc; ++i) files.push_back(g_file_new_for_commandline_arg(argv[i]));
  if (files.empty())
    g_application_activate(g_app);
  else
    g_application_open(g_app, files.data(), static_cast<gint>(files.size()), "");
  for (GFile* f : files) g_object_unref(f);
  if (GDBusConnection* bus = g_application_get_dbus_connection(g_app))
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return true;
}

void send_argv_open_requests(int argc, char** argv) {
  std::vector<OpenTarget> targets;
  for (int i = 1; i < argc; ++i) {
    GFile* f = g_file_new_for_commandline_arg(argv[i]);
    targets.push_back(target_for(f));
    g_object_unref(f);
  }
  send_open_urls(targets);
}

namespace {

// A modal error alert with one OK button, above every window.
void run_alert(const char* title, const char* text) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                          GTK_BUTTONS_OK, "%s", title);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", text);
  gtk_window_set_title(GTK_WINDOW(dlg), g_app_name.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
  kivo_test_autodlg_arm();
  gtk_dialog_run(GTK_DIALOG(dlg));
  gtk_widget_destroy(dlg);
}

}  // namespace

void show_arch_unsupported_alert() {
  const char* title = "This app can’t run on this computer";
  const char* text =
      "Sorry — this kivojs app’s backend was built for a different processor "
      "type than this computer has, so the app can’t start.";
  std::fprintf(stderr, "kivojs: %s. %s\n", title, text);
  run_alert(title, text);
}

void show_backend_ended_alert(const std::string& detail) {
  const std::string text = "Sorry — this kivojs app’s backend ended (" + detail +
                           ") before it connected, so the app can’t start.";
  run_alert("This app can’t start", text.c_str());
}

}  // namespace kivo
