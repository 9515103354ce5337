/*
 * Parses answer and script lines into request records, and builds the texts that go the other way.
 * call_line joins window id and sequence number into a call id; reply_target splits such an id
 * again, and resolve_script builds the script that settles the call. The functions keep no state
 * between calls.
 */
#include "core/bridge.h"

#include "core/numbers.h"
#include "core/wire.h"

extern const char kBridgeJs[];

namespace kivo {

namespace {

// Empty text passes too, so callers check for it themselves.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool parse_ret(std::string_view line, std::unique_ptr<Req>& out) {
  std::string_view rest = line.substr(4);
  size_t sp1 = rest.find(' ');
  if (sp1 == std::string_view::npos) return false;
  // Only the first two spaces separate fields, so the JSON after them may contain spaces of its
  // own.
  size_t sp2 = rest.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  auto r = std::make_unique<ReplyReq>();
  r->id = rest.substr(0, sp1);
  std::string_view flag = rest.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!scan_int(flag, r->flag)) r->flag = 0;  // atoi: no number reads as 0
  r->json = rest.substr(sp2 + 1);
  out = std::move(r);
  return true;
}

bool parse_eval(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<EvalReq>();
  // "EVAL@w2 code" names a window, while the plain form goes to "main". The line must have at
  // least five characters.
  if (line[4] == '@') {
    std::string_view after = line.substr(5);
    size_t sp = after.find(' ');
    if (sp == std::string_view::npos) return false;
    r->win = after.substr(0, sp);
    r->script = wire_unescape(after.substr(sp + 1));
  } else {
    r->win = "main";
    r->script = wire_unescape(line.substr(5));
  }
  out = std::move(r);
  return true;
}

std::string kivo_shim_js(std::string_view win_id) {
  static constexpr std::string_view kSlot = "__KIVO_WIN_ID__";
  std::string js = kBridgeJs;
  size_t at = js.find(kSlot);
  // An id is data, never code: it goes in as a string literal.
  if (at != std::string::npos) js.replace(at, kSlot.size(), json_escape(win_id));
  return js;
}

std::optional<std::string> call_line(std::string_view win_id, std::string_view body,
                                     bool main_frame, std::string_view origin) {
  size_t colon = body.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view seq = body.substr(0, colon);
  // Fifteen digits stay below 2^53, so JavaScript holds the number exactly.
  if (seq.empty() || seq.size() > 15 || !all_digits(seq)) return std::nullopt;
  const std::string_view payload = body.substr(colon + 1);
  std::string line;
  // One buffer, sized for the whole line, so a large payload is copied once.
  line.reserve(32 + win_id.size() + seq.size() + payload.size() + payload.size() / 16 +
               origin.size());
  line += "CALL ";
  line += win_id;
  line += ':';
  // The 's' keeps reply_target from reading the id as a page call, so an answer to "main:s12" goes
  // nowhere.
  if (!main_frame) line += 's';
  line += seq;
  line += " [";
  json_escape_append(line, payload);
  if (!main_frame) line += ",\"kivo:subframe\"";
  line += ',';
  json_escape_append(line, origin);
  line += ']';
  return line;
}

ReplyTarget reply_target(std::string_view id) {
  ReplyTarget t;
  // "q12" is query 12, but "q7:3" fails the digit test and becomes call 3 of window q7.
  if (id.size() > 1 && id[0] == 'q' && all_digits(id.substr(1))) {
    t.kind = ReplyTarget::Query;
    t.number = id.substr(1);
    return t;
  }
  size_t colon = id.find(':');
  if (colon == std::string_view::npos) return t;
  std::string_view seq = id.substr(colon + 1);
  if (seq.empty() || !all_digits(seq)) return t;
  t.kind = ReplyTarget::PageCall;
  t.win = id.substr(0, colon);
  t.number = seq;
  return t;
}

std::string resolve_script(std::string_view seq, int32_t flag, std::string_view json) {
  std::string js;
  js.reserve(40 + seq.size() + json.size() + json.size() / 16);
  js += "window.__kivoResolve(";
  // The number goes in unquoted, so it must be plain digits, as reply_target ensures; the JSON
  // travels as an escaped string.
  js += seq;
  js += flag == 0 ? ",true," : ",false,";
  json_escape_append(js, json);
  js += ')';
  return js;
}

}  // namespace kivo
