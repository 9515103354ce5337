// The page bridge: page calls out as "CALL ", answers back with "RET ",
// script into pages with "EVAL". Records, parsers and the texts built.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Scripts bound for one page can share one evaluation: each becomes the
// body of an arrow function, and an async function runs them in turn, each
// in a try whose catch reports what it throws to the page as an uncaught
// error would be, so the next still runs. Only scripts that behave the
// same there as on their own are joined: none that declares the page's
// names (var, function anywhere; let, const, class outside every bracket:
// they would be local to the function), leaves it (return), or reads what
// a function has and a program has not (arguments, await, direct eval);
// none in strict mode, none that is not valid UTF-8, and none whose
// brackets do not pair up outside strings and comments (it could reach out
// of its function). Words are looked for anywhere else, so a false alarm
// only costs the sharing.
bool script_joinable(std::string_view script);

// The program that runs `scripts` so. Between two scripts it waits
// kPromiseTurns times on a settled value, so promise callbacks a script
// leaves behind (up to that many deep) run before the next, as they do at
// the end of an evaluation of its own; all of that happens before the page
// takes its next task, so whatever is evaluated after it runs after all of
// it. Its value is kJoinedScriptsRan. Should a script not parse after all,
// the whole program does not, and nothing of it runs.
std::string joined_scripts_program(const std::vector<std::string>& scripts);
inline constexpr std::string_view kJoinedScriptsRan = "kivo:ran";
inline constexpr int kPromiseTurns = 8;

}  // namespace kivo
