// "AUTH": the person at the machine proves they are the account's owner.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/dispatch.h"

namespace kivo {

struct AuthReq : Req {
  std::string qid;
  std::string reason;
};

bool parse_auth(std::string_view line, std::unique_ptr<Req>& out);

// What the dialog says: the reason, or "authenticate" when there is none.
std::string auth_prompt(std::string_view reason);

// The fixed texts of the failures that have no message of the system's.
inline constexpr const char* kAuthCancelled = "authentication cancelled";
inline constexpr const char* kAuthUnavailable = "authentication unavailable";

// {"ok":B,"error":null|"..."}
std::string auth_json(bool ok, const std::optional<std::string>& error);

void do_auth(webview_t w, std::unique_ptr<Req> req);

}  // namespace kivo
