// Runs inside every web content process. It gives every frame the page
// bridge's message channel, tagged with facts only this process can vouch
// for (main frame or not, the frame's origin), and it keeps local pages to
// the folders the launcher granted them: a file: request outside every
// granted root is cancelled before it is made.
#include <stdlib.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "core/utf8.h"
#include "windows/read_access.h"

extern const char kMediaWatchJs[];
extern const char kDropGuardJs[];

namespace {

WebKitWebExtension* g_extension = nullptr;
// A world of our own: page script cannot reach or alter what is read there.
WebKitScriptWorld* g_probe_world = nullptr;

// Each page's read-access root, by page id; a page without one reads no
// file.
std::mutex g_mutex;
std::map<guint64, std::string> g_roots;

void set_root(guint64 page, const char* root) {
  std::lock_guard lock(g_mutex);
  if (root && *root)
    g_roots[page] = root;
  else
    g_roots.erase(page);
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

bool allowed(guint64 page, const char* uri) {
  // The query and fragment are not part of the file; a "?" or "#" that is
  // part of its name comes percent-encoded.
  const std::string file(uri, std::strcspn(uri, "?#"));
  char* path = g_filename_from_uri(file.c_str(), nullptr, nullptr);
  if (!path) return false;
  std::string p = resolved(path);
  g_free(path);
  std::lock_guard lock(g_mutex);
  auto it = g_roots.find(page);
  return it != g_roots.end() && kivo::path_within(p, it->second);
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*,
                         gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri || g_ascii_strncasecmp(uri, "file:", 5) != 0) return FALSE;
  return !allowed(webkit_web_page_get_id(page), uri);  // TRUE cancels the load
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "kivo.read-root") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING))
    set_root(webkit_web_page_get_id(page), g_variant_get_string(params, nullptr));
  return TRUE;
}

void watch_media(WebKitFrame* frame);

// ---- The bridge channel ----

// One per document of a frame: the window object it was made for is
// cleared when the frame moves on to another document.
struct FrameRef {
  guint64 page_id;
  WebKitFrame* frame;  // owned reference
  // A document's origin never changes, so it is read on the first call
  // instead of evaluating script on every one.
  std::string origin;
};

// The frame's serialized origin ("null" for opaque ones), read in our own
// world so that page script cannot fake it.
std::string frame_origin(WebKitFrame* frame) {
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, g_probe_world);
  std::string origin = "null";
  if (JSCValue* v = jsc_context_evaluate(ctx, "self.origin", -1)) {
    if (jsc_value_is_string(v)) {
      char* s = jsc_value_to_string(v);
      if (s && *s) origin = s;
      g_free(s);
    }
    g_object_unref(v);
  }
  g_object_unref(ctx);
  return origin;
}

// The page's text as UTF-8. The engine's own conversion ends at the first
// lone surrogate and drops the rest; such text takes the long way, through
// the engine's JSON (which escapes lone surrogates), each becoming U+FFFD.
GBytes* page_text_utf8(JSCValue* text) {
  GBytes* bytes = jsc_value_to_string_as_bytes(text);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  JSCValue* length = jsc_value_object_get_property(text, "length");
  const bool whole = jsc_value_is_number(length) &&
                     jsc_value_to_double(length) == kivo::utf16_units(std::string_view(data, size));
  g_object_unref(length);
  if (whole) return bytes;
  g_bytes_unref(bytes);
  char* json = jsc_value_to_json(text, 0);
  auto mended = kivo::json_string_utf8(json ? json : "");
  g_free(json);
  if (!mended) return g_bytes_new(nullptr, 0);
  auto* kept = new std::string(std::move(*mended));
  return g_bytes_new_with_free_func(kept->data(), kept->size(),
                                    [](gpointer p) { delete static_cast<std::string*>(p); }, kept);
}

// window.webkit.messageHandlers.kivo.postMessage(body)
void post_message(JSCValue* body, gpointer data) {
  auto* ref = static_cast<FrameRef*>(data);
  if (!jsc_value_is_string(body)) return;  // only text crosses the bridge
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, ref->page_id);
  if (!page) return;
  GBytes* text = page_text_utf8(body);
  if (ref->origin.empty()) ref->origin = frame_origin(ref->frame);
  GVariant* params = g_variant_new(
      "(@aybs)", g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, text, TRUE),
      webkit_frame_is_main_frame(ref->frame), ref->origin.c_str());
  g_bytes_unref(text);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("kivo.call", params),
                                       nullptr, nullptr, nullptr);
}

void free_frame_ref(gpointer data) {
  auto* ref = static_cast<FrameRef*>(data);
  g_object_unref(ref->frame);
  delete ref;
}

void define_fixed(JSCValue* object, const char* name, JSCValue* value) {
  jsc_value_object_define_property_data(object, name, JSC_VALUE_PROPERTY_ENUMERABLE, value);
}

void guard_drops(WebKitFrame* frame) {
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, g_probe_world);
  if (JSCValue* r = jsc_context_evaluate(ctx, kDropGuardJs, -1)) g_object_unref(r);
  g_object_unref(ctx);
}

// Before any script of a new document runs: window.webkit.messageHandlers.
// kivo.postMessage, fixed in place so a page cannot swap it out.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* ref = new FrameRef{webkit_web_page_get_id(page), WEBKIT_FRAME(g_object_ref(frame)), {}};
  JSCValue* post = jsc_value_new_function(ctx, "postMessage", G_CALLBACK(post_message), ref,
                                          free_frame_ref, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
  JSCValue* handler = jsc_value_new_object(ctx, nullptr, nullptr);
  JSCValue* handlers = jsc_value_new_object(ctx, nullptr, nullptr);
  JSCValue* webkit = jsc_value_new_object(ctx, nullptr, nullptr);
  define_fixed(handler, "postMessage", post);
  define_fixed(handlers, "kivo", handler);
  define_fixed(webkit, "messageHandlers", handlers);
  JSCValue* global = jsc_context_get_global_object(ctx);
  define_fixed(global, "webkit", webkit);
  for (JSCValue* v : {post, handler, handlers, webkit, global}) g_object_unref(v);
  g_object_unref(ctx);
  watch_media(frame);
  guard_drops(frame);
}


// ---- Media elements and the loopback route ----

struct MintRequest {
  JSCValue* callback;  // owned
};

void mint_answered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* req = static_cast<MintRequest*>(data);
  WebKitUserMessage* reply =
      webkit_web_extension_send_message_to_context_finish(WEBKIT_WEB_EXTENSION(source), result,
                                                          nullptr);
  const char* route = "";
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING))
    route = g_variant_get_string(params, nullptr);
  if (JSCValue* r = jsc_value_function_call(req->callback, G_TYPE_STRING, route, G_TYPE_NONE))
    g_object_unref(r);
  if (reply) g_object_unref(reply);
  g_object_unref(req->callback);
  delete req;
}

// mint(url, callback) in our world: asks the launcher for the loopback URL
// of a kivo-media: URL on behalf of this frame's origin; the callback gets
// it, or "" when refused.
void mint(const char* url, JSCValue* callback, gpointer data) {
  auto* frame = static_cast<WebKitFrame*>(data);
  if (!url || !jsc_value_is_function(callback)) return;
  GVariant* params = g_variant_new("(ss)", url, frame_origin(frame).c_str());
  auto* req = new MintRequest{JSC_VALUE(g_object_ref(callback))};
  webkit_web_extension_send_message_to_context(
      g_extension, webkit_user_message_new("kivo.media-route", params), nullptr, mint_answered,
      req);
}

void watch_media(WebKitFrame* frame) {
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, g_probe_world);
  JSCValue* fn = jsc_value_new_function(ctx, "mint", G_CALLBACK(mint), g_object_ref(frame),
                                        g_object_unref, G_TYPE_NONE, 2, G_TYPE_STRING,
                                        JSC_TYPE_VALUE);
  if (JSCValue* watch = jsc_context_evaluate(ctx, kMediaWatchJs, -1)) {
    if (JSCValue* r = jsc_value_function_call(watch, JSC_TYPE_VALUE, fn, G_TYPE_NONE))
      g_object_unref(r);
    g_object_unref(watch);
  }
  g_object_unref(fn);
  g_object_unref(ctx);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) {
  auto* v = const_cast<GVariant*>(data);
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE("a(ts)"))) {
    GVariantIter it;
    g_variant_iter_init(&it, v);
    guint64 page = 0;
    const char* root = nullptr;
    while (g_variant_iter_next(&it, "(t&s)", &page, &root)) set_root(page, root);
  }
  g_extension = extension;
  g_probe_world = webkit_script_world_new_with_name("kivo-probe");
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
