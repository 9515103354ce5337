// "OSA": scripts of a scripting language this system does not have.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/dispatch.h"

namespace kivo {

struct OsaReq : Req {
  std::string qid;
  std::string source;
};

bool parse_osa(std::string_view line, std::unique_ptr<Req>& out);

// The one answer: nothing runs.
std::string osa_json();

void do_osa(webview_t w, std::unique_ptr<Req> req);

}  // namespace kivo
