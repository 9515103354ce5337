// "DRAGOUT": real files dragged out of a page into other applications, as
// a GTK drag of text/uri-list started from the press the page is handling.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "services/keys.h"
#include "windows/windows.h"

namespace kivo {

namespace {

constexpr int kIconSize = 32;

// What the window's drag carries: set on each drag, read by drag-data-get.
struct DragData {
  std::vector<std::string> uris;
};

void on_drag_data_get(GtkWidget* widget, GdkDragContext*, GtkSelectionData* data, guint, guint,
                      gpointer) {
  auto* d = static_cast<DragData*>(g_object_get_data(G_OBJECT(widget), "kivo-dragout"));
  if (!d) return;
  std::vector<gchar*> uris;
  for (std::string& u : d->uris) uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

// The file's icon from the desktop's icon theme, or a generic one.
GdkPixbuf* file_icon(const std::string& path) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  GFile* f = g_file_new_for_path(path.c_str());
  GFileInfo* info = g_file_query_info(f, G_FILE_ATTRIBUTE_STANDARD_ICON, G_FILE_QUERY_INFO_NONE,
                                      nullptr, nullptr);
  g_object_unref(f);
  GdkPixbuf* pb = nullptr;
  if (info) {
    if (GIcon* icon = g_file_info_get_icon(info)) {
      if (GtkIconInfo* ii = gtk_icon_theme_lookup_by_gicon(theme, icon, kIconSize,
                                                           GTK_ICON_LOOKUP_FORCE_SIZE)) {
        pb = gtk_icon_info_load_icon(ii, nullptr);
        g_object_unref(ii);
      }
    }
    g_object_unref(info);
  }
  if (!pb)
    pb = gtk_icon_theme_load_icon(theme, "text-x-generic", kIconSize, GTK_ICON_LOOKUP_FORCE_SIZE,
                                  nullptr);
  return pb;
}

// The drag's one picture: every item's, as the layout places them; the
// pointer sits where the first item's centre is.
cairo_surface_t* drag_surface(const DragOutReq& r) {
  GdkPixbuf* image = r.image.empty() ? nullptr : gdk_pixbuf_new_from_file(r.image.c_str(), nullptr);
  DragRect image_size{0, 0, 0, 0};
  if (image) {
    image_size.width = gdk_pixbuf_get_width(image);
    image_size.height = gdk_pixbuf_get_height(image);
  }
  const DragPicture p = drag_picture(r.paths.size(), image ? &image_size : nullptr);
  cairo_surface_t* s = cairo_image_surface_create(
      CAIRO_FORMAT_ARGB32, static_cast<int>(p.bounds.width + 0.5), static_cast<int>(p.bounds.height + 0.5));
  cairo_t* cr = cairo_create(s);
  // Later items under earlier ones, so the first is on top.
  for (size_t k = p.items.size(); k-- > 0;) {
    const DragRect& at = p.items[k];
    GdkPixbuf* pb = k == 0 && image ? g_object_ref(image) : file_icon(r.paths[k]);
    if (!pb) continue;
    cairo_save(cr);
    cairo_translate(cr, at.x - p.bounds.x, at.y - p.bounds.y);
    cairo_scale(cr, at.width / gdk_pixbuf_get_width(pb), at.height / gdk_pixbuf_get_height(pb));
    gdk_cairo_set_source_pixbuf(cr, pb, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    g_object_unref(pb);
  }
  cairo_destroy(cr);
  if (image) g_object_unref(image);
  cairo_surface_set_device_offset(s, p.bounds.x, p.bounds.y);
  return s;
}

}  // namespace

void do_dragout(webview_t w, std::unique_ptr<Req> req) {
  auto& r = static_cast<DragOutReq&>(*req);
  if (r.paths.empty()) return;
  GtkWindow* win = window_for_id(w, r.window);
  if (!win) return;
  // The page's own press, still down: the event that carried it is long
  // gone by the time the backend has answered, but the button is not up.
  if (!g_object_get_data(G_OBJECT(win), "kivo-press")) return;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(win)));
  GdkModifierType mask{};
  if (!gw || !seat) return;
  gdk_window_get_device_position(gw, gdk_seat_get_pointer(seat), nullptr, nullptr, &mask);
  if (!(mask & GDK_BUTTON1_MASK)) return;

  auto* data = new DragData;
  for (const std::string& path : r.paths) {
    GFile* f = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(f);
    if (uri) data->uris.push_back(uri);
    g_free(uri);
    g_object_unref(f);
  }
  g_object_set_data_full(G_OBJECT(win), "kivo-dragout", data,
                         [](gpointer p) { delete static_cast<DragData*>(p); });
  if (!g_object_get_data(G_OBJECT(win), "kivo-dragout-wired")) {
    g_signal_connect(win, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
    g_object_set_data(G_OBJECT(win), "kivo-dragout-wired", GINT_TO_POINTER(1));
  }
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  GdkDragContext* ctx = gtk_drag_begin_with_coordinates(GTK_WIDGET(win), targets, GDK_ACTION_COPY,
                                                        1, nullptr, -1, -1);
  gtk_target_list_unref(targets);
  if (!ctx) return;
  // The press is the drag's now, as it is a window drag's.
  g_object_set_data(G_OBJECT(win), "kivo-press", nullptr);
  cairo_surface_t* s = drag_surface(r);
  gtk_drag_set_icon_surface(ctx, s);
  cairo_surface_destroy(s);
}

}  // namespace kivo
