#include "menus/menu_widgets_gtk.h"

namespace kivo {

namespace {

// Whether a row keeps room for a check mark. Rows of menus made from a menu
// model are all check-item widgets, and only those of check actions keep
// that room, so the widget class alone does not tell.
bool has_check_slot(GtkWidget* w) {
  if (!GTK_IS_CHECK_MENU_ITEM(w)) return false;
  gint size = 0;
  gtk_menu_item_toggle_size_request(GTK_MENU_ITEM(w), &size);
  return size > 0;
}

}  // namespace

// The stock theme draws a menu separator as a one-pixel line at a tenth of
// the text colour with no space around it: between two rows it cannot be
// told from the rows' own edges.
void install_menu_style() {
  static bool done = false;
  GdkScreen* screen = gdk_screen_get_default();
  if (done || !screen) return;
  done = true;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  "menu > separator, .menu > separator, .context-menu > separator {"
                                  " margin: 4px 0; min-height: 1px;"
                                  " background-color: alpha(currentColor, 0.3); }",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

std::vector<ShownRow> shown_rows(GtkWidget* shell) {
  std::vector<ShownRow> out;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = kids; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (!GTK_IS_MENU_ITEM(w) || !gtk_widget_get_visible(w)) continue;
    ShownRow r;
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      r.kind = ShownRow::Kind::Separator;
      out.push_back(std::move(r));
      continue;
    }
    if (has_check_slot(w)) {
      r.kind = ShownRow::Kind::Check;
      r.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w));
    }
    const char* t = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    r.label = t ? t : "";
    r.enabled = gtk_widget_get_sensitive(w);
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) r.submenu = shown_rows(sub);
    out.push_back(std::move(r));
  }
  g_list_free(kids);
  return out;
}

GtkWidget* find_labelled(GtkWidget* shell, std::string_view label) {
  GList* kids = gtk_container_get_children(GTK_CONTAINER(shell));
  GtkWidget* found = nullptr;
  for (GList* l = kids; l && !found; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (!GTK_IS_MENU_ITEM(w)) continue;
    const char* t = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    if (t && label == t) found = w;
    else if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)))
      found = find_labelled(sub, label);
  }
  g_list_free(kids);
  return found;
}

std::string widget_rect_json(GtkWidget* w) {
  if (!w || !gtk_widget_get_mapped(w)) return "null";
  GtkWidget* top = gtk_widget_get_toplevel(w);
  GdkWindow* gw = gtk_widget_get_window(top);
  int tx = 0, ty = 0, ox = 0, oy = 0;
  if (!gw || !gtk_widget_translate_coordinates(w, top, 0, 0, &tx, &ty)) return "null";
  gdk_window_get_origin(gw, &ox, &oy);
  ox += tx, oy += ty;
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  return "{\"x\":" + std::to_string(ox) + ",\"y\":" + std::to_string(oy) + ",\"width\":" +
         std::to_string(a.width) + ",\"height\":" + std::to_string(a.height) + "}";
}

std::vector<GtkWidget*> open_root_popups() {
  std::vector<GtkWidget*> out;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    auto* win = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(win) != GTK_WINDOW_POPUP) continue;
    GtkWidget* menu = gtk_bin_get_child(GTK_BIN(win));
    if (!menu || !GTK_IS_MENU(menu) || !gtk_widget_get_mapped(menu)) continue;
    GtkWidget* from = gtk_menu_get_attach_widget(GTK_MENU(menu));
    if (from && GTK_IS_MENU_ITEM(from)) continue;
    out.push_back(menu);
  }
  g_list_free(tops);
  return out;
}

}  // namespace kivo
