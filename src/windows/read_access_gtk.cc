#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <map>
#include <string>

#include "core/web_data_gtk.h"
#include "windows/read_access.h"
#include "windows/windows.h"

namespace kivo {

namespace {

// The root of each web view's page, by page id. A content process gets the
// whole table when it starts (a view's load may move to a new process) and
// checks every file request against the root of the page that makes it, so
// one window's grant never opens files to another window.
std::map<guint64, std::string> g_page_roots;

void on_initialize_extensions(WebKitWebContext* context, gpointer) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(ts)"));
  for (const auto& [page, root] : g_page_roots) g_variant_builder_add(&b, "(ts)", page, root.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_builder_end(&b));
}

const char kForgetKey[] = "kivo-read-root-forget";

void forget_on_destroy(WebKitWebView* view) {
  if (g_object_get_data(G_OBJECT(view), kForgetKey)) return;
  g_object_set_data(G_OBJECT(view), kForgetKey, GINT_TO_POINTER(1));
  g_signal_connect(view, "destroy", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                     g_page_roots.erase(webkit_web_view_get_page_id(v));
                   }),
                   nullptr);
}

}  // namespace

bool install_read_access_guard(const std::string& exe_dir) {
  std::string dir = exe_dir + "/webext";
  std::string module = dir + "/libkivo-webext.so";
  if (!g_file_test(module.c_str(), G_FILE_TEST_IS_REGULAR)) {
    std::fprintf(stderr,
                 "launcher: %s is missing: pages cannot call the backend and local pages "
                 "can read any file\n",
                 module.c_str());
    return false;
  }
  WebKitWebContext* context = app_web_context();
  webkit_web_context_set_web_extensions_directory(context, dir.c_str());
  g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(on_initialize_extensions),
                   nullptr);
  return true;
}

void grant_read_access(WebKitWebView* view, const std::string& root) {
  if (!view) return;
  std::string real = root;
  if (root.empty()) {
    g_page_roots.erase(webkit_web_view_get_page_id(view));
  } else {
    if (char* r = realpath(root.c_str(), nullptr)) {
      real = r;
      free(r);
    }
    g_page_roots[webkit_web_view_get_page_id(view)] = real;
    forget_on_destroy(view);
  }
  // Sent ahead of the load on the same channel, so the page's content
  // process knows the root before the first file request. An empty root
  // takes the page's file access away.
  webkit_web_view_send_message_to_page(
      view, webkit_user_message_new("kivo.read-root", g_variant_new_string(real.c_str())),
      nullptr, nullptr, nullptr);
}

}  // namespace kivo
