// "POWER": keeping the machine, or also its display, awake.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/dispatch.h"

namespace kivo {

struct PowerReq : Req {
  std::string qid;
  std::string reason;
  bool on = false;
  bool display = false;
};

bool parse_power(std::string_view line, std::unique_ptr<Req>& out);

// What an inhibitor is called when the app gives no reason.
std::string power_reason(std::string_view reason);

// {"ok":B,"active":A}
std::string power_json(bool ok, bool active);

void do_power(webview_t w, std::unique_ptr<Req> req);

}  // namespace kivo
