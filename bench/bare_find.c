/* The engine's own find on a page, without the launcher: loads the page,
 * then runs the same search as the launcher's "FIND" one after another
 * and prints each one's time (from the call to the engine's answer) in
 * microseconds, one per line.
 *
 *   bench_bare_find <page.html> <term> <rounds> */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static WebKitFindController* g_fc;
static const char* g_term;
static int g_rounds, g_done;
static gint64 g_started;

static void next_search(void) {
  if (g_done == g_rounds) {
    gtk_main_quit();
    return;
  }
  g_started = g_get_monotonic_time();
  webkit_find_controller_search(g_fc, g_term,
                                WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND,
                                1000);
}

static void on_answer(void) {
  printf("%lld\n", (long long)(g_get_monotonic_time() - g_started));
  fflush(stdout);
  g_done++;
  next_search();
}

static void on_found(WebKitFindController* fc, guint n, gpointer data) {
  (void)fc, (void)n, (void)data;
  on_answer();
}

static void on_failed(WebKitFindController* fc, gpointer data) {
  (void)fc, (void)data;
  fprintf(stderr, "bare find: not found\n");
  exit(1);
}

static void on_load(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  (void)view, (void)data;
  if (ev == WEBKIT_LOAD_FINISHED) next_search();
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <page.html> <term> <rounds>\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  g_term = argv[2];
  g_rounds = atoi(argv[3]);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 960, 640);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(win), view);
  g_fc = webkit_web_view_get_find_controller(WEBKIT_WEB_VIEW(view));
  g_signal_connect(g_fc, "found-text", G_CALLBACK(on_found), NULL);
  g_signal_connect(g_fc, "failed-to-find-text", G_CALLBACK(on_failed), NULL);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  gtk_widget_show_all(win);
  char* uri = g_filename_to_uri(argv[1], NULL, NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_main();
  return 0;
}
