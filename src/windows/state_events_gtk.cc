// Window-state, theme, sleep/wake, locale and display-change observers.
#include <gtk/gtk.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "core/link.h"
#include "windows/state_events.h"
#include "windows/windows.h"

namespace kivo {

namespace {

// ---- Window state ----

void emit_winstate(GtkWindow* window) {
  const std::string id = winid_for_nswindow(window);
  // A window without an id cannot be named in a line, so nothing is sent or remembered for it.
  if (id.empty()) return;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  // A window that is not realized has no GdkWindow yet; its three state flags then read as false.
  const GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  WinStateFacts f;
  f.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
  f.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
  f.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
  f.focused = gtk_window_is_active(window);
  if (auto line = winstate_line(id, f)) sock_write_line(*line);
}

// Handles a change of any window-state flag. The full-screen memory is touched only when that bit
// is in changed_mask, while the state line is attempted on each event and left to winstate_line to
// drop when nothing reported has changed.
gboolean on_window_state(GtkWidget* w, GdkEvent* ev, gpointer) {
  const auto* e = reinterpret_cast<const GdkEventWindowState*>(ev);
  // The user can leave full screen through the window manager too.
  if (e->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
    remember_fullscreen(GTK_WINDOW(w), e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN);
  emit_winstate(GTK_WINDOW(w));
  // Leaving full screen puts the window's controls back where they were.
  apply_traffic_pos(GTK_WINDOW(w), winid_for_window(GTK_WINDOW(w)));
  // FALSE lets GTK pass the event on to its other handlers.
  return FALSE;
}

// Focus is read from the is-active property, so its changes need this handler besides the
// window-state event. Where both fire for one change, the second finds the same JSON and sends
// nothing.
void on_active_changed(GObject* w, GParamSpec*, gpointer) { emit_winstate(GTK_WINDOW(w)); }

// ---- Theme ----

std::optional<unsigned> g_portal_scheme;

// Unlike window state, the theme is not compared with the last one sent, so a notification may
// repeat the same line.
void send_theme() { sock_write_line(theme_dark_now() ? "SYS theme dark" : "SYS theme light"); }

std::optional<unsigned> scheme_from(GVariant* v) {
  // ReadOne gives the value itself; Read wraps it in one more variant.
  while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) v = g_variant_get_variant(v);
  // Any other type, or a null value, gives no scheme, which theme_is_dark takes as no preference.
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
  return std::nullopt;
}

void on_portal_setting(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* params, gpointer) {
  const gchar *ns = nullptr, *key = nullptr;
  GVariant* value = nullptr;
  // The ampersands borrow both strings from params, so they are not freed; the v gives a reference
  // of its own, released at the end.
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  // SettingChanged is sent for the portal's other settings too, so both namespace and key must
  // match before the stored scheme is replaced.
  if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0) {
    g_portal_scheme = scheme_from(value);
    send_theme();
  }
  if (value) g_variant_unref(value);
}

void watch_portal_theme() {
  // Only an existing session bus: asking for one would start a new one.
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  // This blocks start-up for at most 500 ms, and the flag keeps the call from launching a portal
  // that is not running. On failure r is null and the scheme stays empty.
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", "ReadOne",
      g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
  if (r) {
    // The reply is a tuple, so the value is its first child, still wrapped in a variant that
    // scheme_from takes off.
    GVariant* v = g_variant_get_child_value(r, 0);
    g_portal_scheme = scheme_from(v);
    g_variant_unref(v);
    g_variant_unref(r);
  }
  // The subscription is made even when the read failed, so a portal that appears later can still
  // report its scheme.
  g_dbus_connection_signal_subscribe(bus, "org.freedesktop.portal.Desktop",
                                     "org.freedesktop.portal.Settings", "SettingChanged",
                                     "/org/freedesktop/portal/desktop", nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_portal_setting, nullptr, nullptr);
}

// ---- Locale ----

void send_locale() { sock_write_line("SYSLOCALE " + locale_json(current_locale())); }

void on_locale_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant*, gpointer) {
  // The locale is gathered when the idle call runs, not when the signal arrives. Each signal
  // queues its own call, so two signals send two lines.
  g_idle_add([](gpointer) -> gboolean { send_locale(); return G_SOURCE_REMOVE; }, nullptr);
}

// ---- Sleep and wake ----

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar*, GVariant* params, gpointer) {
  // logind sends true just before the machine sleeps and false after it has resumed, so one signal
  // serves both lines.
  gboolean going = FALSE;
  g_variant_get(params, "(b)", &going);
  sock_write_line(going ? "SYS sleep" : "SYS wake");
}

void watch_system_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!bus) return;
  g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                     "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, nullptr, nullptr);
  // The system locale and time zone, as set through localed and timedated.
  for (const char* path : {"/org/freedesktop/locale1", "/org/freedesktop/timedate1"})
    g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.DBus.Properties",
                                       "PropertiesChanged", path, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_locale_changed, nullptr,
                                       nullptr);
}

// ---- Displays ----

void rescue_all() {
  if (!g_rescue_on) return;
  GtkWindow* main = window_for_id(g_w, "main");
  if (main && gtk_widget_get_visible(GTK_WIDGET(main))) rescue_offscreen(main);
  for (auto& [id, e] : g_windows)
    if (gtk_widget_get_visible(GTK_WIDGET(e.window))) rescue_offscreen(e.window);
}

void on_monitors_changed(GdkScreen*, gpointer) {
  // The check waits half a second after the change instead of using the layout at the moment of
  // the signal. Each change starts its own one-shot timer.
  g_timeout_add(500, [](gpointer) -> gboolean { rescue_all(); return G_SOURCE_REMOVE; }, nullptr);
}

}  // namespace

bool theme_dark_now() {
  GtkSettings* s = gtk_settings_get_default();
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  // Without a settings object both variables keep their initial values, which count as not dark.
  // The theme name is a copy, hence the g_free below.
  if (s) g_object_get(s, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  const bool dark = theme_is_dark(g_portal_scheme, prefer_dark, theme ? theme : "");
  g_free(theme);
  return dark;
}

void watch_window_state(GtkWindow* window) {
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), nullptr);
}

void install_winstate_observers() {
  if (GtkWindow* main = window_for_id(g_w, "main")) watch_window_state(main);
}

// Connects the observers, then sends the theme once. The portal has to be asked before that last
// step, or the first line would rest on the GTK settings alone even where the portal has a
// preference.
void install_system_observers() {
  if (GtkSettings* s = gtk_settings_get_default()) {
    g_signal_connect(s, "notify::gtk-application-prefer-dark-theme",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) { send_theme(); }), nullptr);
    g_signal_connect(s, "notify::gtk-theme-name",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) { send_theme(); }), nullptr);
  }
  watch_portal_theme();
  watch_system_bus();
  if (GdkScreen* screen = gdk_screen_get_default())
    g_signal_connect(screen, "monitors-changed", G_CALLBACK(on_monitors_changed), nullptr);
  send_theme();
}

// Builds the locale from the process's environment and GLib. The system list is left unset, so
// locale_json repeats the preferred languages there.
LocaleFacts current_locale() {
  LocaleFacts f;
  std::vector<std::string> names;
  for (const gchar* const* n = g_get_language_names(); n && *n; ++n) names.emplace_back(*n);
  f.languages = languages_from_posix(names);
  const char* lc = nullptr;
  // Stops at the first variable that is set and not empty: with LC_ALL empty, LC_MESSAGES unset
  // and LANG at pt_BR.UTF-8 the region is BR. After a loop without a match lc may be null or
  // empty, so it is tested again.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if ((lc = g_getenv(var)) && *lc) break;
  if (lc && *lc) f.region = region_from_posix(lc);
  GTimeZone* tz = g_time_zone_new_local();
  const char* id = g_time_zone_get_identifier(tz);
  // A missing identifier, or one starting with a colon, is reported as UTC. The string belongs to
  // tz and must be copied before the unref.
  f.time_zone = id && *id != ':' ? id : "UTC";
  g_time_zone_unref(tz);
  return f;
}

}  // namespace kivo
