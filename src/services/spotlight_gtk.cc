// "SPOTLIGHT" on Linux: a bounded walk of the home folder off the UI
// thread. A few walkers run side by side, so searches overlap and the UI
// never waits; searches beyond that wait their turn instead of each taking
// a thread and the disk. The walkers share kSpotlightTextHelpers threads
// that read text files for them, so searches together never take more than
// kMaxWalkers + kSpotlightTextHelpers threads. Each answers its own query
// id once, from its walker.
#include <glib.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/link.h"
#include "services/spotlight.h"

namespace kivo {

namespace {

constexpr int kMaxWalkers = 4;

struct Search {
  std::string qid, query, root;
};

std::mutex g_search_mu;
std::deque<Search> g_searches;  // waiting for a walker
int g_walkers = 0;

void walker() {
  for (;;) {
    Search s;
    {
      std::lock_guard<std::mutex> lock(g_search_mu);
      if (g_searches.empty()) {
        --g_walkers;
        return;
      }
      s = std::move(g_searches.front());
      g_searches.pop_front();
    }
    const WalkResult found = spotlight_walk(s.root, s.query);
    sock_write_line("GOT " + s.qid + " " + spotlight_json(found.paths));
  }
}

}  // namespace

void do_spotlight(webview_t, std::unique_ptr<Req> req) {
  auto* r = static_cast<SpotlightReq*>(req.get());
  const char* home = g_get_home_dir();
  std::lock_guard<std::mutex> lock(g_search_mu);
  g_searches.push_back({r->qid, r->query, home ? home : "/"});
  if (g_walkers >= kMaxWalkers) return;
  try {
    std::thread(walker).detach();
    ++g_walkers;
  } catch (const std::system_error&) {
    // No thread to be had now: a running walker takes the search, or,
    // with none, it gets the answer of a search without hits.
    if (g_walkers == 0) {
      g_searches.pop_back();
      sock_write_line("GOT " + r->qid + " " + spotlight_json({}));
    }
  }
}

}  // namespace kivo
