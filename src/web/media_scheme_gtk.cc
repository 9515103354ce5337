/*
 * Serves kivo-media: URLs by fetching the http or https address they carry with libsoup and
 * handing its body to WebKit as a stream. install_media_scheme_hook registers
 * start_scheme_request, which either refuses a request with an error or sends the upstream fetch.
 * A SchemeFetch then carries the state to upstream_answered, which answers the page and frees it.
 * If WebKit drops the request in between, request_dropped clears the pointer and cancels, and
 * upstream_answered still runs to clean up.
 */
#include <webkit2/webkit2.h>

#include <cstdio>

#include "app/startup_hooks.h"
#include "core/web_data_gtk.h"
#include "web/media_proxy_gtk.h"

namespace kivo {

// Created on the first call and kept for the life of the process, so callers borrow the pointer
// and must not unref it.
SoupSession* media_session() {
  static SoupSession* session = [] {
    SoupSession* s = soup_session_new();
    // Without the decoder the body bytes stay as the upstream sent them, so its Content-Length and
    // Range offsets still match what is passed on.
    soup_session_remove_feature_by_type(s, SOUP_TYPE_CONTENT_DECODER);
    return s;
  }();
  return session;
}

// The caller owns the returned message. It is null when libsoup cannot parse the URL; a null range
// or user_agent leaves that header unset.
SoupMessage* media_upstream_message(const std::string& url, const char* range,
                                    const char* user_agent, const char* method) {
  SoupMessage* msg = soup_message_new(method, url.c_str());
  if (!msg) return nullptr;
  SoupMessageHeaders* h = soup_message_get_request_headers(msg);
  if (range) soup_message_headers_replace(h, "Range", range);
  if (user_agent) soup_message_headers_replace(h, "User-Agent", user_agent);
  return msg;
}

// Needs a message whose response headers have arrived, since the status, type and length are read
// from them.
MediaHead media_head_of(SoupMessage* msg) {
  SoupMessageHeaders* h = soup_message_get_response_headers(msg);
  HeaderList upstream;
  soup_message_headers_foreach(
      h,
      [](const char* name, const char* value, gpointer data) {
        static_cast<HeaderList*>(data)->emplace_back(name, value);
      },
      &upstream);
  const char* mime = soup_message_headers_get_content_type(h, nullptr);
  // A chunked body, or one that ends when the connection closes, has another encoding and so
  // counts as unknown length.
  const bool length_known = soup_message_headers_get_encoding(h) == SOUP_ENCODING_CONTENT_LENGTH;
  return media_response_head(static_cast<int>(soup_message_get_status(msg)), upstream,
                             mime ? mime : "", length_known);
}

GQuark media_error_quark() { return g_quark_from_static_string("kivojs"); }

namespace {

// One scheme request waiting for its upstream head. WebKit owns the
// request; when the page stops it before the head arrived, WebKit drops
// it, and that must end the upstream fetch, or a live stream stopped early
// would download for ever.
struct SchemeFetch {
  WebKitURISchemeRequest* request = nullptr;  // watched, not held
  GCancellable* cancel = nullptr;
};

// Weak notify: the request is already being destroyed and must not be used. It does not free f,
// because the cancelled send still ends in upstream_answered, which does.
void request_dropped(gpointer data, GObject*) {
  auto* f = static_cast<SchemeFetch*>(data);
  f->request = nullptr;
  g_cancellable_cancel(f->cancel);
}

void fail(WebKitURISchemeRequest* request, int code, const char* message) {
  GError* err = g_error_new_literal(media_error_quark(), code, message);
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

// Runs once per send, whether it succeeded, failed or was cancelled, and is the one place where f
// is freed.
void upstream_answered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* f = static_cast<SchemeFetch*>(data);
  SoupMessage* msg = soup_session_get_async_result_message(SOUP_SESSION(source), result);
  GError* err = nullptr;
  GInputStream* body = soup_session_send_finish(SOUP_SESSION(source), result, &err);
  if (f->request) {
    // Must come before f is deleted, or the request's later destruction would call request_dropped
    // with a dangling pointer.
    g_object_weak_unref(G_OBJECT(f->request), request_dropped, f);
    if (!body) {
      webkit_uri_scheme_request_finish_error(f->request, err);
    } else {
      // A head without a length is passed to WebKit as -1, meaning unknown.
      MediaHead head = media_head_of(msg);
      // WebKit pulls from the upstream body as the page consumes it, and
      // a stop cancels those reads and drops the stream, which closes the
      // upstream connection.
      WebKitURISchemeResponse* response =
          webkit_uri_scheme_response_new(body, head.length ? *head.length : -1);
      webkit_uri_scheme_response_set_status(response, static_cast<guint>(head.status),
                                            soup_message_get_reason_phrase(msg));
      SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : head.headers) {
        soup_message_headers_append(out, name.c_str(), value.c_str());
      }
      if (const char* type = soup_message_headers_get_content_type(out, nullptr))
        webkit_uri_scheme_response_set_content_type(response, type);
      // Takes ownership of out, so there is no unref here, and the content type has to be read
      // from it beforehand.
      webkit_uri_scheme_response_set_http_headers(response, out);
      webkit_uri_scheme_request_finish_with_response(f->request, response);
      g_object_unref(response);
    }
  }
  // The response holds its own reference to the body. If the request was dropped, this is the last
  // one and closes the stream.
  if (body) g_object_unref(body);
  if (err) g_error_free(err);
  g_object_unref(f->cancel);
  delete f;
}

// Keeps a missing header (nullopt) apart from an empty one, and accepts null headers.
std::optional<std::string> header(SoupMessageHeaders* h, const char* name) {
  const char* v = h ? soup_message_headers_get_one(h, name) : nullptr;
  if (!v) return std::nullopt;
  return std::string(v);
}

// The origin is checked before the URL is looked at, so a refused page gets 403 whatever it asked
// for.
void start_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
  const bool document = media_is_document_load(header(h, "Accept"));
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* doc_url = view ? webkit_web_view_get_uri(view) : nullptr;
  const std::string origin = media_request_origin(header(h, "Origin"), doc_url ? doc_url : "");
  if (document || !media_trusted(app_media_rules(), "proxy", origin)) {
    std::fputs(media_refusal_line(origin, document).c_str(), stderr);
    fail(request, 403, "kivo.proxyURL: this origin may not use the media proxy");
    return;
  }
  auto upstream = media_upstream_url(webkit_uri_scheme_request_get_uri(request));
  SoupMessage* msg = nullptr;
  // Passing Range on lets a seek such as "bytes=1000-" be answered by the upstream itself.
  if (upstream)
    msg = media_upstream_message(*upstream, h ? soup_message_headers_get_one(h, "Range") : nullptr,
                                 h ? soup_message_headers_get_one(h, "User-Agent") : nullptr);
  // Reached both when the URL holds no usable upstream and when libsoup rejects the one it holds.
  if (!msg) {
    fail(request, 400, "kivo.proxyURL: only http/https URLs can be proxied");
    return;
  }
  auto* f = new SchemeFetch;
  f->request = request;
  g_object_weak_ref(G_OBJECT(request), request_dropped, f);
  f->cancel = g_cancellable_new();
  soup_session_send_async(media_session(), msg, G_PRIORITY_DEFAULT, f->cancel,
                          upstream_answered, f);
  // The session keeps its own reference while sending.
  g_object_unref(msg);
}

}  // namespace

// Every web view of the process knows the media scheme, as a secure origin
// that may be fetched across origins.
void install_media_scheme_hook() {
  WebKitWebContext* ctx = app_web_context();
  webkit_web_context_register_uri_scheme(ctx, "kivo-media", start_scheme_request, nullptr,
                                         nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  // Secure keeps https pages from having these loads blocked as mixed content.
  webkit_security_manager_register_uri_scheme_as_secure(sec, "kivo-media");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "kivo-media");
  install_media_route();
}

}  // namespace kivo
