// The tray: a StatusNotifierItem on the session bus with its menu served
// over com.canonical.dbusmenu. Serving both ourselves is what lets a primary
// click (Activate) be told apart from opening the menu.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/link.h"
#include "core/settings.h"
#include "menus/menus.h"

namespace kivo {

namespace {

// Publishes one status icon and its menu as two D-Bus objects on the session bus and turns the
// desktop's calls into lines for the app. A new spec goes through apply_tray, which exports the
// objects, loads the icon and rebuilds the planned items; the host then reads that state through
// the property and method callbacks. Clicks go the other way, out through sock_write_line.
// Everything shares g_tray, whose by_num and the registry point into the plan, so they have to be
// rebuilt together whenever the plan is.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

// GDBus checks incoming calls and property reads against this description before item_call or
// item_prop runs. A property added here also needs a branch in item_prop.
const char* const kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <property name="XAyatanaLabel" type="s" access="read"/>
  <property name="XAyatanaLabelGuide" type="s" access="read"/>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
  <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
 </interface>
</node>)xml";

// The argument types here must agree with the g_variant_get format strings in menu_call, since
// GDBus has already matched a call to this signature when the handler unpacks it.
const char* const kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg name="parentId" type="i" direction="in"/>
   <arg name="recursionDepth" type="i" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="revision" type="u" direction="out"/>
   <arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/>
   <arg name="name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/>
   <arg name="eventId" type="s" direction="in"/>
   <arg name="data" type="v" direction="in"/>
   <arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/>
   <arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg name="id" type="i" direction="in"/>
   <arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="updatesNeeded" type="ai" direction="out"/>
   <arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg name="updatedProps" type="a(ia{sv})"/>
   <arg name="removedProps" type="a(ias)"/>
  </signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
 </interface>
</node>)xml";

// The tray as it stands. `exists` is the status item; the plan and its
// registry outlive a removal so queries and updates still reach them.
struct Tray {
  bool exists = false;
  TraySpec spec;
  std::string icon_name;
  // Owned reference, released by load_icon before the next icon is loaded. At most one of pixbuf
  // and icon_name is set; with neither, the tray has no icon.
  GdkPixbuf* pixbuf = nullptr;
  std::vector<PlannedItem> plan;
  // Points into plan and its nested submenu vectors, so adding or removing planned items without
  // renumbering would leave these pointers dangling.
  std::vector<PlannedItem*> by_num;  // dbusmenu id - 1 to item
  // Raised before each LayoutUpdated signal, so the first one sent carries 2. GetLayout returns
  // the current value with the layout.
  guint32 revision = 1;
};
Tray g_tray;
PlanRegistry g_reg_tray;
// Turns true with the first applied tray and stays true after a removal, which is why updates and
// queries still find items then.
bool g_have_reg_tray = false;

GDBusConnection* g_bus = nullptr;
GDBusNodeInfo* g_item_info = nullptr;
GDBusNodeInfo* g_menu_info = nullptr;
// Zero means not registered, not owned or not watched; the export and signal code tests these ids
// for that.
guint g_item_reg = 0, g_menu_reg = 0, g_name_own = 0, g_watcher_watch = 0;
std::string g_bus_name;

// With items and no primaryAction the menu belongs to any click; with primaryAction it is held
// back and a primary click goes to the app. Without items both functions are false, and the click
// is still reported.
bool menu_attached() { return !g_tray.spec.items.empty() && !g_tray.spec.primaryAction; }
bool menu_held() { return !g_tray.spec.items.empty() && g_tray.spec.primaryAction; }

// Numbers depth first, parent before children, because an id is the position in by_num plus one.
// For A, B with B1 and B2, then C, the ids are A=1, B=2, B1=3, B2=4, C=5. The loop must go by
// reference, as the addresses are kept.
void number_items(std::vector<PlannedItem>& items) {
  for (auto& it : items) {
    g_tray.by_num.push_back(&it);
    number_items(it.submenu);
  }
}

// Ids come from other processes, so the range is checked here. Id 0, the menu root, also gives
// null because it has no PlannedItem; callers have to handle it themselves.
PlannedItem* item_of(gint32 num) {
  if (num < 1 || static_cast<size_t>(num) > g_tray.by_num.size()) return nullptr;
  return g_tray.by_num[static_cast<size_t>(num) - 1];
}

// Searches by address, so p must be the element inside g_tray.plan and not a copy of it; a copy
// would give -1.
gint32 num_of(const PlannedItem* p) {
  for (size_t i = 0; i < g_tray.by_num.size(); ++i)
    if (g_tray.by_num[i] == p) return static_cast<gint32>(i + 1);
  return -1;
}

// Underscores mark mnemonics in menu labels; a literal one is doubled.
std::string menu_label(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Adds the extra underscore before the character itself, so "save_as" becomes "save__as" and
    // is shown with a single one.
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Builds the dbusmenu properties for one item, with null standing for the root. The result is a
// floating reference: a caller either hands it to another variant, which takes it over, or has to
// sink and release it.
GVariant* props_of(const PlannedItem* p) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (!p) {
    g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else if (p->separator) {
    g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
  } else {
    g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(menu_label(p->label).c_str()));
    g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(!p->disabled));
    // An item that is checked but not marked checkable still gets a checkmark, so its state is
    // visible.
    if (p->checkable || p->checked) {
      g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
      g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(p->checked ? 1 : 0));
    }
    if (!p->submenu.empty())
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  }
  return g_variant_builder_end(&b);
}

// Builds the (id, properties, children) node for num and recurses into kids. Depth 0 stops at the
// node itself, a positive depth falls by one per level, and a negative one stays -1 and so covers
// the whole tree. Depth 1 from the root gives the top items with empty child lists; a submenu is
// still recognisable there by children-display.
GVariant* layout_of(gint32 num, const std::vector<PlannedItem>& kids, gint32 depth) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0)
    for (const auto& k : kids)
      g_variant_builder_add(&children, "v",
                            layout_of(num_of(&k), k.submenu, depth < 0 ? -1 : depth - 1));
  return g_variant_new("(i@a{sv}av)", num, props_of(num == 0 ? nullptr : item_of(num)),
                       &children);
}

void emit_layout_updated() {
  // Returns before the revision is raised, so changes made while nothing is exported leave the
  // number as it was.
  if (!g_bus || !g_menu_reg) return;
  // Parent 0 marks the whole menu as changed, so a change to a single item is announced the same
  // way as a new plan.
  g_dbus_connection_emit_signal(g_bus, nullptr, kMenuPath, "com.canonical.dbusmenu",
                                "LayoutUpdated", g_variant_new("(ui)", ++g_tray.revision, 0),
                                nullptr);
}

// Reports a click to the app as "TRAY " plus the item's id. The host's view of the menu is not
// relied on: separators, disabled items, submenu parents and actions other than Item are dropped
// here. The checked state is not touched; a change to it arrives through tray_update.
void clicked(gint32 num) {
  const PlannedItem* p = item_of(num);
  if (!p || p->separator || p->disabled || !p->submenu.empty() || p->action != ItemAction::Item)
    return;
  sock_write_line("TRAY " + p->id);
}

// Serves the dbusmenu methods from g_tray. Each branch must answer inv exactly once, as the return
// functions consume the invocation, so error paths leave right after replying.
void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  const std::string m = method;
  if (m == "GetLayout") {
    gint32 parent, depth;
    // The list of wanted property names is skipped with a null; the reply carries the full set
    // that props_of builds.
    g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
    const PlannedItem* p = parent == 0 ? nullptr : item_of(parent);
    if (parent != 0 && !p) {
      g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error",
                                                 "no such item");
      return;
    }
    // The root's children are the plan itself, while another parent contributes its submenu.
    GVariant* layout = layout_of(parent, p ? p->submenu : g_tray.plan, depth);
    g_dbus_method_invocation_return_value(inv,
                                          g_variant_new("(u@(ia{sv}av))", g_tray.revision, layout));
  } else if (m == "GetGroupProperties") {
    GVariantIter* ids;
    g_variant_get(params, "(ai^a&s)", &ids, nullptr);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id;
    // Ids that no longer match an item are left out of the reply instead of failing the whole
    // call.
    while (g_variant_iter_next(ids, "i", &id))
      if (id == 0 || item_of(id))
        g_variant_builder_add(&b, "(i@a{sv})", id, props_of(id == 0 ? nullptr : item_of(id)));
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
  } else if (m == "GetProperty") {
    gint32 id;
    const gchar* name;
    g_variant_get(params, "(i&s)", &id, &name);
    GVariant* props = props_of(id == 0 ? nullptr : item_of(id));
    GVariant* v = g_variant_lookup_value(props, name, nullptr);
    // props_of returns a floating reference that nothing else takes over here, so it is sunk and
    // then released. The looked-up value holds its own reference and stays valid.
    g_variant_unref(g_variant_ref_sink(props));
    if (!v) {
      g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error",
                                                 "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
    // The reply added its own reference to v, so the one from the lookup is released here.
    g_variant_unref(v);
  } else if (m == "Event") {
    gint32 id;
    const gchar* ev;
    g_variant_get(params, "(i&svu)", &id, &ev, nullptr, nullptr);
    // Other event kinds, such as opened or closed, are acknowledged without further effect.
    if (std::string(ev) == "clicked") clicked(id);
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else if (m == "EventGroup") {
    GVariantIter* it;
    g_variant_get(params, "(a(isvu))", &it);
    gint32 id;
    const gchar* ev;
    GVariant* data;
    guint32 ts;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    while (g_variant_iter_next(it, "(i&svu)", &id, &ev, &data, &ts)) {
      if (std::string(ev) == "clicked") clicked(id);
      // Unknown ids are collected for the caller, while the remaining events in the group are
      // still handled. Id 0 is the root and therefore not an error.
      if (id != 0 && !item_of(id)) g_variant_builder_add(&errors, "i", id);
      // Each round of the iterator hands out a new reference for the "v" value; ev is only
      // borrowed from the message and must not be freed.
      g_variant_unref(data);
    }
    g_variant_iter_free(it);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
  } else if (m == "AboutToShow") {
    // No update is needed before showing, because changes to the plan are announced through
    // LayoutUpdated when they happen.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai@ai)",
                                                             g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                             g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
  }
}

GVariant* menu_prop(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                    GError**, gpointer) {
  const std::string n = name;
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// Pixels as the protocol wants them: ARGB, 32 bits each, network order.
GVariant* pixmap_variant() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (GdkPixbuf* pb = g_tray.pixbuf) {
    // Both branches yield a reference of our own, either to the same pixbuf or to a copy with an
    // added alpha channel. The single unref below is thus right for both, and the loop can count
    // on four bytes per pixel.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? g_object_ref(pb)
                                                   : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
    const int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* px = gdk_pixbuf_read_pixels(rgba);
    std::string argb;
    argb.reserve(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Rows are stepped by stride because they may be padded beyond w * 4 bytes.
        const guchar* p = px + y * stride + x * 4;
        // Alpha moves from last to first: the RGBA bytes 10, 20, 30, 255 are sent as 255, 10, 20,
        // 30. Writing single bytes keeps the order independent of the machine's endianness.
        argb += static_cast<char>(p[3]);
        argb += static_cast<char>(p[0]);
        argb += static_cast<char>(p[1]);
        argb += static_cast<char>(p[2]);
      }
    g_object_unref(rgba);
    // The array copies the data, so argb may go out of scope afterwards.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", w, h, bytes);
  }
  return g_variant_builder_end(&b);
}

GVariant* item_prop(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                    GError**, gpointer) {
  const std::string n = name;
  const TraySpec& s = g_tray.spec;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(g_app_name.c_str());
  if (n == "Title" || n == "XAyatanaLabel") return g_variant_new_string(s.title.c_str());
  if (n == "XAyatanaLabelGuide") return g_variant_new_string("");
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "IconName") return g_variant_new_string(g_tray.icon_name.c_str());
  if (n == "IconPixmap") return pixmap_variant();
  if (n == "IconThemePath" || n == "OverlayIconName" || n == "AttentionIconName")
    return g_variant_new_string("");
  if (n == "ToolTip") {
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
    return g_variant_new("(sa(iiay)ss)", "", &none, s.tooltip.c_str(), "");
  }
  if (n == "ItemIsMenu") return g_variant_new_boolean(menu_attached());
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant*, GDBusMethodInvocation* inv, gpointer) {
  // A primary click is the icon's own action unless it opens the menu; the
  // host opens the menu itself (secondary click, or any click while
  // ItemIsMenu holds).
  if (std::string(method) == "Activate" && !menu_attached()) sock_write_line("TRAYCLICK");
  // Every method gets an empty reply, including those with no action here; otherwise the caller
  // would wait until its timeout.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

// Announces the item to the desktop's watcher without waiting for a result. If no watcher is
// running, the failed call goes unnoticed and on_watcher_appeared repeats it once one shows up.
void register_with_watcher() {
  if (!g_bus || g_bus_name.empty()) return;
  g_dbus_connection_call(g_bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                         g_variant_new("(s)", g_bus_name.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {
  // The watch outlives a removed tray, so a watcher that starts later must not bring the item
  // back.
  if (g_tray.exists) register_with_watcher();
}

// Connects on first use, then registers both objects and requests the bus name. Repeated calls
// while exported return early, which lets apply_tray call it for each new spec.
bool export_item() {
  if (!g_bus) {
    // Blocks until the connection is made. On failure g_bus stays null, so the next apply_tray
    // tries again.
    g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!g_bus) return false;
    g_item_info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    g_menu_info = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  }
  if (g_item_reg) return true;
  static const GDBusInterfaceVTable item_vt = {item_call, item_prop, nullptr, {}};
  static const GDBusInterfaceVTable menu_vt = {menu_call, menu_prop, nullptr, {}};
  g_item_reg = g_dbus_connection_register_object(g_bus, kItemPath, g_item_info->interfaces[0],
                                                 &item_vt, nullptr, nullptr, nullptr);
  g_menu_reg = g_dbus_connection_register_object(g_bus, kMenuPath, g_menu_info->interfaces[0],
                                                 &menu_vt, nullptr, nullptr, nullptr);
  static int serial = 0;
  // The serial gives each export a new name: in process 4242 the first tray ends in -4242-1, and
  // one added after a removal in -4242-2.
  g_bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
               std::to_string(++serial);
  // Registration waits for the callback that confirms the name, since the watcher is told to find
  // the item under it.
  g_name_own = g_bus_own_name_on_connection(g_bus, g_bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                            [](GDBusConnection*, const gchar*, gpointer) {
                                              register_with_watcher();
                                            },
                                            nullptr, nullptr, nullptr);
  // Set up once and kept for the life of the process. It lets the icon return when the desktop's
  // watcher is restarted.
  if (!g_watcher_watch)
    g_watcher_watch = g_bus_watch_name_on_connection(g_bus, "org.kde.StatusNotifierWatcher",
                                                     G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     on_watcher_appeared, nullptr, nullptr,
                                                     nullptr);
  return g_item_reg && g_menu_reg;
}

void unexport_item() {
  if (!g_bus) return;
  if (g_item_reg) g_dbus_connection_unregister_object(g_bus, g_item_reg);
  if (g_menu_reg) g_dbus_connection_unregister_object(g_bus, g_menu_reg);
  if (g_name_own) g_bus_unown_name(g_name_own);
  // The zeros let export_item register again later and silence the signal functions meanwhile. The
  // connection, the parsed descriptions and the watcher watch are kept for reuse.
  g_item_reg = g_menu_reg = g_name_own = 0;
  g_bus_name.clear();
}

void emit_item_signal(const char* name, GVariant* params = nullptr) {
  if (!g_bus || !g_item_reg) return;
  g_dbus_connection_emit_signal(g_bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", name,
                                params, nullptr);
}

void load_icon(const TraySpec& s) {
  // The old icon goes first, so a missing theme icon or unreadable file leaves the tray without an
  // icon instead of with the previous one.
  if (g_tray.pixbuf) g_object_unref(g_tray.pixbuf);
  g_tray.pixbuf = nullptr;
  g_tray.icon_name.clear();
  if (s.icon.rfind("sf:", 0) == 0) {
    // A named icon; a template one is the theme's symbolic variant.
    std::string name = s.icon.substr(3);
    // "sf:mail" looks up "mail", or "mail-symbolic" for a template. There is no fallback from the
    // symbolic name to the plain one.
    if (s.is_template) name += "-symbolic";
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!name.empty() && theme && gtk_icon_theme_has_icon(theme, name.c_str()))
      g_tray.icon_name = name;
  } else if (!s.icon.empty()) {
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(s.icon.c_str(), nullptr);
    if (!pb) return;
    const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
    const double ratio = h > 0 ? double(w) / h : 1.0;
    // The height is fixed at 18 and the width follows the proportions: 64 by 32 becomes 36 by 18.
    // A very narrow image would round down to 0, as 1 by 100 gives 0.18, so the width is kept at 1
    // or more.
    const int tw = std::max(1, static_cast<int>(18 * ratio));
    g_tray.pixbuf = gdk_pixbuf_scale_simple(pb, tw, 18, GDK_INTERP_BILINEAR);
    g_object_unref(pb);
  }
}

}  // namespace

// Creates, replaces or removes the tray from one spec. A removal withdraws the bus objects but
// leaves the plan and registry in place; a replacement reuses the existing export and rebuilds
// both.
void apply_tray(std::unique_ptr<TraySpec> spec) {
  if (spec->remove) {
    if (g_tray.exists) unexport_item();
    g_tray.exists = false;
    g_tray.spec.items.clear();  // no menu is held any more
    return;
  }
  if (!export_item()) return;  // no session bus: no tray
  // Has to be read before exists is set, as it decides below whether change signals are needed.
  const bool fresh = !g_tray.exists;
  g_tray.exists = true;
  load_icon(*spec);
  g_tray.spec.title = spec->title;
  g_tray.spec.icon = spec->icon;
  g_tray.spec.tooltip = spec->tooltip;
  g_tray.spec.is_template = spec->is_template;
  g_tray.spec.primaryAction = spec->primaryAction;
  g_tray.spec.items = spec->items;

  // The registry and by_num refer to items in the plan, so they are emptied before the plan frees
  // them. Numbering and registering come after plan_items has finished, because growing the
  // vectors would move the items.
  g_reg_tray.clear();
  g_tray.by_num.clear();
  g_tray.plan.clear();
  plan_items(spec->items, false, g_tray.plan);
  number_items(g_tray.plan);
  register_items(g_tray.plan, g_reg_tray);
  g_have_reg_tray = true;

  // A host reads the properties of a new item when it is registered, so only an existing one needs
  // telling. The first three signals carry no value and make the host read the property again; the
  // label signal brings its text along.
  if (!fresh) {
    emit_item_signal("NewTitle");
    emit_item_signal("NewIcon");
    emit_item_signal("NewToolTip");
    emit_item_signal("XAyatanaNewLabel",
                     g_variant_new("(ss)", g_tray.spec.title.c_str(), ""));
  }
  emit_layout_updated();
}

void do_tray(webview_t, std::unique_ptr<Req> req) {
  // Takes ownership over from req. The cast is unchecked, so the command must be dispatched here
  // only with a TraySpec.
  apply_tray(std::unique_ptr<TraySpec>(static_cast<TraySpec*>(req.release())));
}

// Changes the planned item in place and has the host fetch the menu again. Ids not in the tray are
// ignored, and after a removal the change is kept without a signal.
void tray_update(const MenuUpdReq& u) {
  if (!g_have_reg_tray) return;
  auto it = g_reg_tray.find(u.id);
  if (it == g_reg_tray.end()) return;
  apply_update(*it->second, u);
  emit_layout_updated();
}

// Answers from the plan, so the result includes updates the host may not have fetched yet. An
// unknown id, or no tray so far, gives nothing.
std::optional<std::string> tray_item_json(const std::string& id) {
  if (!g_have_reg_tray) return std::nullopt;
  auto it = g_reg_tray.find(id);
  if (it == g_reg_tray.end()) return std::nullopt;
  const PlannedItem& p = *it->second;
  return item_json(true, p.label, p.checked, !p.disabled);
}

std::string tray_debug_json_now() {
  TrayFacts f;
  f.exists = g_tray.exists;
  f.menu_attached = menu_attached();
  f.menu_held = menu_held();
  // Either source counts: pixels loaded from a file or a name found in the icon theme.
  f.icon = g_tray.pixbuf || !g_tray.icon_name.empty();
  f.title = g_tray.spec.title;
  return tray_debug_json(f);
}

// A status notifier item has no place on the screen that the app can learn.
std::string traypos_json_now() { return traypos_json(std::nullopt, TrayRect{}); }

}  // namespace kivo
