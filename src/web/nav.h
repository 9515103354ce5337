// Navigation rules: which URLs the web views load themselves, the backend's
// questions and answers ("NAVQ", "NAVR") and the page-load events ("NAV").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/dispatch.h"

namespace kivo {

// True when the URL's scheme is one the web views do not load themselves
// (mailto, an app's own scheme): those go to the desktop or nowhere.
bool kivo_other_scheme(std::string_view url);

// "http://" or "https://" at the front, as bytes.
bool is_web_url(std::string_view url);

enum NavDecision : int { kNavAllow = 0, kNavDeny = 1, kNavExternal = 2 };
// "deny", "external"; anything else allows.
int nav_decision_for_word(std::string_view word);

// Questions waiting for the backend, each answered once: by the answer or
// by its deadline, whichever comes first; the other finds nothing.
template <class Answer>
class PendingQuestions {
 public:
  using Continuation = std::function<void(Answer)>;

  // Numbers the question ("<prefix><n>", the first is 1) and keeps `k`.
  std::string add(char prefix, Continuation k) {
    std::string qid = prefix + std::to_string(++seq_);
    pending_.emplace(qid, std::move(k));
    return qid;
  }
  // Runs the question's continuation once; false for an unknown qid. The
  // entry goes before the continuation runs, so one that resolves again
  // (or asks anew) finds a consistent map.
  bool resolve(const std::string& qid, Answer a) {
    auto it = pending_.find(qid);
    if (it == pending_.end()) return false;
    Continuation k = std::move(it->second);
    pending_.erase(it);
    k(std::move(a));
    return true;
  }
  size_t size() const { return pending_.size(); }

 private:
  int64_t seq_ = 0;
  std::map<std::string, Continuation> pending_;
};

// "NAVQ <qid> <win>\t<url>\t<frame>".
std::string navq_line(std::string_view qid, std::string_view win, std::string_view url,
                      std::string_view frame);

// Whether a page-load event names this URL at all: web and file pages and
// about:blank (or no URL); data, blob, custom-scheme pages stay quiet.
bool nav_url_reported(std::string_view url);

// {"window":..,"kind":..,"url":..[,"error":..]}
std::string nav_event_json(std::string_view win, std::string_view kind, std::string_view url,
                           const std::string* error);
// The whole "NAV " line, or nothing when the URL is not reported.
std::optional<std::string> nav_event_line(std::string_view win, std::string_view kind,
                                          std::string_view url, const std::string* error);

// A load error that is no failure: cancelled, or cut short by a policy
// decision (refused, turned into a download). The codes are the engine's.
enum class NavErrorDomain { Network, Policy, Other };
inline constexpr int kNetworkErrorCancelled = 302;
inline constexpr int kPolicyErrorFrameLoadInterrupted = 102;
bool nav_error_is_noise(NavErrorDomain domain, int code);

// "NAVR <qid> <decision>" and "POPUPR <qid> <decision>".
struct NavrReq : Req {
  std::string qid;
  std::string decision;
};
struct PopuprReq : Req {
  std::string qid;
  std::string decision;
};
bool parse_navr(std::string_view line, std::unique_ptr<Req>& out);
bool parse_popupr(std::string_view line, std::unique_ptr<Req>& out);

}  // namespace kivo
