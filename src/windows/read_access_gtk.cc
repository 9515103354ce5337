#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/web_data_gtk.h"
#include "windows/read_access.h"
#include "windows/windows.h"

namespace kivo {

namespace {

// Every root granted so far; a content process started later gets them all.
std::vector<std::string> g_read_roots;

void on_initialize_extensions(WebKitWebContext* context, gpointer) {
  std::vector<const char*> roots;
  for (const auto& r : g_read_roots) roots.push_back(r.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new_strv(roots.data(), static_cast<gssize>(roots.size())));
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
  std::string real = root;
  if (char* r = realpath(root.c_str(), nullptr)) {
    real = r;
    free(r);
  }
  bool known = false;
  for (const auto& r : g_read_roots) known = known || r == real;
  if (!known) g_read_roots.push_back(real);
  if (view) {
    // Sent ahead of the load on the same channel, so the page's content
    // process knows the root before the first file request.
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new("kivo.read-root", g_variant_new_string(real.c_str())),
        nullptr, nullptr, nullptr);
  }
}

}  // namespace kivo
