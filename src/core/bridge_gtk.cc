#include "core/bridge_gtk.h"

#include <webkit2/webkit2.h>

#include "core/bridge.h"
#include "core/link.h"
#include "core/settings.h"
#include "core/utf8.h"

namespace kivo {

PageLookup g_pages;

namespace {

const char kWinIdKey[] = "kivo-win-id";

void add_script(WebKitUserContentManager* ucm, const std::string& source) {
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

// A call posted in any frame of the view, relayed by its content process
// with the frame's kind and origin.
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "kivo.call") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(aybs)"))) return TRUE;
  GVariant* body_v = g_variant_get_child_value(params, 0);
  gsize len = 0;
  const char* body = static_cast<const char*>(g_variant_get_fixed_array(body_v, &len, 1));
  gboolean main_frame = FALSE;
  const char* origin = nullptr;
  g_variant_get_child(params, 1, "b", &main_frame);
  g_variant_get_child(params, 2, "&s", &origin);
  const char* win = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kWinIdKey));
  if (auto line = call_line(win ? win : "main", std::string_view(body, len), main_frame,
                            origin ? origin : "null"))
    sock_write_line(*line);
  g_variant_unref(body_v);
  return TRUE;
}

void evaluate(WebKitWebView* view, const std::string& script) {
  if (!view) return;
  // The engine drops a script that is not well-formed UTF-8 whole (an EVAL
  // that never runs, a call that never settles): mend it instead.
  if (!utf8_well_formed(script)) {
    const std::string mended = utf8_mended(script);
    webkit_web_view_evaluate_javascript(view, mended.c_str(), static_cast<gssize>(mended.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return;
  }
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

WebKitWebView* page_of(webview_t w, std::string_view win) {
  return g_pages.by_id ? g_pages.by_id(w, win) : nullptr;
}

}  // namespace

namespace {

const char kFramelessKey[] = "kivo-frameless";

// The scripts every document of the view starts with, in order: the
// bootstrap, the host's word that undecorated windows have no resize
// borders here (only in a frameless window, where the page API then puts
// grips on the page), the page API, the app's own script.
void install_page_scripts(WebKitWebView* view) {
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_remove_all_scripts(ucm);
  const char* win = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kWinIdKey));
  add_script(ucm, kivo_shim_js(win ? win : "main"));
  if (g_object_get_data(G_OBJECT(view), kFramelessKey)) add_script(ucm, "window.__KIVO_FRAMELESS = true;");
  add_script(ucm, kKivoClientJs);
  if (!g_inject_js.empty()) add_script(ucm, g_inject_js);
}

}  // namespace

void attach_kivo_bridge(WebKitWebView* view, const std::string& win_id) {
  g_object_set_data_full(G_OBJECT(view), kWinIdKey, g_strdup(win_id.c_str()), g_free);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), nullptr);
  install_page_scripts(view);
}

void set_page_frameless(WebKitWebView* view, bool frameless) {
  if (!view || frameless == (g_object_get_data(G_OBJECT(view), kFramelessKey) != nullptr)) return;
  g_object_set_data(G_OBJECT(view), kFramelessKey, frameless ? GINT_TO_POINTER(1) : nullptr);
  install_page_scripts(view);
}

void reply_to_call(webview_t w, std::string_view id, int32_t flag, std::string_view json) {
  ReplyTarget t = reply_target(id);
  switch (t.kind) {
    case ReplyTarget::Query: {
      std::string line = "GOT " + t.number + " ";
      line += json;
      sock_write_line(line);
      return;
    }
    case ReplyTarget::PageCall:
      evaluate(page_of(w, t.win), resolve_script(t.number, flag, json));
      return;
    case ReplyTarget::Nowhere: return;
  }
}

void do_reply(webview_t w, std::unique_ptr<Req> req) {
  auto& r = static_cast<ReplyReq&>(*req);
  reply_to_call(w, r.id, r.flag, r.json);
}

void do_eval_win(webview_t w, std::unique_ptr<Req> req) {
  auto& r = static_cast<EvalReq&>(*req);
  if (r.win == "*") {
    if (g_pages.each) g_pages.each(w, [&](WebKitWebView* view) { evaluate(view, r.script); });
    return;
  }
  evaluate(page_of(w, r.win), r.script);
}

}  // namespace kivo
