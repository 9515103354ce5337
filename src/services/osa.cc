#include "services/osa.h"

#include "core/link.h"
#include "core/wire.h"

namespace kivo {

bool parse_osa(std::string_view line, std::unique_ptr<Req>& out) {
  const std::string_view rest = line.substr(4);
  const size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  auto r = std::make_unique<OsaReq>();
  r->qid = rest.substr(0, sp);
  r->source = wire_unescape(rest.substr(sp + 1));
  out = std::move(r);
  return true;
}

std::string osa_json() {
  return "{\"ok\":false,\"error\":\"AppleScript is not available on Linux\"}";
}

// Running the source through some other interpreter instead would hand
// the page a shell it was never meant to have; nothing runs.
void do_osa(webview_t, std::unique_ptr<Req> req) {
  sock_write_line("GOT " + static_cast<OsaReq*>(req.get())->qid + " " + osa_json());
}

}  // namespace kivo
