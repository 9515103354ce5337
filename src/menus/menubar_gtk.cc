// Menu bars. There is no single bar for the whole application here, so every
// window carries a GtkMenuBar above its page: its own bar when the backend
// gave it one, the application bar otherwise. The bookkeeping of which bar
// belongs to the key window is kept all the same, since the backend sees it
// through resets, updates and queries.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <map>

#include "core/link.h"
#include "core/reader.h"
#include "core/settings.h"
#include "core/wire.h"
#include "menus/menu_widgets_gtk.h"
#include "menus/menus.h"
#include "windows/window_cmds.h"
#include "windows/windows.h"

namespace kivo {

// A prepared bar: its specs, the plan built from them and the planned item
// behind every id. Each window that shows the bar holds a widget copy of the
// plan; the plan follows every in-place update so a later copy matches.
struct MacBar {
  std::vector<MenuSpec> menus;
  std::vector<PlannedMenu> plan;
  PlanRegistry registry;
  bool built = false;
};

MacBar g_app_bar;
std::map<std::string, MacBar> g_win_bars;
std::string g_bar_showing;
std::string g_key_win = "main";

namespace {

std::string g_help_book;
std::string g_bundle_attribution;

// The bar widgets one window shows.
struct Shown {
  GtkWindow* window = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accel = nullptr;
  std::string source;  // "" for the application bar, else the window id
  std::map<std::string, GtkWidget*> items;  // id to the widget built last
};
std::map<std::string, Shown> g_shown;

std::string norm_id(std::string_view id) { return is_main_id(id) ? "main" : std::string(id); }

MacBar& bar_source_for(const std::string& id) {
  auto it = g_win_bars.find(id);
  return it == g_win_bars.end() ? g_app_bar : it->second;
}

void build_bar(MacBar& bar) {
  BarContext ctx;
  ctx.app_name = g_app_name;
  ctx.debug = g_debug;
  ctx.help_book = !g_help_book.empty();
  bar.registry.clear();
  bar.plan = plan_bar(bar.menus, ctx);
  register_menus(bar.plan, bar.registry);
  bar.built = true;
}

// --- actions ----------------------------------------------------------------

void show_about() {
  if (g_about_to_app.load()) {
    sock_write_line("MENU about");
    return;
  }
  const char* env = std::getenv("KIVOJS_ATTRIBUTION");
  std::string credit = env && *env ? env : g_bundle_attribution;
  if (credit.empty()) credit = "Made with kivojs \xE2\x80\x94 https://kivojs.dev";
  GtkWidget* dlg = gtk_about_dialog_new();
  auto* about = GTK_ABOUT_DIALOG(dlg);
  gtk_about_dialog_set_program_name(about, g_app_name.c_str());
  gtk_about_dialog_set_version(about, ("Version " + g_app_version).c_str());
  gtk_about_dialog_set_comments(about, credit.c_str());
  g_signal_connect(dlg, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dlg);
}

void edit_command(GtkWindow* window, ItemAction a) {
  GtkWidget* focus = window ? gtk_window_get_focus(window) : nullptr;
  if (focus && WEBKIT_IS_WEB_VIEW(focus)) {
    const char* cmd = nullptr;
    switch (a) {
      case ItemAction::Undo: cmd = WEBKIT_EDITING_COMMAND_UNDO; break;
      case ItemAction::Redo: cmd = WEBKIT_EDITING_COMMAND_REDO; break;
      case ItemAction::Cut: cmd = WEBKIT_EDITING_COMMAND_CUT; break;
      case ItemAction::Copy: cmd = WEBKIT_EDITING_COMMAND_COPY; break;
      case ItemAction::Paste: cmd = WEBKIT_EDITING_COMMAND_PASTE; break;
      case ItemAction::SelectAll: cmd = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
      default: return;
    }
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), cmd);
    return;
  }
  if (focus && GTK_IS_EDITABLE(focus)) {
    auto* ed = GTK_EDITABLE(focus);
    switch (a) {
      case ItemAction::Cut: gtk_editable_cut_clipboard(ed); break;
      case ItemAction::Copy: gtk_editable_copy_clipboard(ed); break;
      case ItemAction::Paste: gtk_editable_paste_clipboard(ed); break;
      case ItemAction::SelectAll: gtk_editable_select_region(ed, 0, -1); break;
      default: break;
    }
  }
}

struct ActionData {
  ItemAction action;
  std::string line;     // what an app item writes
  GtkWindow* window;    // the window the bar belongs to
};

void on_activate(GtkMenuItem* item, gpointer p);

// Setting a check item's state activates it, which must not count as a
// choice.
void set_checked(GtkWidget* w, bool on) {
  if (!GTK_IS_CHECK_MENU_ITEM(w)) return;
  g_signal_handlers_block_matched(w, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                  reinterpret_cast<gpointer>(on_activate), nullptr);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), on);
  g_signal_handlers_unblock_matched(w, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                    reinterpret_cast<gpointer>(on_activate), nullptr);
}

void on_activate(GtkMenuItem* item, gpointer p) {
  const auto* d = static_cast<const ActionData*>(p);
  switch (d->action) {
    case ItemAction::Item:
      // The check mark is the backend's to set; undo the toggle GTK made.
      if (GTK_IS_CHECK_MENU_ITEM(item))
        set_checked(GTK_WIDGET(item), !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
      sock_write_line(d->line);
      break;
    case ItemAction::About: show_about(); break;
    case ItemAction::Quit: do_terminate(g_w, nullptr); break;
    case ItemAction::DevTools: {
      WebKitWebView* v = webview_for_id(g_w, g_key_win);
      if (v) open_inspector(v);
      break;
    }
    case ItemAction::HelpBook: break;  // no help viewer to hand the book to
    default: edit_command(d->window, d->action); break;
  }
}

// GDK key and modifiers for an accelerator; false when there is none.
bool gdk_accel_of(const Accel& a, guint& key, GdkModifierType& mods) {
  if (a.key.empty()) return false;
  unsigned m = a.mods;
  const gunichar c = g_utf8_get_char_validated(a.key.c_str(), -1);
  const bool one_char =
      c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2) &&
      g_utf8_next_char(a.key.c_str()) == a.key.c_str() + a.key.size();
  if (one_char) {
    // An upper-case letter means the letter with Shift.
    if (g_unichar_isupper(c)) m |= kModShift;
    key = gdk_unicode_to_keyval(g_unichar_tolower(c));
  } else {
    key = gdk_keyval_from_name(a.key.c_str());
  }
  if (key == GDK_KEY_VoidSymbol || key == 0) return false;
  // Command is the primary modifier, which is Control here; asking for
  // Control as well changes nothing.
  unsigned g = 0;
  if (m & (kModCommand | kModControl)) g |= GDK_CONTROL_MASK;
  if (m & kModOption) g |= GDK_MOD1_MASK;
  if (m & kModShift) g |= GDK_SHIFT_MASK;
  mods = static_cast<GdkModifierType>(g);
  return gtk_accelerator_valid(key, mods);
}

void set_label(GtkWidget* w, const std::string& label) {
  gtk_menu_item_set_label(GTK_MENU_ITEM(w), label.c_str());
}

void build_menu_into(GtkMenuShell* menu, std::vector<PlannedItem>& items, Shown& s,
                     const char* event);

// One row. Only a row that has been checked gets a check-item widget: the
// others are plain rows, with no empty box beside them. A row made again
// in place is given the submenu it already had.
GtkWidget* make_row(PlannedItem& it, Shown& s, const char* event, GtkWidget* sub = nullptr) {
  if (it.separator) return gtk_separator_menu_item_new();
  GtkWidget* w;
  if (it.checkable) {
    w = gtk_check_menu_item_new_with_label(it.label.c_str());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
  } else {
    w = gtk_menu_item_new_with_label(it.label.c_str());
  }
  gtk_widget_set_sensitive(w, !it.disabled);
  if (it.submenu.empty()) {
    auto* d = new ActionData{it.action, std::string(event) + it.id, s.window};
    g_signal_connect_data(w, "activate", G_CALLBACK(on_activate), d,
                          [](gpointer p, GClosure*) { delete static_cast<ActionData*>(p); },
                          GConnectFlags(0));
    guint key;
    GdkModifierType mods;
    if (gdk_accel_of(it.accel, key, mods))
      gtk_widget_add_accelerator(w, "activate", s.accel, key, mods, GTK_ACCEL_VISIBLE);
  } else {
    if (!sub) {
      sub = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(sub), s.accel);
      build_menu_into(GTK_MENU_SHELL(sub), it.submenu, s, event);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
  }
  if (it.action == ItemAction::Item && !it.id.empty()) s.items[it.id] = w;
  return w;
}

void build_menu_into(GtkMenuShell* menu, std::vector<PlannedItem>& items, Shown& s,
                     const char* event) {
  for (auto& it : items) gtk_menu_shell_append(menu, make_row(it, s, event));
}

// A plain row that gets checked becomes a check row in its place.
void remake_row(GtkWidget* old, PlannedItem& it, Shown& s) {
  GtkWidget* parent = gtk_widget_get_parent(old);
  if (!parent || !GTK_IS_MENU_SHELL(parent)) return;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(parent));
  const gint pos = g_list_index(kids, old);
  g_list_free(kids);
  // The submenu moves over rather than being built again.
  GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(old));
  if (sub) {
    g_object_ref(sub);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(old), nullptr);
  }
  GtkWidget* w = make_row(it, s, "MENU ", sub);
  if (sub) g_object_unref(sub);
  gtk_widget_destroy(old);
  gtk_menu_shell_insert(GTK_MENU_SHELL(parent), w, pos);
  gtk_widget_show(w);
}

MacBar* bar_of_source(const std::string& source) {
  if (source.empty()) return &g_app_bar;
  auto it = g_win_bars.find(source);
  return it == g_win_bars.end() ? nullptr : &it->second;
}

// Puts the bar the window should show above its page, built afresh.
void show_bar_in(const std::string& id) {
  GtkWindow* window = window_for_id(g_w, id);
  GtkWidget* box = content_box_of(window);
  if (!box) return;
  Shown& s = g_shown[id];
  const bool first = !s.menubar;
  if (s.menubar) gtk_widget_destroy(s.menubar);
  if (s.accel) {
    gtk_window_remove_accel_group(s.window, s.accel);
    g_object_unref(s.accel);
  }
  s.items.clear();
  s.window = window;
  s.source = g_win_bars.count(id) ? id : "";
  MacBar& bar = bar_source_for(id);
  if (!bar.built) build_bar(bar);

  s.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(window, s.accel);
  s.menubar = gtk_menu_bar_new();
  for (auto& pm : bar.plan) {
    GtkWidget* top = gtk_menu_item_new_with_label(pm.title.c_str());
    GtkWidget* sub = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(sub), s.accel);
    build_menu_into(GTK_MENU_SHELL(sub), pm.items, s, "MENU ");
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
    gtk_menu_shell_append(GTK_MENU_SHELL(s.menubar), top);
  }
  gtk_box_pack_start(GTK_BOX(box), s.menubar, FALSE, FALSE, 0);
  // First in the box's list too: the web view stays its last child.
  gtk_box_reorder_child(GTK_BOX(box), s.menubar, 0);
  gtk_widget_show_all(s.menubar);
  if (first) {
    // The page keeps the size it was given; the window grows by the bar.
    int bar_h = 0, w = 0, h = 0;
    gtk_widget_get_preferred_height(s.menubar, nullptr, &bar_h);
    gtk_window_get_size(window, &w, &h);
    if (bar_h > 0 && w > 0 && h > 0)
      gtk_window_resize(window, w, clamp_extent(h, bar_h, window_size_bounds().max_h));
  }
}

void refresh_windows_of(const std::string& source) {
  std::vector<std::string> ids;
  for (const auto& [id, s] : g_shown)
    if (s.source == source) ids.push_back(id);
  for (const auto& id : ids) show_bar_in(id);
}

// A window got the focus: the bar it shows is the installed one.
gboolean on_window_active(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* obj = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (!GTK_IS_WINDOW(obj)) return TRUE;
  const std::string id = winid_for_window(GTK_WINDOW(obj));
  if (!id.empty()) install_bar_for(id, false);
  return TRUE;
}

gboolean on_key_press(GtkWidget*, GdkEventKey* ev, gpointer) {
  const auto held = GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK |
                    GDK_META_MASK;
  if (ev->keyval != GDK_KEY_F12 || (ev->state & held)) return FALSE;
  WebKitWebView* v = webview_for_id(g_w, g_key_win);
  if (v) open_inspector(v);
  return TRUE;
}
bool g_devtools_key = false;

void watch_window(const std::string& id) {
  if (!g_devtools_key) return;
  if (GtkWindow* w = window_for_id(g_w, id))
    g_signal_connect(w, "key-press-event", G_CALLBACK(on_key_press), nullptr);
}

// The bar a window shows, or null while it shows none.
GtkWidget* shown_bar(std::string_view win) {
  auto s = g_shown.find(norm_id(win));
  return s == g_shown.end() ? nullptr : s->second.menubar;
}

std::string widget_json(GtkWidget* w) {
  const char* t = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
  const bool checked = GTK_IS_CHECK_MENU_ITEM(w) &&
                       gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w));
  return item_json(true, t ? t : "", checked, gtk_widget_get_sensitive(w));
}

// Where a bar row is on the screen: "<window>:<label>".
std::string menurect_json(std::string_view rest) {
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return "null";
  GtkWidget* bar = shown_bar(rest.substr(0, colon));
  return bar ? widget_rect_json(find_labelled(bar, rest.substr(colon + 1))) : "null";
}

// The rows of the bar a window shows, as drawn.
std::string menutree_json(std::string_view win) {
  GtkWidget* bar = shown_bar(win);
  return bar ? shown_rows_json(shown_rows(bar)) : "null";
}

// The scopes an update or a query reaches.
std::vector<MacBar*> regs_for(const std::string& scope) {
  std::vector<MacBar*> out;
  if (scope.empty()) {
    if (g_app_bar.built) out.push_back(&g_app_bar);
    for (auto& [id, bar] : g_win_bars)
      if (bar.built) out.push_back(&bar);
  } else {
    MacBar& bar = bar_source_for(norm_id(scope));
    if (bar.built) out.push_back(&bar);
  }
  return out;
}

}  // namespace

void set_bundle_menu_info(const std::string* help_book, const std::string* attribution) {
  g_help_book = help_book ? *help_book : "";
  g_bundle_attribution = attribution ? *attribution : "";
}

// Web views handle the editing shortcuts themselves, and a bar item with
// the same accelerator takes the key first, so nothing needs to be added.
void install_stock_key_fallback() {}

void install_devtools_key_monitor() {
  g_devtools_key = true;
  watch_window("main");
}

void apply_menus(std::vector<MenuSpec> menus) {
  g_app_bar.menus = std::move(menus);
  build_bar(g_app_bar);
  refresh_windows_of("");
}

void apply_win_menu(const std::string& raw_id, std::vector<MenuSpec> menus, bool set) {
  const std::string id = norm_id(raw_id);
  if (set) {
    MacBar& bar = g_win_bars[id];
    bar.menus = std::move(menus);
    build_bar(bar);
  } else {
    auto it = g_win_bars.find(id);
    if (it == g_win_bars.end()) return;
    g_win_bars.erase(it);
  }
  if (g_shown.count(id)) show_bar_in(id);
  if (id == g_key_win) reinstall_current_bar();
}

void install_bar_for(const std::string& win, bool force) {
  const std::string showing = g_win_bars.count(win) ? win : "";
  MacBar& bar = bar_source_for(win);
  g_key_win = win;
  if (!force && showing == g_bar_showing && bar.built) return;
  if (!bar.built) build_bar(bar);
  g_bar_showing = showing;
}

void reinstall_current_bar() { install_bar_for(g_key_win, true); }

void install_default_menu_bar(webview_t w) {
  install_menu_style();
  install_ctx_hook();
  if (w) g_shown["main"];
  apply_menus({});
}

void install_key_window_observer() {
  // Focus changes reach the toplevel first, for every window there is.
  const guint focus_in = g_signal_lookup("focus-in-event", GTK_TYPE_WIDGET);
  g_signal_add_emission_hook(focus_in, 0, on_window_active, nullptr, nullptr);
}

void menus_window_opened(const std::string& id) {
  show_bar_in(norm_id(id));
  watch_window(norm_id(id));
}

void menus_window_closed(const std::string& raw_id) {
  const std::string id = norm_id(raw_id);
  auto it = g_shown.find(id);
  if (it != g_shown.end()) {
    if (it->second.accel) g_object_unref(it->second.accel);
    g_shown.erase(it);  // the widgets go with the window
  }
  apply_win_menu(id, {}, false);
}

void do_menu_block(webview_t, std::unique_ptr<Req> req) {
  auto& r = static_cast<MenuBlockReq&>(*req);
  if (r.target.empty())
    apply_menus(std::move(r.menus));
  else
    apply_win_menu(r.target, std::move(r.menus), true);
}

void do_menureset(webview_t, std::unique_ptr<Req> req) {
  auto& r = static_cast<MenuResetReq&>(*req);
  apply_win_menu(r.win, {}, false);
}

void do_menu_update(webview_t, std::unique_ptr<Req> req) {
  auto& u = static_cast<MenuUpdReq&>(*req);
  for (MacBar* bar : regs_for(u.win)) {
    auto it = bar->registry.find(u.id);
    if (it == bar->registry.end()) continue;
    apply_update(*it->second, u);
    PlannedItem& p = *it->second;
    for (auto& [wid, s] : g_shown) {
      if (bar_of_source(s.source) != bar) continue;
      auto w = s.items.find(u.id);
      if (w == s.items.end()) continue;
      if (p.checkable && !GTK_IS_CHECK_MENU_ITEM(w->second)) {
        remake_row(w->second, p, s);
        continue;
      }
      if (!u.label.empty()) set_label(w->second, p.label);
      if (!u.checked.empty()) set_checked(w->second, p.checked);
      if (!u.enabled.empty()) gtk_widget_set_sensitive(w->second, !p.disabled);
    }
  }
  if (u.win.empty()) tray_update(u);
  if (MenuItemSpec* spec = find_ctx_spec(g_ctx_items, u.id)) apply_update(*spec, u);
}

std::optional<std::string> menu_query_json(std::string_view key) {
  if (key == "traypos") return traypos_json_now();
  if (key == "debug:tray") return tray_debug_json_now();
  if (key.substr(0, 15) == "debug:menurect@") return menurect_json(key.substr(15));
  if (key.substr(0, 15) == "debug:menutree@") return menutree_json(key.substr(15));
  if (auto popup = popup_query_json(key)) return popup;
  auto k = parse_item_key(key);
  if (!k) return std::nullopt;
  for (MacBar* bar : regs_for(k->scope)) {
    auto it = bar->registry.find(k->id);
    if (it == bar->registry.end()) continue;
    // Read the live widget where the bar is shown, else the plan it mirrors.
    for (auto& [wid, s] : g_shown) {
      if (bar_of_source(s.source) != bar) continue;
      auto w = s.items.find(k->id);
      if (w != s.items.end()) return widget_json(w->second);
    }
    const PlannedItem& p = *it->second;
    return item_json(true, p.label, p.checked, !p.disabled);
  }
  if (k->scope.empty())
    if (auto t = tray_item_json(k->id)) return t;
  if (MenuItemSpec* spec = find_ctx_spec(g_ctx_items, k->id))
    return item_json(true, spec->label, spec->checked, !spec->disabled);
  return item_json(false);
}

}  // namespace kivo
