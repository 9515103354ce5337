// Permissions as this desktop has them: X11 grants its clients the screen
// and input, the notification server is asked whether it answers, and
// cameras are as open as their device files.
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <glob.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "core/link.h"
#include "core/settings.h"
#include "services/perm.h"

namespace kivo {

namespace {

void perm_reply(const std::string& qid, std::string_view status) {
  sock_write_line("GOT " + qid + " " + perm_json(status));
}

// Usable unless every capture device there is refuses this user: a
// machine without a camera has nothing to refuse.
const char* camera_status() {
  glob_t g{};
  bool any = false, usable = false;
  if (::glob("/dev/video*", 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      any = true;
      if (::access(g.gl_pathv[i], R_OK | W_OK) == 0) usable = true;
    }
  }
  globfree(&g);
  return !any || usable ? "granted" : "denied";
}

struct PermProbe {
  std::string qid;
  bool request;
};

void on_capabilities(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<PermProbe> p(static_cast<PermProbe*>(data));
  GError* err = nullptr;
  GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (v) g_variant_unref(v);
  if (err) g_error_free(err);
  // A server that answers shows what it is sent; there is no question to
  // put to the user, so a check cannot find anything undecided but absence.
  perm_reply(p->qid, v ? "granted" : p->request ? "denied" : "undetermined");
}

// The capabilities call may start the server, which takes a moment.
constexpr int kProbeTimeoutMs = 5000;

void probe_notification_server(std::unique_ptr<PermProbe> p) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    perm_reply(p->qid, p->request ? "denied" : "undetermined");
    return;
  }
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "GetCapabilities", nullptr,
                         G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs, nullptr,
                         on_capabilities, p.release());
  g_object_unref(bus);
}

}  // namespace

void do_perm(webview_t, std::unique_ptr<Req> req) {
  auto* r = static_cast<PermReq*>(req.get());
  switch (perm_kind(r->name)) {
    case PermKind::Display: {
      GdkDisplay* d = gdk_display_get_default();
      perm_reply(r->qid, d && GDK_IS_X11_DISPLAY(d) ? "granted" : "unsupported");
      return;
    }
    case PermKind::Notifications:
      if (!g_bundle_mode) {
        perm_reply(r->qid, "unsupported");
        return;
      }
      probe_notification_server(std::make_unique<PermProbe>(PermProbe{r->qid, r->request}));
      return;
    case PermKind::Camera: perm_reply(r->qid, camera_status()); return;
    case PermKind::Microphone: perm_reply(r->qid, "granted"); return;
    case PermKind::Unsupported: perm_reply(r->qid, "unsupported"); return;
  }
}

}  // namespace kivo
