// The loopback route: a small HTTP server on 127.0.0.1 that media elements
// play from, because WebKit's media player fetches only http(s), blob and
// file URLs. Each request names a ticket minted for a trusted page; the
// route fetches the ticket's upstream URL with the same rules as the
// kivo-media: scheme and writes it out a block at a time, reading the next
// block only once the last is written, so a slow player slows the upstream
// instead of filling memory.
#include <webkit2/webkit2.h>

#include <cstdio>

#include "core/web_data_gtk.h"
#include "web/media_proxy_gtk.h"
#include "web/media_route.h"

namespace kivo {

namespace {

MediaTickets g_media_tickets;
SoupServer* g_media_server = nullptr;
int g_media_port = 0;

constexpr gsize kBlock = 64 * 1024;

// One request on the route, from the client's request to the end of the
// answer. Freed when the server is done with the message and no upstream
// operation is pending.
struct RouteFetch {
  SoupServerMessage* msg = nullptr;  // owned reference
  GCancellable* cancel = nullptr;
  GInputStream* body = nullptr;      // upstream body, once it answered
  bool head_only = false;
  bool finished = false;             // the server is done with msg
  int pending = 0;                   // upstream operations in flight
  gulong finished_id = 0, wrote_id = 0;
};

void release_if_done(RouteFetch* f) {
  if (!f->finished || f->pending > 0) return;
  if (f->body) g_object_unref(f->body);
  g_object_unref(f->cancel);
  g_object_unref(f->msg);
  delete f;
}

void read_block(RouteFetch* f);

void block_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* f = static_cast<RouteFetch*>(data);
  --f->pending;
  GError* err = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &err);
  if (f->finished) {
    if (bytes) g_bytes_unref(bytes);
    if (err) g_error_free(err);
    release_if_done(f);
    return;
  }
  SoupMessageBody* out = soup_server_message_get_response_body(f->msg);
  if (!bytes) {
    // The head is out: the only honest way to say the body broke off is
    // to end the connection short of the length it announced.
    g_error_free(err);
    g_signal_handler_disconnect(f->msg, f->finished_id);
    g_signal_handler_disconnect(f->msg, f->wrote_id);
    f->finished = true;
    if (GIOStream* conn = soup_server_message_steal_connection(f->msg)) {
      g_io_stream_close(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    release_if_done(f);
    return;
  }
  if (g_bytes_get_size(bytes) == 0) {
    soup_message_body_complete(out);
  } else {
    soup_message_body_append_bytes(out, bytes);
  }
  g_bytes_unref(bytes);
  soup_server_message_unpause(f->msg);
}

void read_block(RouteFetch* f) {
  ++f->pending;
  g_input_stream_read_bytes_async(f->body, kBlock, G_PRIORITY_DEFAULT, f->cancel, block_read, f);
}

void upstream_answered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* f = static_cast<RouteFetch*>(data);
  --f->pending;
  SoupMessage* up = soup_session_get_async_result_message(SOUP_SESSION(source), result);
  GError* err = nullptr;
  f->body = soup_session_send_finish(SOUP_SESSION(source), result, &err);
  if (f->finished) {
    if (err) g_error_free(err);
    release_if_done(f);
    return;
  }
  if (!f->body) {
    g_error_free(err);
    soup_server_message_set_status(f->msg, SOUP_STATUS_BAD_GATEWAY, nullptr);
    soup_server_message_unpause(f->msg);
    return;
  }
  MediaHead head = media_head_of(up);
  soup_server_message_set_status(f->msg, static_cast<guint>(head.status),
                                 soup_message_get_reason_phrase(up));
  SoupMessageHeaders* out = soup_server_message_get_response_headers(f->msg);
  for (const auto& [name, value] : head.headers)
    if (!media_route_hop_header(name)) soup_message_headers_append(out, name.c_str(), value.c_str());
  // A live stream goes out without a length here: announced as a huge
  // file, the player seeks to its far end to look for trailing data, and a
  // live source cannot answer that range.
  if (head.length && !head.open_ended)
    soup_message_headers_set_content_length(out, *head.length);
  else
    soup_message_headers_set_encoding(out, SOUP_ENCODING_CHUNKED);
  if (f->head_only || SOUP_STATUS_IS_INFORMATIONAL(head.status) || head.status == 204 ||
      head.status == 304) {
    soup_message_body_complete(soup_server_message_get_response_body(f->msg));
    soup_server_message_unpause(f->msg);
    return;
  }
  read_block(f);
}

void route_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                   gpointer) {
  const char* method = soup_server_message_get_method(msg);
  if (!media_route_method_ok(method)) {
    soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    return;
  }
  auto upstream = path && path[0] == '/' ? g_media_tickets.find(path + 1) : std::nullopt;
  if (!upstream) {
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
  SoupMessage* up = media_upstream_message(*upstream, soup_message_headers_get_one(in, "Range"),
                                           soup_message_headers_get_one(in, "User-Agent"),
                                           method);
  if (!up) {
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  auto* f = new RouteFetch;
  f->msg = SOUP_SERVER_MESSAGE(g_object_ref(msg));
  f->cancel = g_cancellable_new();
  f->head_only = g_strcmp0(method, "HEAD") == 0;
  soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
  // Done: the whole answer went out, or the client went away; either way
  // the upstream transfer has nobody to feed.
  f->finished_id = g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer d) {
    auto* f = static_cast<RouteFetch*>(d);
    f->finished = true;
    g_cancellable_cancel(f->cancel);
    release_if_done(f);
  }), f);
  f->wrote_id = g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage*, gpointer d) {
    auto* f = static_cast<RouteFetch*>(d);
    if (!f->finished && f->body) read_block(f);
  }), f);
  soup_server_message_pause(msg);
  ++f->pending;
  soup_session_send_async(media_session(), up, G_PRIORITY_DEFAULT, f->cancel, upstream_answered, f);
  g_object_unref(up);
}

// The server starts with the first ticket: apps that never play remote
// media open no port.
bool ensure_server() {
  if (g_media_server) return g_media_port != 0;
  g_media_server = soup_server_new("server-header", nullptr, nullptr);
  GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* addr = g_inet_socket_address_new(lo, 0);
  GError* err = nullptr;
  if (soup_server_listen(g_media_server, addr, SoupServerListenOptions(0), &err)) {
    GSList* uris = soup_server_get_uris(g_media_server);
    if (uris) g_media_port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    soup_server_add_handler(g_media_server, nullptr, route_request, nullptr, nullptr);
  } else {
    std::fprintf(stderr, "launcher: media route unavailable: %s\n", err->message);
    g_error_free(err);
  }
  g_object_unref(addr);
  g_object_unref(lo);
  return g_media_port != 0;
}

// "kivo.media-route" (media URL, frame origin) from a page's web process:
// the route URL for it, or "" when the page may not have one.
std::string route_url_for(const std::string& media_url, const std::string& origin) {
  if (!media_trusted(app_media_rules(), "proxy", origin)) {
    std::fputs(media_refusal_line(origin, false).c_str(), stderr);
    return {};
  }
  auto upstream = media_upstream_url(media_url);
  if (!upstream || !ensure_server()) return {};
  auto ticket = g_media_tickets.mint(*upstream);
  if (!ticket) return {};
  return "http://127.0.0.1:" + std::to_string(g_media_port) + "/" + *ticket;
}

gboolean on_context_message(WebKitWebContext*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "kivo.media-route") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  std::string url;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) {
    const char* media = nullptr;
    const char* origin = nullptr;
    g_variant_get(params, "(&s&s)", &media, &origin);
    url = route_url_for(media, origin);
  }
  webkit_user_message_send_reply(
      message, webkit_user_message_new("kivo.media-route", g_variant_new_string(url.c_str())));
  return TRUE;
}

}  // namespace

void install_media_route() {
  g_signal_connect(app_web_context(), "user-message-received", G_CALLBACK(on_context_message),
                   nullptr);
}

}  // namespace kivo
