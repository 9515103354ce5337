/* The yardstick for the launcher's navigations: a bare WebKitGTK program
 * that loads a page, then has the page go to the next one as soon as each
 * has finished loading, N times. No policy, no socket: what the engine
 * itself takes.
 *
 *   bench_bare_nav <base-url> <count>
 *
 * Prints "nav_ms <ms>": the time from the first page-started navigation to
 * the last one's finished load. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static int g_count, g_done = -1;
static gint64 g_start;

static void next(WebKitWebView* view) {
  char script[128];
  snprintf(script, sizeof script, "location.href = '/p%d?%d'", g_done % 2, g_done);
  webkit_web_view_evaluate_javascript(view, script, -1, NULL, NULL, NULL, NULL, NULL);
}

static void on_load(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  (void)data;
  if (ev != WEBKIT_LOAD_FINISHED) return;
  if (++g_done == 0) g_start = g_get_monotonic_time();
  if (g_done == g_count) {
    printf("nav_ms %.3f\n", (double)(g_get_monotonic_time() - g_start) / 1000.0);
    fflush(stdout);
    gtk_main_quit();
    return;
  }
  next(view);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <base-url> <count>\n", argv[0]);
    return 1;
  }
  if (!gtk_init_check(&argc, &argv)) {
    fputs("bench_bare_nav: no display\n", stderr);
    return 3;
  }
  g_count = atoi(argv[2]);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 640);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  char* first = g_strconcat(argv[1], "/p0?first", NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), first);
  g_free(first);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
