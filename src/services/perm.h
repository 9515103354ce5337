// "PERMCHK" and "PERMREQ": privacy permissions, answered truthfully for
// this desktop.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/dispatch.h"

namespace kivo {

struct PermReq : Req {
  std::string qid;
  std::string name;
  bool request = false;  // PERMREQ: may ask; PERMCHK only reads
};

bool parse_perm(std::string_view line, std::unique_ptr<Req>& out);

// How a permission is found out here.
enum class PermKind {
  Display,        // anything a client of the display may do
  Notifications,  // whether a notification server answers
  Camera,         // whether this user can open the capture devices
  Microphone,
  Unsupported,    // unknown names, and those without an equivalent
};
PermKind perm_kind(std::string_view name);

// The reply's object: {"status":"..."}.
std::string perm_json(std::string_view status);

void do_perm(webview_t w, std::unique_ptr<Req> req);

}  // namespace kivo
