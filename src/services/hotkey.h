// "HKREG" and "HKUNREG": system-wide hot keys by the backend's ids.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/dispatch.h"

namespace kivo {

// One registration, or with an empty combo only the removal of the id.
struct HotkeyReq : Req {
  std::string id;
  std::string combo;
};

bool parse_hkreg(std::string_view line, std::unique_ptr<Req>& out);
bool parse_hkunreg(std::string_view line, std::unique_ptr<Req>& out);

void do_hotkey(webview_t w, std::unique_ptr<Req> req);

}  // namespace kivo
