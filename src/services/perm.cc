#include "services/perm.h"

#include "core/wire.h"

namespace kivo {

bool parse_perm(std::string_view line, std::unique_ptr<Req>& out) {
  std::string_view rest = line.substr(8);
  const size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  auto r = std::make_unique<PermReq>();
  r->request = line.substr(0, 8) == "PERMREQ ";
  r->qid = rest.substr(0, sp);
  r->name = rest.substr(sp + 1);
  out = std::move(r);
  return true;
}

PermKind perm_kind(std::string_view name) {
  // X11 lets every client of the display read the screen and send input,
  // so these are granted wherever there is an X display.
  if (name == "accessibility" || name == "screen" || name == "screen-recording")
    return PermKind::Display;
  if (name == "notifications") return PermKind::Notifications;
  if (name == "camera") return PermKind::Camera;
  if (name == "microphone") return PermKind::Microphone;
  // "automation" and "automation:<id>": there is no permission for one
  // app to drive another here.
  return PermKind::Unsupported;
}

std::string perm_json(std::string_view status) {
  return "{\"status\":" + json_escape(status) + "}";
}

}  // namespace kivo
