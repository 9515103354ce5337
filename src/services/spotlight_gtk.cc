// "SPOTLIGHT" on Linux: a bounded walk of the home folder on a thread of
// its own per search, so searches run side by side and the UI never waits;
// each answers its own query id once, from its thread.
#include <glib.h>

#include <string>
#include <thread>

#include "core/link.h"
#include "services/spotlight.h"

namespace kivo {

void do_spotlight(webview_t, std::unique_ptr<Req> req) {
  auto* r = static_cast<SpotlightReq*>(req.get());
  const char* home = g_get_home_dir();
  std::string root = home ? home : "/";
  try {
    std::thread([qid = r->qid, query = r->query, root = std::move(root)] {
      const WalkResult found = spotlight_walk(root, query);
      sock_write_line("GOT " + qid + " " + spotlight_json(found.paths));
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the answer is what a search without hits gives.
    sock_write_line("GOT " + r->qid + " " + spotlight_json({}));
  }
}

}  // namespace kivo
