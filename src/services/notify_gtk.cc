// Notifications through the freedesktop notification server on the session
// bus (GDBus, not libnotify: that has no reply field, and its calls block
// for the default timeout). Without a server they go to the desktop
// portal, without events.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/link.h"
#include "core/settings.h"
#include "services/login.h"
#include "services/notify.h"

namespace kivo {

namespace {

// 0 not asked yet, 1 asking, 2 the server answered, 4 the portal route.
// (3, refused, cannot arise: a server has no question to refuse.)
int g_notif_auth = 0;
// Requests that arrive before the capabilities answer wait here, and on_capabilities hands them on
// in order.
std::vector<std::unique_ptr<NotifReq>> g_notif_queue;
std::set<std::string> g_notif_caps;
// Set by the first request and then kept; both the server and the portal route call through it. It
// stays null when there is no session bus.
GDBusConnection* g_notif_bus = nullptr;

// Holds what is needed to turn a server signal, which carries only a number and a key, back into
// the backend's own identifiers.
struct Posted {
  std::string ident;
  std::vector<NotifAction> actions;
  std::string inline_action;  // the action behind the server's reply field
};
// What this launcher posted, by the server's id: the server tells every
// client of every notification's actions.
std::map<uint32_t, Posted> g_notif_posted;
// The server's id of each identifier's last notification, which a new one
// with that identifier replaces.
std::map<std::string, uint32_t> g_notif_server_ids;

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// The capabilities call may have to start the server.
constexpr int kCapsTimeoutMs = 5000;

bool debug_on() { return std::getenv("KIVOJS_NOTIF_DEBUG") != nullptr; }

std::string app_id() {
  // The bundle's identifier wins over the environment variable. With neither, the result is empty
  // and the notification goes out without a "desktop-entry" hint.
  if (!g_bundle_id.empty()) return g_bundle_id;
  const char* id = std::getenv("KIVOJS_APP_ID");
  return id ? id : "";
}

// Names a notification that came without an id. As the value is random, such a banner does not
// replace an earlier one.
std::string new_ident() {
  char* u = g_uuid_string_random();
  std::string s = u;
  g_free(u);
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Holds copies, because the dialog can outlive the Posted it came from: NotificationClosed may
// erase that while the user is still typing.
struct ReplyAsk {
  std::string ident, action;
};

void on_reply_dialog(GtkDialog* dialog, gint response, gpointer data) {
  // Takes back the object that ask_reply allocated, so it is freed on every response, cancelling
  // included.
  std::unique_ptr<ReplyAsk> ask(static_cast<ReplyAsk*>(data));
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkWidget* entry = GTK_WIDGET(g_object_get_data(G_OBJECT(dialog), "kivo-entry"));
    // The text belongs to the entry widget, so it has to be read before the dialog is destroyed
    // below.
    sock_write_line(notifyaction_line(ask->ident, ask->action, gtk_entry_get_text(GTK_ENTRY(entry))));
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A reply the server cannot take in its banner is typed here.
void ask_reply(const Posted& p, const NotifAction& a) {
  GtkWidget* dialog = gtk_dialog_new_with_buttons(
      a.title.c_str(), nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, "_Cancel", GTK_RESPONSE_REJECT,
      a.button_title.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_role(GTK_WINDOW(dialog), "kivo-notification-reply");
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry), a.placeholder.c_str());
  // Enter in the field sends the reply only with both calls: this one makes the entry trigger the
  // default, and the next makes "accept" that default.
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), entry, TRUE, TRUE,
                     6);
  // The handler finds the entry through this borrowed pointer; the dialog owns the widget.
  g_object_set_data(G_OBJECT(dialog), "kivo-entry", entry);
  // Ownership passes to on_reply_dialog through the signal's data pointer.
  auto* ask = new ReplyAsk{p.ident, a.id};
  g_signal_connect(dialog, "response", G_CALLBACK(on_reply_dialog), ask);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void on_server_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* signal, GVariant* params, gpointer) {
  const std::string name = signal;
  // The type is checked first because g_variant_get needs parameters that match its format string.
  if (name == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id;
    const gchar* key;
    // "&s" borrows the string from params, so key must be neither freed nor kept after this
    // handler.
    g_variant_get(params, "(u&s)", &id, &key);
    const auto it = g_notif_posted.find(id);
    if (it == g_notif_posted.end()) return;  // another client's
    const Posted& p = it->second;
    std::string action;
    if (std::string_view(key) == "default") {
      sock_write_line("NOTIFYCLICK " + p.ident);
    } else if (action_id_of_key(key, action)) {
      // The id is looked up among the actions posted with this notification, and one that is not
      // found sends nothing.
      for (const NotifAction& a : p.actions) {
        if (a.id != action) continue;
        if (a.reply)
          ask_reply(p, a);
        else
          sock_write_line(notifyaction_line(p.ident, a.id, ""));
        return;
      }
    }
  } else if (name == "NotificationReplied" &&
             g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id;
    const gchar* text;
    g_variant_get(params, "(u&s)", &id, &text);
    const auto it = g_notif_posted.find(id);
    // An empty inline_action means no reply field was offered with this notification, so there is
    // no action to report the text under.
    if (it == g_notif_posted.end() || it->second.inline_action.empty()) return;
    sock_write_line(notifyaction_line(it->second.ident, it->second.inline_action, text));
  } else if (name == "NotificationClosed" &&
             g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 id, reason;
    g_variant_get(params, "(uu)", &id, &reason);
    const auto it = g_notif_posted.find(id);
    if (it == g_notif_posted.end()) return;
    const auto last = g_notif_server_ids.find(it->second.ident);
    // The identifier may already point to a newer notification. If "a" was posted as 5 and then as
    // 9, closing 5 must leave "a" at 9, or the next "a" could not replace it.
    if (last != g_notif_server_ids.end() && last->second == id) g_notif_server_ids.erase(last);
    // This comes last because the lines above still read the identifier through the iterator.
    g_notif_posted.erase(it);
  }
}

// Travels with the pending call as its user data, since the record cannot go into g_notif_posted
// before the server has given it a number.
struct InFlight {
  Posted posted;
};

// One Notify call at a time: a banner that replaces another needs the
// server's id of the one before, which only its answer gives; and the
// server sees them in the order they came.
std::deque<std::unique_ptr<NotifReq>> g_notif_outbox;
// Set in send_next and cleared in on_notify_done, so each call started must end in that callback
// or the outbox stops moving.
bool g_notif_calling = false;
void send_next();

void on_notified(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<InFlight> f(static_cast<InFlight*>(data));
  GError* err = nullptr;
  GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (debug_on()) std::fprintf(stderr, "DBG deliver err=%s\n", err ? err->message : "none");
  // A failed call records nothing: its Posted is freed with f, and the ids of earlier
  // notifications stay as they were.
  if (!v) {
    g_error_free(err);
    return;
  }
  guint32 id = 0;
  g_variant_get(v, "(u)", &id);
  g_variant_unref(v);
  // This must come before the move in the next line, which takes the identifier out of f. If the
  // server reuses the replaced number, that move also overwrites the old actions with the new
  // ones.
  g_notif_server_ids[f->posted.ident] = id;
  g_notif_posted[id] = std::move(f->posted);
}

void on_notify_done(GObject* source, GAsyncResult* res, gpointer data) {
  // The new id is recorded before the next call starts, since a queued notification with the same
  // identifier needs it as its "replaces" value. A failure moves the queue on as well.
  on_notified(source, res, data);
  g_notif_calling = false;
  send_next();
}

// Starts the Notify call and returns without waiting. The request is needed only during this
// function, as the Posted and the message hold their own copies.
void deliver_notification(const NotifReq& r) {
  auto f = std::make_unique<InFlight>();
  Posted& p = f->posted;
  p.ident = r.id.empty() ? new_ident() : r.id;
  if (!r.actions.empty()) p.actions = parse_notif_actions(r.actions);
  const bool markup = g_notif_caps.count("body-markup") > 0;
  const bool inline_reply = g_notif_caps.count("inline-reply") > 0;

  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The list is flat, a key followed by its label, so every action must add exactly two strings or
  // the later pairs shift.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  for (const NotifAction& a : p.actions) {
    // The server has one reply field, which goes to the first reply action. With replies "r1" and
    // "r2" and a server that has "inline-reply", the keys are "inline-reply" and "kivo:r2", and
    // the second opens the dialog when clicked. Without that capability both use the dialog.
    if (a.reply && inline_reply && p.inline_action.empty()) {
      p.inline_action = a.id;
      g_variant_builder_add(&actions, "s", "inline-reply");
      g_variant_builder_add(&hints, "{sv}", "x-kde-reply-placeholder-text",
                            g_variant_new_string(a.placeholder.c_str()));
      g_variant_builder_add(&hints, "{sv}", "x-kde-reply-submit-button-text",
                            g_variant_new_string(a.button_title.c_str()));
    } else {
      g_variant_builder_add(&actions, "s", action_key(a.id).c_str());
    }
    // The label completes the pair for either branch above.
    g_variant_builder_add(&actions, "s", a.title.c_str());
  }
  if (const std::string id = app_id(); !id.empty())
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(id.c_str()));
  if (r.sound)
    g_variant_builder_add(&hints, "{sv}", "sound-name",
                          g_variant_new_string("message-new-instant"));
  const auto last = g_notif_server_ids.find(p.ident);
  // Zero tells the server that this is a new notification rather than a replacement.
  const guint32 replaces = last == g_notif_server_ids.end() ? 0 : last->second;
  const std::string body = notif_body(r.subtitle, r.body, markup);
  // g_variant_new consumes both builders, so they need no clearing. The released InFlight belongs
  // to on_notify_done from here on. The -1 inside the message leaves the display time to the
  // server; the later one is the default call timeout.
  g_dbus_connection_call(g_notif_bus, kName, kPath, kName, "Notify",
                         g_variant_new("(susssasa{sv}i)", g_app_name.c_str(), replaces, "",
                                       r.title.c_str(), body.c_str(), &actions, &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         on_notify_done, f.release());
}

void send_next() {
  // Both deliver and on_notify_done may call this at any time: it does nothing while a call is
  // pending or the outbox is empty.
  if (g_notif_calling || g_notif_outbox.empty()) return;
  g_notif_calling = true;
  std::unique_ptr<NotifReq> r = std::move(g_notif_outbox.front());
  g_notif_outbox.pop_front();
  deliver_notification(*r);
}

// The portal shows a title and a body; its banners report nothing back.
void deliver_portal(const NotifReq& r) {
  // Without a session bus the state is still 4, so later requests arrive here and are dropped.
  if (!g_notif_bus) return;
  GVariantBuilder n;
  g_variant_builder_init(&n, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&n, "{sv}", "title", g_variant_new_string(r.title.c_str()));
  // The body is passed unescaped on this route, whatever characters it holds.
  const std::string body = notif_body(r.subtitle, r.body, false);
  if (!body.empty()) g_variant_builder_add(&n, "{sv}", "body", g_variant_new_string(body.c_str()));
  const std::string ident = r.id.empty() ? new_ident() : r.id;
  // No callback is given, so the answer is ignored and a failure goes unreported.
  g_dbus_connection_call(g_notif_bus, "org.freedesktop.portal.Desktop",
                         "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Notification",
                         "AddNotification", g_variant_new("(sa{sv})", ident.c_str(), &n), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// Does nothing in states 0 and 1; do_notify keeps those requests in the queue until the route is
// known.
void deliver(std::unique_ptr<NotifReq> r) {
  if (g_notif_auth == 2) {
    g_notif_outbox.push_back(std::move(r));
    send_next();
  } else if (g_notif_auth == 4) {
    deliver_portal(*r);
  }
}

void on_capabilities(GObject* source, GAsyncResult* res, gpointer) {
  GError* err = nullptr;
  GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (v) {
    GVariantIter* it;
    const gchar* cap;
    // The strings are borrowed from v, and the set stores copies, so they survive the unref below.
    g_variant_get(v, "(as)", &it);
    while (g_variant_iter_loop(it, "&s", &cap)) g_notif_caps.insert(cap);
    g_variant_iter_free(it);
    g_variant_unref(v);
    // The state must be set before the queue is emptied, or deliver would drop every request in
    // it. The subscription also comes before the first Notify, so an early click is not missed.
    g_notif_auth = 2;
    // Only the server's own signals: any client may send these.
    g_dbus_connection_signal_subscribe(g_notif_bus, kName, kName, nullptr, kPath, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_server_signal, nullptr,
                                       nullptr);
  } else {
    if (debug_on()) std::fprintf(stderr, "DBG notification server: %s\n", err->message);
    g_error_free(err);
    // Any failure leads here, a timeout included, and the portal then stays the route for later
    // requests.
    g_notif_auth = 4;
  }
  // On the server route the first request is sent at once and the rest wait in the outbox, so
  // arrival order is kept.
  for (auto& r : g_notif_queue) deliver(std::move(r));
  g_notif_queue.clear();
}

}  // namespace

void do_notify(webview_t, std::unique_ptr<Req> req) {
  // Ownership moves to a pointer of the real type; the request must be a NotifReq, as the cast
  // does not check.
  auto r = std::unique_ptr<NotifReq>(static_cast<NotifReq*>(req.release()));
  switch (g_notif_auth) {
    case 0: {
      // Marks the question as asked, so requests that arrive before the answer join the queue and
      // do not start a second call.
      g_notif_auth = 1;
      g_notif_queue.push_back(std::move(r));
      g_notif_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (!g_notif_bus) {
        g_notif_auth = 4;  // dropped: the portal lives on the same bus
        g_notif_queue.clear();
        return;
      }
      // The call returns at once; the queued request waits for on_capabilities to choose its
      // route.
      g_dbus_connection_call(g_notif_bus, kName, kPath, kName, "GetCapabilities", nullptr,
                             G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCapsTimeoutMs,
                             nullptr, on_capabilities, nullptr);
      return;
    }
    case 1: g_notif_queue.push_back(std::move(r)); return;
    default: deliver(std::move(r)); return;
  }
}

}  // namespace kivo
