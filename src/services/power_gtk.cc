// Staying awake: an idle inhibitor of logind on the system bus, kept as
// the descriptor logind hands out (closing it lets go), and for the
// display also the session's screen saver inhibitor.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdio>

#include "core/link.h"
#include "core/settings.h"
#include "services/power.h"

namespace kivo {

namespace {

// Neither call waits for a person; a service that has not answered by
// then is taken to be missing.
constexpr int kPowerCallTimeoutMs = 2000;

// -1 while none is held. power_active() looks at this descriptor alone; the screen saver cookie
// does not count towards it.
int g_power_fd = -1;            // logind's inhibitor
uint32_t g_screensaver_cookie = 0;
GDBusConnection* g_screensaver_bus = nullptr;  // the bus the cookie belongs to

bool power_active() { return g_power_fd >= 0; }

// Lets go of what is held and resets it, so calling it again does nothing. UnInhibit is sent
// without a callback: its outcome is neither waited for nor checked.
void release() {
  if (g_power_fd >= 0) ::close(g_power_fd);
  g_power_fd = -1;
  if (g_screensaver_cookie && g_screensaver_bus) {
    g_dbus_connection_call(g_screensaver_bus, "org.freedesktop.ScreenSaver",
                           "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                           "UnInhibit", g_variant_new("(u)", g_screensaver_cookie), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kPowerCallTimeoutMs, nullptr, nullptr, nullptr);
  }
  g_screensaver_cookie = 0;
  g_clear_object(&g_screensaver_bus);
}

// One request's state, carried along the chain of callbacks. A step gives up ownership with
// release() to pass it as callback data, and the callback wraps it in a unique_ptr again, so early
// returns free it too.
struct Taking {
  std::string qid, reason;
  bool display = false;
};

void answer(std::unique_ptr<Taking> t, bool ok) {
  // Releasing comes before the reply is built, so a failure reports active as false. If the
  // display's half fails, logind's inhibitor, already held by then, is let go as well: the request
  // gets both or neither.
  if (!ok) release();
  sock_write_line("GOT " + t->qid + " " + power_json(ok, power_active()));
  // Undoes the hold_commands() of do_power(). Failures end here as successes do, so the commands
  // do not stay held.
  release_commands();
}

void on_screensaver(GObject* src, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Taking> t(static_cast<Taking*>(data));
  GError* error = nullptr;
  GVariant* ret = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &error);
  if (!ret) {
    std::fprintf(stderr, "launcher: cannot keep the display awake: %s\n", error->message);
    g_error_free(error);
    return answer(std::move(t), false);
  }
  g_variant_get(ret, "(u)", &g_screensaver_cookie);
  g_variant_unref(ret);
  // The callback only borrows src, so a reference is taken: release() must give the cookie back on
  // the connection that obtained it.
  g_screensaver_bus = G_DBUS_CONNECTION(g_object_ref(src));
  answer(std::move(t), true);
}

void take_display(std::unique_ptr<Taking> t) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "launcher: cannot keep the display awake: %s\n", error->message);
    g_error_free(error);
    return answer(std::move(t), false);
  }
  const std::string reason = power_reason(t->reason);
  // Without auto-start the call fails when nobody owns the screen saver's name, and
  // on_screensaver() then answers with a failure.
  g_dbus_connection_call(bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                         "org.freedesktop.ScreenSaver", "Inhibit",
                         g_variant_new("(ss)", g_app_name.c_str(), reason.c_str()),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         kPowerCallTimeoutMs, nullptr, on_screensaver, t.release());
  // The pending call keeps its own reference to the connection, so ours can go now.
  g_object_unref(bus);
}

void on_inhibit(GObject* src, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Taking> t(static_cast<Taking*>(data));
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* ret = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(src), &fds,
                                                                  res, &error);
  if (!ret) {
    std::fprintf(stderr, "launcher: cannot keep the system awake: %s\n", error->message);
    g_error_free(error);
    return answer(std::move(t), false);
  }
  // The reply holds an index into the descriptor list that came with it, not a descriptor.
  gint32 index = -1;
  g_variant_get(ret, "(h)", &index);
  g_variant_unref(ret);
  // g_unix_fd_list_get() returns a duplicate, so ours outlives the list dropped next. It gives -1
  // on failure, which the check below turns into a failed answer.
  if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds))
    g_power_fd = g_unix_fd_list_get(fds, index, nullptr);
  g_clear_object(&fds);
  if (g_power_fd < 0) return answer(std::move(t), false);
  if (t->display) return take_display(std::move(t));
  answer(std::move(t), true);
}

void on_system_bus(GObject*, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Taking> t(static_cast<Taking*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(res, &error);
  if (!bus) {
    std::fprintf(stderr, "launcher: cannot keep the system awake: %s\n", error->message);
    g_error_free(error);
    return answer(std::move(t), false);
  }
  const std::string reason = power_reason(t->reason);
  g_dbus_connection_call_with_unix_fd_list(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", "idle", g_app_name.c_str(), reason.c_str(), "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kPowerCallTimeoutMs, nullptr, nullptr,
      on_inhibit, t.release());
  g_object_unref(bus);
}

}  // namespace

// The commands wait behind an assertion being taken, so that the next
// "POWER" finds it held (and lets it go) rather than racing it.
void do_power(webview_t, std::unique_ptr<Req> req) {
  auto* r = static_cast<PowerReq*>(req.get());
  // Done for "on" as well as "off": a repeated "on" replaces the inhibitor held, where overwriting
  // g_power_fd would leak the old descriptor and keep its lock.
  release();
  if (!r->on) {
    sock_write_line("GOT " + r->qid + " " + power_json(true, false));
    return;
  }
  hold_commands();
  auto t = std::make_unique<Taking>();
  t->qid = r->qid;
  t->reason = r->reason;
  t->display = r->display;
  g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, on_system_bus, t.release());
}

}  // namespace kivo
