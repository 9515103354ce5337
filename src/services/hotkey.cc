/*
 * Reads the two hot key lines into one request type; a removal leaves the combo empty, and
 * do_hotkey then drops the id and stops.
 */
#include "services/hotkey.h"

#include "core/wire.h"

namespace kivo {

bool parse_hkreg(std::string_view line, std::unique_ptr<Req>& out) {
  const auto f = split_tabs(line.substr(6));
  if (f.size() < 2) return false;
  auto r = std::make_unique<HotkeyReq>();
  r->id = f[0];
  r->combo = f[1];
  out = std::move(r);
  return true;
}

bool parse_hkunreg(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<HotkeyReq>();
  r->id = line.substr(8);
  out = std::move(r);
  return true;
}

}  // namespace kivo
