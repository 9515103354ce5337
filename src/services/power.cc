/*
 * Turns a "POWER" line into a request, and builds the reason and the JSON that taking an inhibitor
 * needs.
 */
#include "services/power.h"

#include "core/wire.h"

namespace kivo {

bool parse_power(std::string_view line, std::unique_ptr<Req>& out) {
  const std::string_view rest = line.substr(6);
  const size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  auto r = std::make_unique<PowerReq>();
  // After the id come tab-separated fields: on, 1, video asks for the display too, with "video" as
  // the reason. A first field other than "on" means off.
  r->qid = rest.substr(0, sp);
  const auto f = split_tabs(rest.substr(sp + 1));
  r->on = f[0] == "on";
  r->display = f.size() > 1 && f[1] == "1";
  if (f.size() > 2) r->reason = wire_unescape(f[2]);
  out = std::move(r);
  return true;
}

std::string power_reason(std::string_view reason) {
  return reason.empty() ? std::string("kivojs app") : std::string(reason);
}

std::string power_json(bool ok, bool active) {
  return std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"active\":" +
         (active ? "true" : "false") + "}";
}

}  // namespace kivo
