// "PICKCOLOR": a colour from anywhere on the screen. GTK3's colour chooser
// has no eyedropper, so the order is: the desktop portal's PickColor; on
// X11 a sampler of our own (a crosshair pointer grab over the whole
// screen; a left click reads that pixel of the root window, Escape or
// another button cancels); else GTK's colour chooser dialog. X11 pixels
// are taken as sRGB: X has no colour management of its own.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "core/link.h"
#include "services/capture.h"
#include "services/services_gtk.h"
#include "web/autodlg_gtk.h"

namespace kivo {

namespace {

void answer(const std::string& qid, const std::optional<std::string>& hex) {
  sock_write_line(got_line(qid, pick_color_json(hex)));
}

// --- GTK's colour chooser --------------------------------------------------

void pick_with_dialog(const std::string& qid) {
  GtkWidget* dlg = gtk_color_chooser_dialog_new(nullptr, nullptr);
  gtk_color_chooser_set_use_alpha(GTK_COLOR_CHOOSER(dlg), FALSE);
  hold_commands();
  g_signal_connect_data(
      dlg, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        const std::string* q = static_cast<std::string*>(data);
        std::optional<std::string> hex;
        if (response == GTK_RESPONSE_OK) {
          GdkRGBA c;
          gtk_color_chooser_get_rgba(GTK_COLOR_CHOOSER(d), &c);
          hex = color_hex(c.red, c.green, c.blue);
        }
        answer(*q, hex);
        gtk_widget_destroy(GTK_WIDGET(d));
        release_commands();
      }),
      new std::string(qid), [](gpointer d, GClosure*) { delete static_cast<std::string*>(d); },
      GConnectFlags(0));
  kivo_test_autodlg_arm();
  gtk_widget_show(dlg);
}

// --- our own sampler on X11 --------------------------------------------------

struct Sampler {
  std::string qid;
  GtkWidget* grab = nullptr;  // a GtkInvisible: input only, never drawn
  GdkSeat* seat = nullptr;
};
Sampler* g_sampler = nullptr;

void sampler_end(const std::optional<std::string>& hex) {
  Sampler* s = g_sampler;
  if (!s) return;
  g_sampler = nullptr;
  gdk_seat_ungrab(s->seat);
  gtk_grab_remove(s->grab);
  gtk_widget_destroy(s->grab);
  answer(s->qid, hex);
  delete s;
}

gboolean sampler_button(GtkWidget*, GdkEventButton* e, gpointer) {
  if (e->button != GDK_BUTTON_PRIMARY) {
    sampler_end(std::nullopt);
    return TRUE;
  }
  const auto rgb = root_pixel(static_cast<int>(e->x_root), static_cast<int>(e->y_root));
  sampler_end(rgb ? std::optional(color_hex((*rgb)[0] / 255.0, (*rgb)[1] / 255.0, (*rgb)[2] / 255.0))
                  : std::nullopt);
  return TRUE;
}

gboolean sampler_key(GtkWidget*, GdkEventKey* e, gpointer) {
  if (e->keyval == GDK_KEY_Escape) sampler_end(std::nullopt);
  return TRUE;
}

// The pointer and keyboard are grabbed to an input-only widget: every
// click anywhere comes to it with its root position, and nothing of ours
// is drawn over the pixel read.
bool pick_on_x11(const std::string& qid) {
  GdkDisplay* d = gdk_display_get_default();
  GtkWidget* inv = gtk_invisible_new_for_screen(gdk_display_get_default_screen(d));
  gtk_widget_add_events(inv, GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK);
  g_signal_connect(inv, "button-press-event", G_CALLBACK(sampler_button), nullptr);
  g_signal_connect(inv, "key-press-event", G_CALLBACK(sampler_key), nullptr);
  gtk_widget_show(inv);
  GdkSeat* seat = gdk_display_get_default_seat(d);
  GdkCursor* cross = gdk_cursor_new_for_display(d, GDK_CROSSHAIR);
  const GdkGrabStatus st = gdk_seat_grab(seat, gtk_widget_get_window(inv), GDK_SEAT_CAPABILITY_ALL,
                                         FALSE, cross, nullptr, nullptr, nullptr);
  g_object_unref(cross);
  if (st != GDK_GRAB_SUCCESS) {
    gtk_widget_destroy(inv);
    return false;
  }
  gtk_grab_add(inv);
  g_sampler = new Sampler{qid, inv, seat};
  return true;
}

// --- the desktop portal ------------------------------------------------------

// Lives until both the Response has come and the call has returned: a
// portal can answer the request before its reply to the call, and a
// portal gone meanwhile turns that reply into an error.
struct PortalPick {
  std::string qid;
  GDBusConnection* bus = nullptr;
  guint signal = 0;
  bool answered = false, call_done = false;
};

void portal_pick_free(PortalPick* p) {
  g_object_unref(p->bus);
  delete p;
}

void after_portal_failed(const std::string& qid) {
  if (x11_display_present() && pick_on_x11(qid)) return;
  pick_with_dialog(qid);
}

void portal_response(GDBusConnection* bus, const char*, const char*, const char*, const char*,
                     GVariant* params, gpointer data) {
  auto* p = static_cast<PortalPick*>(data);
  if (p->answered) return;
  p->answered = true;
  g_dbus_connection_signal_unsubscribe(bus, p->signal);
  guint32 code = 2;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &code, &results);
  double r = 0, g = 0, b = 0;
  const bool has = results && g_variant_lookup(results, "color", "(ddd)", &r, &g, &b);
  if (results) g_variant_unref(results);
  const std::string qid = p->qid;
  if (p->call_done) portal_pick_free(p);
  if (code == 0 && has) return answer(qid, color_hex(r, g, b));
  if (code == 1) return answer(qid, std::nullopt);  // the person cancelled
  after_portal_failed(qid);
}

// Asks the portal (started on demand); false without a session bus. A
// bus without the portal fails the call, and the pick goes on without it.
bool pick_with_portal(const std::string& qid) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  static unsigned counter = 0;
  const std::string token = "kivo_pick" + std::to_string(++counter);
  std::string sender = g_dbus_connection_get_unique_name(bus) + 1;  // without ':'
  for (char& c : sender)
    if (c == '.') c = '_';
  const std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
  auto* p = new PortalPick{qid, bus};
  // Subscribed before the call, so a quick answer is not missed.
  p->signal = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response",
      handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, portal_response, p, nullptr);
  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_dbus_connection_call(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Screenshot", "PickColor", g_variant_new("(sa{sv})", "", &opts),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* p = static_cast<PortalPick*>(data);
        GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
        p->call_done = true;
        if (v) g_variant_unref(v);
        if (p->answered) return portal_pick_free(p);
        if (v) return;  // the answer comes as the request's Response
        p->answered = true;
        g_dbus_connection_signal_unsubscribe(p->bus, p->signal);
        const std::string qid = p->qid;
        portal_pick_free(p);
        after_portal_failed(qid);
      },
      p);
  return true;
}

}  // namespace

void do_pickcolor(webview_t, std::unique_ptr<Req> req) {
  const std::string qid = static_cast<PickColorReq*>(req.get())->qid;
  // A new pick ends the one still open: that one is cancelled.
  sampler_end(std::nullopt);
  if (pick_with_portal(qid)) return;
  after_portal_failed(qid);
}

}  // namespace kivo
