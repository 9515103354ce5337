#include "core/bridge_gtk.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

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

namespace {

// Evaluations a page has been handed and not finished yet, by weight (their
// text plus what the engine keeps per evaluation); beyond this the next
// wait here. The engine keeps every evaluation it has not run, some 880
// bytes beyond the text, so without a bound a backend that sends faster
// than a page runs grows the web process and the launcher without end.
constexpr size_t kEvalOverhead = 1024;
constexpr size_t kInFlightWeight = 16 << 20;
// What may wait here for one page before the UI thread stops taking more
// commands until that page catches up.
constexpr size_t kBacklogBytes = 256 << 10;
constexpr size_t kBacklogScripts = 1024;
// A page that finishes nothing for this long is taken as stuck (a script
// that loops, a modal alert): its scripts are then handed over as they
// come, as if there were no bound, so it holds up neither the other
// commands nor the other pages.
constexpr guint kStallMs = 1000;

struct PageQueue {
  WebKitWebView* view = nullptr;  // a reference is held while queued
  gulong destroy_handler = 0;
  std::deque<std::string> waiting;
  size_t waiting_bytes = 0;
  size_t in_flight = 0;    // weight of evaluations not finished
  size_t unacked = 0;      // of those, sent since the last one we hear back from
  uint64_t finished = 0;   // completions heard, for the stall watch
  uint64_t watched = 0;    // `finished` when the stall watch last looked
  guint stall_watch = 0;
  bool stalled = false;
};

std::vector<std::shared_ptr<PageQueue>> g_queues;
void (*g_progress_hook)() = nullptr;

void pump(const std::shared_ptr<PageQueue>& q);

void drop_if_idle(const std::shared_ptr<PageQueue>& q) {
  if (!q->waiting.empty() || q->in_flight) return;
  for (auto it = g_queues.begin(); it != g_queues.end(); ++it) {
    if (*it != q) continue;
    if (q->stall_watch) g_source_remove(q->stall_watch);
    q->stall_watch = 0;
    if (q->view) {
      g_signal_handler_disconnect(q->view, q->destroy_handler);
      g_object_unref(q->view);
      q->view = nullptr;
    }
    g_queues.erase(it);
    break;
  }
}

void progressed() {
  if (g_progress_hook) g_progress_hook();
}

struct Pending {
  std::shared_ptr<PageQueue> q;
  size_t weight = 0;
};

// The page is gone: what waited for it is dropped, as a script sent to a
// closed page would be.
void on_view_destroyed(WebKitWebView*, gpointer data) {
  auto* q = static_cast<PageQueue*>(data);
  for (const auto& sp : g_queues) {
    if (sp.get() != q) continue;
    std::shared_ptr<PageQueue> keep = sp;
    keep->waiting.clear();
    keep->waiting_bytes = 0;
    keep->in_flight = 0;
    keep->unacked = 0;
    drop_if_idle(keep);
    progressed();
    return;
  }
}

void on_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* error = nullptr;
  if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result,
                                                               &error))
    g_object_unref(v);
  if (error) g_error_free(error);
  PageQueue& q = *p->q;
  q.in_flight -= std::min(q.in_flight, p->weight);
  ++q.finished;
  q.stalled = false;
  pump(p->q);
  drop_if_idle(p->q);
  progressed();
}

gboolean watch_stall(gpointer data) {
  auto* q = static_cast<PageQueue*>(data);
  if (q->finished != q->watched || !q->in_flight) {
    q->watched = q->finished;
    return G_SOURCE_CONTINUE;
  }
  if (!q->stalled) {
    q->stalled = true;
    for (const auto& sp : g_queues)
      if (sp.get() == q) pump(sp);
    progressed();
  }
  return G_SOURCE_CONTINUE;
}

// Evaluations of a page finish in the order they were sent, so hearing
// back from one tells of all before it. Asking for every result would
// have each one's value carried back and turned into a JavaScript value
// here; instead a run of scripts is followed by one no-op that reports for
// all of them.
void ack_sent(const std::shared_ptr<PageQueue>& q) {
  if (!q->unacked) return;
  auto* p = new Pending{q, q->unacked};
  q->unacked = 0;
  static constexpr char kNoop[] = "void 0";
  webkit_web_view_evaluate_javascript(q->view, kNoop, sizeof kNoop - 1, nullptr, nullptr, nullptr,
                                      on_finished, p);
}

void send(const std::shared_ptr<PageQueue>& q, std::string text) {
  const size_t weight = text.size() + kEvalOverhead;
  q->in_flight += weight;
  q->unacked += weight;
  webkit_web_view_evaluate_javascript(q->view, text.data(), static_cast<gssize>(text.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  if (q->unacked >= kInFlightWeight / 4) ack_sent(q);
  if (!q->stall_watch) q->stall_watch = g_timeout_add(kStallMs, watch_stall, q.get());
}

// Hands the page what waits for it, as far as it keeps up.
void pump(const std::shared_ptr<PageQueue>& q) {
  while (q->view && !q->waiting.empty() && (q->stalled || q->in_flight < kInFlightWeight)) {
    std::string text = std::move(q->waiting.front());
    q->waiting_bytes -= text.size();
    q->waiting.pop_front();
    send(q, std::move(text));
  }
  ack_sent(q);
}

std::shared_ptr<PageQueue> queue_of(WebKitWebView* view) {
  for (const auto& q : g_queues)
    if (q->view == view) return q;
  auto q = std::make_shared<PageQueue>();
  q->view = WEBKIT_WEB_VIEW(g_object_ref(view));
  q->destroy_handler = g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), q.get());
  g_queues.push_back(q);
  return q;
}

void gather(WebKitWebView* view, std::string text) {
  if (!view) return;
  // The engine drops a script that is not well-formed UTF-8 whole, as
  // evaluate() says: mend it here, before it is weighed.
  if (!utf8_well_formed(text)) text = utf8_mended(text);
  auto q = queue_of(view);
  q->waiting_bytes += text.size();
  q->waiting.push_back(std::move(text));
}

}  // namespace

bool gather_page_script(webview_t w, Handler handler, std::unique_ptr<Req>& req) {
  if (handler == do_eval_win) {
    auto& r = static_cast<EvalReq&>(*req);
    if (r.win == "*") {
      if (g_pages.each) g_pages.each(w, [&](WebKitWebView* view) { gather(view, r.script); });
    } else {
      gather(page_of(w, r.win), std::move(r.script));
    }
    req.reset();
    return true;
  }
  if (handler == do_reply) {
    auto& r = static_cast<ReplyReq&>(*req);
    ReplyTarget t = reply_target(r.id);
    if (t.kind == ReplyTarget::PageCall)
      gather(page_of(w, t.win), resolve_script(t.number, r.flag, r.json));
    else
      reply_to_call(w, r.id, r.flag, r.json);
    req.reset();
    return true;
  }
  return false;
}

void flush_page_scripts() {
  // pump may drop nothing here (it only sends), but iterate over a copy:
  // a page's destruction during a send would change the list.
  auto queues = g_queues;
  for (const auto& q : queues) {
    pump(q);
    drop_if_idle(q);
  }
}

bool page_scripts_backlogged() {
  for (const auto& q : g_queues)
    if (!q->stalled && q->in_flight >= kInFlightWeight &&
        (q->waiting.size() >= kBacklogScripts || q->waiting_bytes >= kBacklogBytes))
      return true;
  return false;
}

bool page_scripts_settled() {
  for (const auto& q : g_queues)
    if (!q->waiting.empty()) return false;
  return true;
}

void set_page_scripts_progress_hook(void (*hook)()) { g_progress_hook = hook; }

}  // namespace kivo
