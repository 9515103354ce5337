// The page bridge: page calls out as "CALL ", answers back with "RET ",
// script into pages with "EVAL". Records, parsers and the texts built.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/dispatch.h"

// The page API shim (window.kivo), the same for every page; compiled in
// from kivo_client.js.
extern const char kKivoClientJs[];

namespace kivo {

struct ReplyReq : Req {
  std::string id;    // a page call id or a q id
  int32_t flag = 0;  // 0: success
  std::string json;  // as received
};

struct EvalReq : Req {
  std::string win;     // "*" for every window
  std::string script;  // unescaped
};

bool parse_ret(std::string_view line, std::unique_ptr<Req>& out);
bool parse_eval(std::string_view line, std::unique_ptr<Req>& out);

// The bootstrap script for a window, with its id as a JS string literal.
std::string kivo_shim_js(std::string_view win_id);

// The "CALL " line for a message a page posted ("<seq>:<payload>"), or
// nothing when the message is not a call.
std::optional<std::string> call_line(std::string_view win_id, std::string_view body,
                                     bool main_frame, std::string_view origin);

// Where an answer goes: a backend query ("q" and digits: a GOT line) or a
// pending call of a page's main frame.
struct ReplyTarget {
  enum Kind { Query, PageCall, Nowhere } kind = Nowhere;
  std::string win;     // PageCall
  std::string number;  // the digits: of the query, or the page's sequence number
};
ReplyTarget reply_target(std::string_view id);

// window.__kivoResolve(<seq>,<true|false>,<json as a string literal>)
std::string resolve_script(std::string_view seq, int32_t flag, std::string_view json);

}  // namespace kivo
