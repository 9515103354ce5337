/* The yardstick for a page call's round trip: the least a WebKitGTK program
 * does to answer a page. The page posts "<seq>:<payload>" to the script
 * message handler "kivo"; the handler answers at once, in the UI process,
 * by evaluating window.__kivoResolve(<seq>,true,<answer as a string>) in
 * the page. No socket, no second thread, no content-process module: what
 * the launcher costs on top of this is its own.
 *
 *   bench_bare_roundtrip <page.html> <control-socket> <bootstrap.js>
 *
 * The bootstrap (the page's promise table and resolver) is injected at
 * document start, as the launcher does. The driver talks to this program
 * over the control socket: each line it sends is a script to evaluate in
 * the page; for each call whose method is "b.report" this program writes
 * one line back, "REPORT <payload>\t<arrival times in us, comma separated>",
 * with the arrival time of every call since the previous report.
 *
 * Answers by method: "b.echo" gets its own payload back, everything else
 * {"ok":true}. SIGTERM, SIGINT or the driver closing the socket end it. */
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static WebKitWebView* g_view;
static int g_ctl = -1;
static GArray* g_arrivals; /* gint64, us */
static GString* g_ctl_in;

static gboolean quit_on_signal(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

static void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= (size_t)w;
  }
}

/* A JSON string literal: runs of plain bytes are copied whole. */
static void append_json_string(GString* out, const char* s, size_t n) {
  static const char hex[] = "0123456789abcdef";
  g_string_append_c(out, '"');
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)s[i];
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    g_string_append_len(out, s + run, (gssize)(i - run));
    run = i + 1;
    switch (c) {
      case '"': g_string_append(out, "\\\""); break;
      case '\\': g_string_append(out, "\\\\"); break;
      case '\n': g_string_append(out, "\\n"); break;
      case '\t': g_string_append(out, "\\t"); break;
      case '\r': g_string_append(out, "\\r"); break;
      default:
        g_string_append(out, "\\u00");
        g_string_append_c(out, hex[c >> 4]);
        g_string_append_c(out, hex[c & 0xf]);
    }
  }
  g_string_append_len(out, s + run, (gssize)(n - run));
  g_string_append_c(out, '"');
}

static gboolean has_method(const char* payload, const char* method) {
  static const char head[] = "{\"method\":\"";
  size_t h = sizeof head - 1, m = strlen(method);
  return strncmp(payload, head, h) == 0 && strncmp(payload + h, method, m) == 0 &&
         payload[h + m] == '"';
}

static void report(const char* payload) {
  GString* line = g_string_new("REPORT ");
  g_string_append(line, payload);
  g_string_append_c(line, '\t');
  for (guint i = 0; i < g_arrivals->len; ++i)
    g_string_append_printf(line, i ? ",%" G_GINT64_FORMAT : "%" G_GINT64_FORMAT,
                           g_array_index(g_arrivals, gint64, i));
  g_string_append_c(line, '\n');
  write_all(g_ctl, line->str, line->len);
  g_string_free(line, TRUE);
  g_array_set_size(g_arrivals, 0);
}

static void on_call(WebKitUserContentManager* ucm, WebKitJavascriptResult* result, gpointer data) {
  (void)ucm;
  (void)data;
  const gint64 now = g_get_monotonic_time();
  g_array_append_val(g_arrivals, now);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gsize len = 0;
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  const char* body = g_bytes_get_data(bytes, &len);
  const char* colon = memchr(body, ':', len);
  if (!colon) {
    g_bytes_unref(bytes);
    return;
  }
  const char* payload = colon + 1;
  const size_t payload_len = len - (size_t)(payload - body);

  GString* js = g_string_sized_new(64 + (has_method(payload, "b.echo") ? payload_len + payload_len / 8 : 0));
  g_string_append(js, "window.__kivoResolve(");
  g_string_append_len(js, body, colon - body);
  g_string_append(js, ",true,");
  if (has_method(payload, "b.echo"))
    append_json_string(js, payload, payload_len);
  else
    g_string_append(js, "\"{\\\"ok\\\":true}\"");
  g_string_append_c(js, ')');
  webkit_web_view_evaluate_javascript(g_view, js->str, (gssize)js->len, NULL, NULL, NULL, NULL,
                                      NULL);
  g_string_free(js, TRUE);
  if (has_method(payload, "b.report")) report(payload);
  g_bytes_unref(bytes);
}

static gboolean on_control(gint fd, GIOCondition cond, gpointer data) {
  (void)cond;
  (void)data;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  g_string_append_len(g_ctl_in, buf, n);
  char* lf;
  while ((lf = memchr(g_ctl_in->str, '\n', g_ctl_in->len))) {
    const gssize line = lf - g_ctl_in->str;
    webkit_web_view_evaluate_javascript(g_view, g_ctl_in->str, line, NULL, NULL, NULL, NULL,
                                        NULL);
    g_string_erase(g_ctl_in, 0, line + 1);
  }
  return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <page.html> <control-socket> <bootstrap.js>\n", argv[0]);
    return 1;
  }
  if (!gtk_init_check(&argc, &argv)) {
    fputs("bench_bare_roundtrip: no display\n", stderr);
    return 3;
  }
  char* bootstrap = NULL;
  if (!g_file_get_contents(argv[3], &bootstrap, NULL, NULL)) {
    fprintf(stderr, "bench_bare_roundtrip: cannot read %s\n", argv[3]);
    return 1;
  }
  g_ctl = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  g_strlcpy(addr.sun_path, argv[2], sizeof addr.sun_path);
  if (g_ctl < 0 || connect(g_ctl, (struct sockaddr*)&addr, sizeof addr) != 0) {
    fprintf(stderr, "bench_bare_roundtrip: cannot connect to %s\n", argv[2]);
    return 1;
  }
  g_arrivals = g_array_sized_new(FALSE, FALSE, sizeof(gint64), 4096);
  g_ctl_in = g_string_new(NULL);

  char* abs = g_canonicalize_filename(argv[1], NULL);
  char* uri = g_filename_to_uri(abs, NULL, NULL);
  g_free(abs);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      bootstrap, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      NULL, NULL);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  g_signal_connect(ucm, "script-message-received::kivo", G_CALLBACK(on_call), NULL);
  webkit_user_content_manager_register_script_message_handler(ucm, "kivo");
  g_free(bootstrap);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 640);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  g_view = WEBKIT_WEB_VIEW(view);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_unix_signal_add(SIGTERM, quit_on_signal, NULL);
  g_unix_signal_add(SIGINT, quit_on_signal, NULL);
  g_unix_fd_add(g_ctl, G_IO_IN | G_IO_HUP | G_IO_ERR, on_control, NULL);

  webkit_web_view_load_uri(g_view, uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
