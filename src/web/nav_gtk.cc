// Navigation policy and page-load events on WebKitGTK.
//
// The engine's navigation action does not say which frame it targets (an
// iframe's load and a top-level link look alike), while a response knows
// whether it is the main frame's main resource. So links to other schemes
// are asked about at the action, where they are stopped for good, and web
// navigations at their main response: the request has reached the server
// by then, and the question names the final URL after any redirect.
#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/link.h"
#include "core/settings.h"
#include "web/nav.h"
#include "web/web_gtk.h"
#include "windows/windows.h"

namespace kivo {

namespace {

constexpr guint kAnswerWaitMs = 400;

static_assert(kNetworkErrorCancelled == WEBKIT_NETWORK_ERROR_CANCELLED);
static_assert(kPolicyErrorFrameLoadInterrupted ==
              WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);

PendingQuestions<int> g_nav_pending;

// What a view's current load has shown so far.
struct LoadState {
  // The URL the last allowed navigation action named: for a load the page
  // starts, the view still shows the old page's URL when it starts.
  std::string action_url;
  // A web load's "start" waits for the backend's answer; it is dropped when
  // the load does not go on.
  bool start_held = false;
  std::string held_url;
  bool failed = false;
};

const char kLoadStateKey[] = "kivo-load-state";

LoadState& load_state(WebKitWebView* view) {
  auto* s = static_cast<LoadState*>(g_object_get_data(G_OBJECT(view), kLoadStateKey));
  if (!s) {
    s = new LoadState;
    g_object_set_data_full(G_OBJECT(view), kLoadStateKey, s,
                           [](gpointer p) { delete static_cast<LoadState*>(p); });
  }
  return *s;
}

using DecisionRef = std::shared_ptr<WebKitPolicyDecision>;
DecisionRef hold(WebKitPolicyDecision* d) {
  return DecisionRef(WEBKIT_POLICY_DECISION(g_object_ref(d)), [](WebKitPolicyDecision* p) {
    g_object_unref(p);
  });
}

// The view may be gone by the time the answer comes; a weak pointer says so.
using ViewRef = std::shared_ptr<GWeakRef>;
ViewRef weak(WebKitWebView* view) {
  auto* r = new GWeakRef;
  g_weak_ref_init(r, view);
  return ViewRef(r, [](GWeakRef* p) {
    g_weak_ref_clear(p);
    delete p;
  });
}
WebKitWebView* strong(const ViewRef& r) {
  return static_cast<WebKitWebView*>(g_weak_ref_get(r.get()));
}

struct Deadline {
  std::string qid;
  int default_decision;
};

gboolean resolve_by_deadline(gpointer data) {
  auto* d = static_cast<Deadline*>(data);
  g_nav_pending.resolve(d->qid, d->default_decision);
  return G_SOURCE_REMOVE;
}

void ask(WebKitWebView* view, const std::string& url, const char* frame, int def,
         std::function<void(int)> k) {
  const std::string qid = g_nav_pending.add('n', std::move(k));
  sock_write_line(navq_line(qid, kivo_winid_for_webview(view), url, frame));
  g_timeout_add_full(G_PRIORITY_DEFAULT, kAnswerWaitMs, resolve_by_deadline,
                     new Deadline{qid, def}, [](gpointer p) { delete static_cast<Deadline*>(p); });
}

void release_held_start(WebKitWebView* view) {
  LoadState& s = load_state(view);
  if (!s.start_held) return;
  s.start_held = false;
  nav_event(view, "start", s.held_url, nullptr);
}

void drop_held_start(WebKitWebView* view) { load_state(view).start_held = false; }

bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* cd = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  return cd && g_ascii_strncasecmp(cd, "attachment", 10) == 0;
}

// A response the view cannot show (or one the server marks as a file to
// keep) becomes a download.
void use_or_download(WebKitResponsePolicyDecision* d) {
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(d);
  if (!webkit_response_policy_decision_is_mime_type_supported(d) || is_attachment(response))
    webkit_policy_decision_download(WEBKIT_POLICY_DECISION(d));
  else
    webkit_policy_decision_use(WEBKIT_POLICY_DECISION(d));
}

gboolean decide_action(WebKitWebView* view, WebKitNavigationPolicyDecision* nd, bool new_window) {
  WebKitPolicyDecision* d = WEBKIT_POLICY_DECISION(nd);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string s = uri ? uri : "";

  if (new_window) {
    // A link with a blank target, a form into a new window: never in the
    // app; web pages go to the browser unless popups are refused.
    if (g_popup_mode != "deny" && uri && is_web_url(s)) open_externally(s);
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (kivo_other_scheme(s)) {
    if (!backend_link_up()) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    DecisionRef held = hold(d);
    ask(view, s, "main", kNavDeny, [held, s](int decision) {
      if (decision == kNavExternal && !s.empty()) open_externally(s);
      webkit_policy_decision_ignore(held.get());
    });
    return TRUE;
  }
  load_state(view).action_url = s;
  webkit_policy_decision_use(d);
  return TRUE;
}

gboolean decide_response(WebKitWebView* view, WebKitResponsePolicyDecision* rd) {
  // Subframes load as the engine sees fit; only the page itself is asked.
  if (!webkit_response_policy_decision_is_main_frame_main_resource(rd)) return FALSE;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(rd);
  const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
  const std::string s = uri ? uri : "";
  if (!is_web_url(s) || !backend_link_up()) {
    release_held_start(view);
    use_or_download(rd);
    return TRUE;
  }
  DecisionRef held = hold(WEBKIT_POLICY_DECISION(rd));
  ViewRef vref = weak(view);
  ask(view, s, "main", kNavAllow, [held, vref, s](int decision) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(held.get());
    WebKitWebView* v = strong(vref);
    if (decision == kNavAllow) {
      const bool shown = webkit_response_policy_decision_is_mime_type_supported(rd) &&
                         !is_attachment(webkit_response_policy_decision_get_response(rd));
      if (v) (shown ? release_held_start : drop_held_start)(v);
      use_or_download(rd);
    } else {
      if (v) drop_held_start(v);
      if (decision == kNavExternal) open_externally(s);
      webkit_policy_decision_ignore(held.get());
    }
    if (v) g_object_unref(v);
  });
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* d,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      return decide_action(view, WEBKIT_NAVIGATION_POLICY_DECISION(d), false);
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      return decide_action(view, WEBKIT_NAVIGATION_POLICY_DECISION(d), true);
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      return decide_response(view, WEBKIT_RESPONSE_POLICY_DECISION(d));
  }
  return FALSE;
}

std::string view_uri(WebKitWebView* view) {
  const char* u = webkit_web_view_get_uri(view);
  return u ? u : "";
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer) {
  LoadState& s = load_state(view);
  switch (ev) {
    case WEBKIT_LOAD_STARTED: {
      s.failed = false;
      const std::string url = s.action_url.empty() ? view_uri(view) : s.action_url;
      s.action_url.clear();
      if (is_web_url(url) && backend_link_up()) {
        s.start_held = true;
        s.held_url = url;
      } else {
        s.start_held = false;
        nav_event(view, "start", url, nullptr);
      }
      return;
    }
    case WEBKIT_LOAD_REDIRECTED: return;
    case WEBKIT_LOAD_COMMITTED:
      release_held_start(view);
      nav_event(view, "commit", view_uri(view), nullptr);
      return;
    case WEBKIT_LOAD_FINISHED:
      // The engine ends a failed load with "finished" too.
      if (s.failed) return;
      nav_event(view, "finish", view_uri(view), nullptr);
      return;
  }
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer) {
  LoadState& s = load_state(view);
  s.failed = true;
  NavErrorDomain domain = NavErrorDomain::Other;
  if (error && error->domain == WEBKIT_NETWORK_ERROR) domain = NavErrorDomain::Network;
  if (error && error->domain == WEBKIT_POLICY_ERROR) domain = NavErrorDomain::Policy;
  if (nav_error_is_noise(domain, error ? error->code : 0)) {
    s.start_held = false;
    return FALSE;
  }
  // A load that fails before any response was never asked about: it
  // started, then failed.
  release_held_start(view);
  const std::string message = error && error->message ? error->message : "";
  nav_event(view, "fail", failing_uri && *failing_uri ? failing_uri : view_uri(view), &message);
  return FALSE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  load_state(view).start_held = false;
  nav_event(view, "crash", view_uri(view), nullptr);
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  return kivo_create_webview(view, action);
}

void launched(GObject*, GAsyncResult* res, gpointer data) {
  std::unique_ptr<char, decltype(&g_free)> url(static_cast<char*>(data), g_free);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(res, &error)) {
    std::fprintf(stderr, "launcher: cannot open %s: %s\n", url.get(),
                 error && error->message ? error->message : "no application for it");
    if (error) g_error_free(error);
  }
}

}  // namespace

bool backend_link_up() { return g_sock.load() >= 0; }

void open_externally(const std::string& url) {
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, launched,
                                          g_strdup(url.c_str()));
}

void nav_event(WebKitWebView* view, const char* kind, const std::string& url,
               const std::string* error) {
  const std::string win = kivo_winid_for_webview(view);
  if (std::strcmp(kind, "finish") == 0 && win.rfind("popup", 0) == 0) {
    // Popups have no title of their own: they follow their page's.
    const char* title = webkit_web_view_get_title(view);
    auto it = g_windows.find(win);
    if (title && *title && it != g_windows.end() && it->second.window)
      gtk_window_set_title(it->second.window, title);
  }
  if (auto line = nav_event_line(win, kind, url, error)) sock_write_line(*line);
}

void install_web_policy(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  watch_downloads(webkit_web_view_get_context(view));
}

void do_navr(webview_t, std::unique_ptr<Req> req) {
  auto& r = static_cast<NavrReq&>(*req);
  g_nav_pending.resolve(r.qid, nav_decision_for_word(r.decision));
}

}  // namespace kivo
