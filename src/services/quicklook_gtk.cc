// "QUICKLOOK": a preview window of our own. It shows one of the backend's
// files at a time (Left and Right move between them, Escape closes),
// titled with the file's name: pictures, PDFs, videos and icons as the
// thumbnails are made, at the window's size; text as text, up to a bound;
// a missing file as a placeholder.
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>

#include "services/capture.h"
#include "services/services_gtk.h"

namespace kivo {

namespace {

// The most text shown of a text file.
constexpr gsize kQlTextBytes = 256 * 1024;

struct KivoQLSource {
  std::vector<std::string> items;
  int index = 0;
  GtkWidget* window = nullptr;
  GtkWidget* content = nullptr;  // the window's one child, replaced per item
  unsigned shown = 0;            // counts items shown, so a late picture is dropped
};
KivoQLSource* g_ql_source = nullptr;

void set_content(GtkWidget* w) {
  if (g_ql_source->content) gtk_widget_destroy(g_ql_source->content);
  g_ql_source->content = w;
  gtk_container_add(GTK_CONTAINER(g_ql_source->window), w);
  gtk_widget_show_all(w);
}

GtkWidget* placeholder(const std::string& text) {
  GtkWidget* l = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
  return l;
}

bool is_text(const std::string& path) {
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
  GFile* f = g_file_new_for_path(path.c_str());
  if (GFileInfo* fi = g_file_query_info(f, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                        G_FILE_QUERY_INFO_NONE, nullptr, nullptr)) {
    if (const char* t = g_file_info_get_content_type(fi)) {
      g_free(type);
      type = g_strdup(t);
    }
    g_object_unref(fi);
  }
  g_object_unref(f);
  const bool text = type && g_content_type_is_a(type, "text/plain");
  g_free(type);
  return text;
}

GtkWidget* text_view(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    text.resize(kQlTextBytes);
    text.resize(std::fread(text.data(), 1, kQlTextBytes, f));
    std::fclose(f);
  }
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(view), TRUE);
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), valid, -1);
  g_free(valid);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_container_add(GTK_CONTAINER(scroll), view);
  return scroll;
}

void show_item() {
  KivoQLSource* s = g_ql_source;
  if (s->items.empty()) return;
  const std::string path = s->items[static_cast<size_t>(s->index)];
  gtk_window_set_title(GTK_WINDOW(s->window), ql_title(path).c_str());
  const unsigned shown = ++s->shown;
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
    return set_content(placeholder("No such file:\n" + path));
  if (is_text(path)) return set_content(text_view(path));
  set_content(placeholder("Loading " + ql_title(path) + "…"));
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(s->window), &w, &h);
  // The window's size is the box: small pictures stay as they are.
  make_thumbnail(path, std::max(w, h), [shown, w, h](const std::string& png, const std::string& error) {
    if (!g_ql_source || g_ql_source->shown != shown) return;
    GdkPixbuf* pb = nullptr;
    if (!png.empty()) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                  nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* got = gdk_pixbuf_loader_get_pixbuf(loader)) pb = GDK_PIXBUF(g_object_ref(got));
      } else {
        gdk_pixbuf_loader_close(loader, nullptr);
      }
      g_object_unref(loader);
    }
    if (!pb) return set_content(placeholder(error.empty() ? "No preview" : error));
    // The picture fits the window's width and height, not only its longer side.
    const int pw = gdk_pixbuf_get_width(pb), ph = gdk_pixbuf_get_height(pb);
    if (pw > w || ph > h) {
      const double k = std::min(static_cast<double>(w) / pw, static_cast<double>(h) / ph);
      GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pb, std::max(1, static_cast<int>(pw * k)),
                                                  std::max(1, static_cast<int>(ph * k)),
                                                  GDK_INTERP_BILINEAR);
      g_object_unref(pb);
      pb = scaled;
    }
    set_content(gtk_image_new_from_pixbuf(pb));
    g_object_unref(pb);
  });
}

gboolean on_key(GtkWidget* w, GdkEventKey* e, gpointer) {
  KivoQLSource* s = g_ql_source;
  const int n = static_cast<int>(s->items.size());
  if (e->keyval == GDK_KEY_Left || e->keyval == GDK_KEY_Right) {
    const int next = ql_step(s->index, n, e->keyval == GDK_KEY_Left ? -1 : +1);
    if (next != s->index) {
      s->index = next;
      show_item();
    }
    return TRUE;
  }
  if (e->keyval == GDK_KEY_Escape) {
    gtk_widget_hide(w);
    return TRUE;
  }
  return FALSE;
}

void ensure_window() {
  if (!g_ql_source) g_ql_source = new KivoQLSource;
  if (g_ql_source->window) return;
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 720, 540);
  gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_DIALOG);
  g_signal_connect(w, "key-press-event", G_CALLBACK(on_key), nullptr);
  // Closing the window hides it; the next preview shows it again.
  g_signal_connect(w, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  g_ql_source->window = w;
}

}  // namespace

void do_quicklook(webview_t, std::unique_ptr<Req> req) {
  auto* r = static_cast<QLReq*>(req.get());
  if (r->paths.empty()) {
    if (g_ql_source && g_ql_source->window && gtk_widget_get_visible(g_ql_source->window))
      gtk_widget_hide(g_ql_source->window);
    return;
  }
  ensure_window();
  g_ql_source->items = std::move(r->paths);
  g_ql_source->index = 0;
  gtk_widget_show(g_ql_source->window);
  show_item();
  gtk_window_present(GTK_WINDOW(g_ql_source->window));
}

}  // namespace kivo
