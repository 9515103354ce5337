// Runs inside every web content process. Keeps local pages to the folders
// the launcher granted them: a file: request outside every granted root is
// cancelled before it is made.
#include <stdlib.h>
#include <webkit2/webkit-web-extension.h>

#include <mutex>
#include <string>
#include <vector>

#include "windows/read_access.h"

namespace {

std::mutex g_mutex;
std::vector<std::string> g_roots;

void add_root(const char* root) {
  if (!root || !*root) return;
  std::lock_guard lock(g_mutex);
  for (const auto& r : g_roots)
    if (r == root) return;
  g_roots.emplace_back(root);
}

// Symbolic links are followed first, so a link inside a root cannot lead
// out of it.
std::string resolved(const char* path) {
  if (char* real = realpath(path, nullptr)) {
    std::string out = real;
    free(real);
    return out;
  }
  return kivo::standardize_path(path);
}

bool allowed(const char* uri) {
  char* path = g_filename_from_uri(uri, nullptr, nullptr);
  if (!path) return false;
  std::string p = resolved(path);
  g_free(path);
  std::lock_guard lock(g_mutex);
  for (const auto& r : g_roots)
    if (kivo::path_within(p, r)) return true;
  return false;
}

gboolean on_send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*,
                         gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri || g_ascii_strncasecmp(uri, "file:", 5) != 0) return FALSE;
  return !allowed(uri);  // TRUE cancels the load
}

gboolean on_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "kivo.read-root") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING))
    add_root(g_variant_get_string(params, nullptr));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) {
  auto* v = const_cast<GVariant*>(data);
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize n = 0;
    const gchar** roots = g_variant_get_strv(v, &n);
    for (gsize i = 0; i < n; ++i) add_root(roots[i]);
    g_free(roots);
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
