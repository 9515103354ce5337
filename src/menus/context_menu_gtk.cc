// Context menus of every web view: the page's own, the backend's items in
// their place, or none at all.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/link.h"
#include "menus/menu_widgets_gtk.h"
#include "menus/menus.h"

namespace kivo {

// Kept as specs and planned anew each time a menu opens, so a change to them shows at the next
// opening.
std::vector<MenuItemSpec> g_ctx_items;
bool g_ctx_active = false;
// Counts only while g_ctx_active is false: the backend's own items win over suppression.
bool g_ctx_suppress = false;

namespace {

using ContextMenuFn = gboolean (*)(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                   WebKitHitTestResult*);
// Set by install_ctx_hook; null when the class had no handler, so it is tested before the call.
ContextMenuFn g_orig_context_menu = nullptr;

// Null for an action that is no editing command; on_edit_action then does nothing.
const char* editing_command(ItemAction a) {
  switch (a) {
    case ItemAction::Undo: return WEBKIT_EDITING_COMMAND_UNDO;
    case ItemAction::Redo: return WEBKIT_EDITING_COMMAND_REDO;
    case ItemAction::Cut: return WEBKIT_EDITING_COMMAND_CUT;
    case ItemAction::Copy: return WEBKIT_EDITING_COMMAND_COPY;
    case ItemAction::Paste: return WEBKIT_EDITING_COMMAND_PASTE;
    case ItemAction::SelectAll: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default: return nullptr;
  }
}

void on_ctx_action(GSimpleAction*, GVariant*, gpointer p) {
  sock_write_line(static_cast<const char*>(p));
}

// One handler serves all editing rows: the action's "kivo-edit" data tells them apart, while the
// user data is the view to act on.
void on_edit_action(GSimpleAction* action, GVariant*, gpointer view) {
  const auto a = static_cast<ItemAction>(
      GPOINTER_TO_INT(g_object_get_data(G_OBJECT(action), "kivo-edit")));
  if (const char* cmd = editing_command(a))
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), cmd);
}

// The web view puts every row's action into one group by its name, so
// each row needs a name of its own or the rows share the action added last.
void build_ctx_into(WebKitContextMenu* menu, const std::vector<PlannedItem>& items,
                    WebKitWebView* view, int& serial) {
  // serial is shared by reference through the recursion, so names stay unique across levels: a
  // row, a submenu with two rows and a last row get the numbers 1, 2, 3 and 4.
  for (const auto& it : items) {
    if (it.separator) {
      webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
      continue;
    }
    // A row with a submenu gets no action, so its id is never sent. An empty submenu is shown as a
    // plain row.
    if (!it.submenu.empty()) {
      WebKitContextMenu* sub = webkit_context_menu_new();
      build_ctx_into(sub, it.submenu, view, serial);
      webkit_context_menu_append(
          menu, webkit_context_menu_item_new_with_submenu(it.label.c_str(), sub));
      continue;
    }
    const std::string name = "kivo-ctx-" + std::to_string(++serial);
    // Only an action with a boolean state is drawn with a check mark, so a plain row must stay
    // stateless.
    GSimpleAction* action =
        it.checkable || it.checked
            ? g_simple_action_new_stateful(name.c_str(), nullptr,
                                           g_variant_new_boolean(it.checked))
            : g_simple_action_new(name.c_str(), nullptr);
    g_simple_action_set_enabled(action, !it.disabled);
    if (it.action == ItemAction::Item) {
      // The closure owns the copied line and frees it when the handler goes away, since it.id
      // belongs to a plan that is gone by the time of a click.
      g_signal_connect_data(action, "activate", G_CALLBACK(on_ctx_action),
                            g_strdup(("CTX " + it.id).c_str()),
                            [](gpointer p, GClosure*) { g_free(p); }, GConnectFlags(0));
    } else {
      g_object_set_data(G_OBJECT(action), "kivo-edit", GINT_TO_POINTER(int(it.action)));
      g_signal_connect(action, "activate", G_CALLBACK(on_edit_action), view);
    }
    webkit_context_menu_append(
        menu, webkit_context_menu_item_new_from_gaction(G_ACTION(action), it.label.c_str(),
                                                         nullptr));
    // The menu item holds its own reference, so only the one from creation is dropped.
    g_object_unref(action);
  }
}

// TRUE tells WebKit to show no menu. The earlier handler goes first, and when it returns TRUE the
// menu is left as it is.
gboolean kivo_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                           WebKitHitTestResult* hit) {
  if (g_orig_context_menu && g_orig_context_menu(view, menu, event, hit)) return TRUE;
  if (g_ctx_active) {
    webkit_context_menu_remove_all(menu);
    std::vector<PlannedItem> items;
    // The specs are only read here; true turns role entries into the stock editing rows.
    plan_items(g_ctx_items, true, items);
    int serial = 0;
    build_ctx_into(menu, items, view, serial);
  } else if (g_ctx_suppress) {
    webkit_context_menu_remove_all(menu);
  }
  // An empty menu is not shown at all.
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace

// Every web view, whichever window it is in, goes through the class handler.
void install_ctx_hook() {
  static bool done = false;
  // A second run would store kivo_context_menu as its own earlier handler, and the next menu would
  // recurse without end.
  if (done) return;
  done = true;
  auto* klass = static_cast<WebKitWebViewClass*>(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
  g_orig_context_menu = klass->context_menu;
  klass->context_menu = kivo_context_menu;
}

// nullopt means the key is not one of these queries; the text "null" means it is, but no popup or
// row matches.
std::optional<std::string> popup_query_json(std::string_view key) {
  if (key == "debug:popuptree") {
    const auto open = open_root_popups();
    return open.empty() ? "null" : shown_rows_json(shown_rows(open.front()));
  }
  constexpr std::string_view rect = "debug:popuprect:";
  if (key.substr(0, rect.size()) != rect) return std::nullopt;
  // Popups are searched in the order open_root_popups gives them, and the first row with the label
  // wins.
  for (GtkWidget* menu : open_root_popups())
    if (GtkWidget* row = find_labelled(menu, key.substr(rect.size())))
      return widget_rect_json(row);
  return "null";
}

void do_ctx(webview_t, std::unique_ptr<Req> req) {
  auto& r = static_cast<CtxReq&>(*req);
  // Items and flag are replaced together, so rows from an earlier block cannot stay behind. The
  // cast relies on the caller routing only CtxReq here.
  g_ctx_items = std::move(r.items);
  g_ctx_active = r.active;
}

void do_ctx_suppress(webview_t, std::unique_ptr<Req> req) {
  g_ctx_suppress = static_cast<CtxSuppressReq&>(*req).value;
}

}  // namespace kivo
