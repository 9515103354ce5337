/* A window that takes file drops, as a file manager would, and writes the
 * URIs of each drop to standard output, one a line, then "--".
 * Usage: drop_target X Y */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static void on_received(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data,
                        guint info, guint time, gpointer user) {
  (void)w; (void)x; (void)y; (void)info; (void)user;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) printf("%s\n", *u);
  printf("--\n");
  fflush(stdout);
  g_strfreev(uris);
  gtk_drag_finish(ctx, TRUE, FALSE, time);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "drop target");
  gtk_window_set_default_size(GTK_WINDOW(win), 300, 300);
  if (argc > 2) gtk_window_move(GTK_WINDOW(win), atoi(argv[1]), atoi(argv[2]));
  gtk_drag_dest_set(win, GTK_DEST_DEFAULT_ALL, NULL, 0, GDK_ACTION_COPY);
  gtk_drag_dest_add_uri_targets(win);
  g_signal_connect(win, "drag-data-received", G_CALLBACK(on_received), NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(win);
  printf("ready\n");
  fflush(stdout);
  gtk_main();
  return 0;
}
