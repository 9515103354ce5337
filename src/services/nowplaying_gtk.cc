// Now Playing as an MPRIS player on the session bus: desktop shells, lock
// screens and media-key daemons read what the app plays from it and call
// it when the person presses play, next or moves the position.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/link.h"
#include "core/settings.h"
#include "services/login.h"
#include "services/nowplaying.h"

namespace kivo {

namespace {

constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootIface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerIface = "org.mpris.MediaPlayer2.Player";

// GDBus checks incoming calls against this description, so a method or property must be declared
// here before method_call or get_property can see it. The types declared here are also the ones
// get_property has to return.
constexpr const char* kXml =
    "<node>"
    "<interface name='org.mpris.MediaPlayer2'>"
    "<method name='Raise'/><method name='Quit'/>"
    "<property name='CanQuit' type='b' access='read'/>"
    "<property name='CanRaise' type='b' access='read'/>"
    "<property name='HasTrackList' type='b' access='read'/>"
    "<property name='Identity' type='s' access='read'/>"
    "<property name='DesktopEntry' type='s' access='read'/>"
    "<property name='SupportedUriSchemes' type='as' access='read'/>"
    "<property name='SupportedMimeTypes' type='as' access='read'/>"
    "</interface>"
    "<interface name='org.mpris.MediaPlayer2.Player'>"
    "<method name='Next'/><method name='Previous'/><method name='Pause'/>"
    "<method name='PlayPause'/><method name='Stop'/><method name='Play'/>"
    "<method name='Seek'><arg direction='in' type='x' name='Offset'/></method>"
    "<method name='SetPosition'><arg direction='in' type='o' name='TrackId'/>"
    "<arg direction='in' type='x' name='Position'/></method>"
    "<method name='OpenUri'><arg direction='in' type='s' name='Uri'/></method>"
    "<signal name='Seeked'><arg type='x' name='Position'/></signal>"
    "<property name='PlaybackStatus' type='s' access='read'/>"
    "<property name='Rate' type='d' access='read'/>"
    "<property name='Metadata' type='a{sv}' access='read'/>"
    "<property name='Volume' type='d' access='read'/>"
    "<property name='Position' type='x' access='read'/>"
    "<property name='MinimumRate' type='d' access='read'/>"
    "<property name='MaximumRate' type='d' access='read'/>"
    "<property name='CanGoNext' type='b' access='read'/>"
    "<property name='CanGoPrevious' type='b' access='read'/>"
    "<property name='CanPlay' type='b' access='read'/>"
    "<property name='CanPause' type='b' access='read'/>"
    "<property name='CanSeek' type='b' access='read'/>"
    "<property name='CanControl' type='b' access='read'/>"
    "</interface>"
    "</node>";

// Set by the first description that is not clear and not reset afterwards, so the bus name is
// requested once.
bool g_media_armed = false;
// Null until on_bus has registered the player; announce and the Seeked signal are skipped while it
// is.
GDBusConnection* g_media_bus = nullptr;
// The id of the current name request, needed to give that request up before making another.
unsigned g_media_owner = 0;
bool g_media_tried_instance = false;
// Starting out clear means the first description cannot count as a jump, and the first track gets
// id 1.
NowPlaying g_np = read_nowplaying("");  // nothing plays until told
gint64 g_np_at = 0;         // monotonic µs of the last description
unsigned g_track = 0;       // counts tracks: each new one gets a new id

// The bundle id wins over the environment. With neither, the result is empty and mpris_bus_name
// falls back to its own default element.
std::string app_id() {
  if (!g_bundle_id.empty()) return g_bundle_id;
  const char* id = std::getenv("KIVOJS_APP_ID");
  return id ? id : "";
}

std::string track_path() { return "/app/kivojs/track/" + std::to_string(g_track); }

// Nothing is known of a track the description does not describe.
bool has_track() {
  // A description with just playing or elapsed names no track: its metadata stays empty and
  // SetPosition is ignored.
  return !g_np.clear && (g_np.title || g_np.artist || g_np.album || g_np.duration);
}

double position_now() {
  if (g_np.clear) return 0;
  // The monotonic clock does not jump when the wall clock is set, so the time since publication
  // stays true. It counts microseconds, hence the division.
  return position_after(g_np, static_cast<double>(g_get_monotonic_time() - g_np_at) / 1e6);
}

// Returns a floating reference that the receiver takes over: GDBus when it comes from
// get_property, the enclosing builder when it comes from announce. Without a track it is an empty
// dictionary, not null.
GVariant* metadata() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (has_track()) {
    g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(track_path().c_str()));
    if (g_np.title) g_variant_builder_add(&b, "{sv}", "xesam:title", g_variant_new_string(g_np.title->c_str()));
    if (g_np.artist) {
      // xesam:artist is a list of strings, so the single artist goes out as an array of one.
      const char* artists[] = {g_np.artist->c_str(), nullptr};
      g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_new_strv(artists, 1));
    }
    if (g_np.album) g_variant_builder_add(&b, "{sv}", "xesam:album", g_variant_new_string(g_np.album->c_str()));
    if (g_np.duration)
      g_variant_builder_add(&b, "{sv}", "mpris:length", g_variant_new_int64(to_micros(*g_np.duration)));
  }
  return g_variant_builder_end(&b);
}

// Clear is tested first, since a cleared description also has playing false and would otherwise
// read as paused.
const char* status() { return g_np.clear ? "Stopped" : g_np.playing ? "Playing" : "Paused"; }

// Text that is not UTF-8 cannot go on the bus.
std::optional<std::string> valid(const std::optional<std::string>& s) {
  if (!s || g_utf8_validate(s->data(), static_cast<gssize>(s->size()), nullptr)) return s;
  // The repaired copy is newly allocated by GLib, so it is copied into a std::string and freed
  // here.
  gchar* fixed = g_utf8_make_valid(s->data(), static_cast<gssize>(s->size()));
  std::string out = fixed;
  g_free(fixed);
  return out;
}

// Names are matched one by one, and what remains falls through to a boolean. A new property of
// another type needs its own branch above that last return, or its value will not match the type
// in kXml.
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                       const gchar* name, GError**, gpointer) {
  const std::string n = name;
  if (g_strcmp0(iface, kRootIface) == 0) {
    if (n == "Identity") return g_variant_new_string(g_app_name.empty() ? "kivojs app" : g_app_name.c_str());
    if (n == "DesktopEntry") return g_variant_new_string(app_id().c_str());
    if (n == "SupportedUriSchemes" || n == "SupportedMimeTypes") return g_variant_new_strv(nullptr, 0);
    return g_variant_new_boolean(false);  // CanQuit, CanRaise, HasTrackList
  }
  if (n == "PlaybackStatus") return g_variant_new_string(status());
  // The bus's rule forbids a rate of 0: a paused player says so by its
  // status, and plays at the normal rate whenever it plays.
  if (n == "Rate" || n == "MinimumRate" || n == "MaximumRate" || n == "Volume")
    return g_variant_new_double(1.0);
  if (n == "Metadata") return metadata();
  // Worked out at each read, as the position moves on while playing. For the same reason announce
  // leaves it out and clients hear of jumps through Seeked.
  if (n == "Position") return g_variant_new_int64(to_micros(position_now()));
  return g_variant_new_boolean(true);  // every Can...
}

// Presses are passed to the app as MEDIAKEY lines and g_np is left alone: the status changes when
// the app publishes a new description. Raise, Quit and OpenUri write no line and just get the
// empty reply.
void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                 const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  const std::string m = method;
  if (g_strcmp0(iface, kPlayerIface) == 0) {
    if (m == "Play") sock_write_line(mediakey_line(MediaKey::Play));
    // No word of the app's means "stop": a stopped player is a paused one
    // to the app, which still holds its track.
    else if (m == "Pause" || m == "Stop") sock_write_line(mediakey_line(MediaKey::Pause));
    else if (m == "PlayPause") sock_write_line(mediakey_line(MediaKey::Toggle));
    else if (m == "Next") sock_write_line(mediakey_line(MediaKey::Next));
    else if (m == "Previous") sock_write_line(mediakey_line(MediaKey::Previous));
    else if (m == "Seek") {
      gint64 offset = 0;
      g_variant_get(params, "(x)", &offset);
      // Seek is relative and in microseconds, while the app is sent an absolute position in
      // seconds. At 30 s an offset of -45000000 gives -15, which mediakey_seek_line sends as
      // 0.000.
      sock_write_line(mediakey_seek_line(position_now() + static_cast<double>(offset) / 1e6));
    } else if (m == "SetPosition") {
      const gchar* track = nullptr;
      gint64 pos = 0;
      // "&o" borrows the string from params, so track must not be freed or kept after the call.
      g_variant_get(params, "(&ox)", &track, &pos);
      // A request about a track that has since changed is stale.
      if (has_track() && track_path() == track && pos >= 0)
        sock_write_line(mediakey_seek_line(static_cast<double>(pos) / 1e6));
    }
  }
  // Reached on every path, ignored requests included, so the caller is not left waiting. A null
  // value is an empty reply, and the call takes over inv.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

// The null entry is the property setter: all properties in kXml are read-only.
const GDBusInterfaceVTable kVtable = {method_call, get_property, nullptr, {}};

// Sends the two properties a new description can change. Before the bus is there nothing is lost,
// because clients that come later read g_np through get_property.
void announce() {
  if (!g_media_bus) return;
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "PlaybackStatus", g_variant_new_string(status()));
  g_variant_builder_add(&changed, "{sv}", "Metadata", metadata());
  // g_variant_new consumes the builder, and the null stands for an empty list of invalidated
  // properties. The null destination makes it a broadcast.
  g_dbus_connection_emit_signal(
      g_media_bus, nullptr, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
      g_variant_new("(sa{sv}as)", kPlayerIface, &changed, nullptr), nullptr);
}

// GDBus calls this before it requests the name, so the player's objects are in place by the time
// clients can see the name.
void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
  if (g_media_bus) return;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  if (!node) return;
  // Both interfaces share one path and one vtable, which is why the callbacks look at iface. Each
  // registration keeps its own reference to the interface description, so node can be released
  // after the loop.
  for (GDBusInterfaceInfo** i = node->interfaces; i && *i; ++i)
    g_dbus_connection_register_object(bus, kPath, *i, &kVtable, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  g_media_bus = G_DBUS_CONNECTION(g_object_ref(bus));
}

void on_name_lost(GDBusConnection* bus, const gchar* name, gpointer) {
  // A null connection means the bus could not be reached or has closed, so another name would not
  // help.
  if (!bus) {
    std::fputs("launcher: Now Playing: no session bus\n", stderr);
    return;
  }
  // Another copy of the app has the name: this one takes its own.
  if (!g_media_tried_instance) {
    // Set before the second request, so losing that name too ends in the message below and not in
    // another attempt.
    g_media_tried_instance = true;
    g_bus_unown_name(g_media_owner);
    // The objects on_bus registered belong to the connection, not to the name, so they answer
    // under the new name without being registered again. With process id 4321 the name ends in
    // .instance4321.
    g_media_owner = g_bus_own_name_on_connection(
        bus, mpris_bus_name(app_id(), static_cast<long>(::getpid())).c_str(),
        G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr, on_name_lost, nullptr, nullptr);
    return;
  }
  std::fprintf(stderr, "launcher: Now Playing: cannot own %s\n", name);
}

void arm_media_commands() {
  if (g_media_armed) return;
  g_media_armed = true;
  // Returns at once; on_bus and on_name_lost run later from the main loop. The first announce can
  // therefore find no bus yet.
  g_media_owner = g_bus_own_name(G_BUS_TYPE_SESSION, mpris_bus_name(app_id()).c_str(),
                                 G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_bus, nullptr,
                                 on_name_lost, nullptr, nullptr);
}

}  // namespace

void do_nowplaying(webview_t, std::unique_ptr<Req> req) {
  auto* r = static_cast<NowPlayingReq*>(req.get());
  NowPlaying np = read_nowplaying(r->json);
  // A clear does not arm, so an app that has never played anything does not show up as a player.
  if (!np.clear) arm_media_commands();
  // Done before the comparisons below, because g_np holds repaired text and has to be compared
  // with the same.
  np.title = valid(np.title);
  np.artist = valid(np.artist);
  np.album = valid(np.album);
  // A clear does not use up an id, but the same track published again after one counts as new,
  // since same_track compares clear too.
  if (!np.clear && !same_track(np, g_np)) ++g_track;
  // Must come before g_np and g_np_at are replaced: it needs the old description and its age.
  const bool seeked = jumped(g_np, static_cast<double>(g_get_monotonic_time() - g_np_at) / 1e6, np);
  g_np = std::move(np);
  g_np_at = g_get_monotonic_time();
  announce();
  // Sent after the new state is stored, so position_now gives the position jumped to. Going from
  // 10 s to 40 s sends about 40000000.
  if (seeked && g_media_bus)
    g_dbus_connection_emit_signal(g_media_bus, nullptr, kPath, kPlayerIface, "Seeked",
                                  g_variant_new("(x)", to_micros(position_now())), nullptr);
}

}  // namespace kivo
