// A small GTK3 program to drag from, as a file manager would: a window
// titled "drag source" at a given place whose whole area starts a drag of
// the given files (as a text/uri-list) or of the given text.
//   kivo_drag_source files|text X Y ITEM...
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string g_mode;
std::vector<std::string> g_items;

void drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  if (g_mode == "files") {
    std::vector<gchar*> uris;
    for (const auto& path : g_items) uris.push_back(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
    for (gchar* u : uris) g_free(u);
  } else {
    std::string text;
    for (const auto& t : g_items) text += (text.empty() ? "" : "\n") + t;
    gtk_selection_data_set_text(data, text.c_str(), -1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) return 2;
  g_mode = argv[1];
  for (int i = 4; i < argc; ++i) g_items.emplace_back(argv[i]);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[2]), std::atoi(argv[3]));
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  if (g_mode == "files")
    gtk_drag_source_add_uri_targets(area);
  else
    gtk_drag_source_add_text_targets(area);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(drag_data_get), nullptr);
  g_signal_connect(area, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
    g_print("drag ended\n");
  }), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
