/* The yardstick for the launcher's start-up: the least a WebKitGTK program
 * does to show one page in a 960x640 window. No settings, no socket, no
 * reader thread; anything the launcher costs on top of this is its own.
 *
 *   bench_bare_webkit <page.html|http-url>
 *
 * SIGTERM or SIGINT end it through the main loop, like a normal close. */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static gboolean quit_on_signal(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <page.html|http-url>\n", argv[0]);
    return 1;
  }
  if (!gtk_init_check(&argc, &argv)) {
    fputs("bench_bare_webkit: no display\n", stderr);
    return 3;
  }

  char* uri;
  if (strncmp(argv[1], "http://", 7) == 0 || strncmp(argv[1], "https://", 8) == 0) {
    uri = g_strdup(argv[1]);
  } else {
    char* abs = g_canonicalize_filename(argv[1], NULL);
    uri = g_filename_to_uri(abs, NULL, NULL);
    g_free(abs);
    if (!uri) {
      fprintf(stderr, "bench_bare_webkit: bad path %s\n", argv[1]);
      return 1;
    }
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 640);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_unix_signal_add(SIGTERM, quit_on_signal, NULL);
  g_unix_signal_add(SIGINT, quit_on_signal, NULL);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
