/*
 * Parses an AUTH line and builds the dialog's prompt text and the JSON answer.
 */
#include "services/auth.h"

#include "core/wire.h"

namespace kivo {

bool parse_auth(std::string_view line, std::unique_ptr<Req>& out) {
  const std::string_view rest = line.substr(5);
  const size_t sp = rest.find(' ');
  // The space is needed even when the reason is empty: "AUTH 7 " passes, "AUTH 7" is refused.
  if (sp == std::string_view::npos) return false;
  auto r = std::make_unique<AuthReq>();
  r->qid = rest.substr(0, sp);
  r->reason = wire_unescape(rest.substr(sp + 1));
  out = std::move(r);
  return true;
}

std::string auth_prompt(std::string_view reason) {
  return reason.empty() ? std::string("authenticate") : std::string(reason);
}

std::string auth_json(bool ok, const std::optional<std::string>& error) {
  return std::string("{\"ok\":") + (ok ? "true" : "false") +
         ",\"error\":" + (error ? json_escape(*error) : std::string("null")) + "}";
}

}  // namespace kivo
