#include "windows/window_cmds.h"

#include "core/numbers.h"

namespace kivo {

bool split_win_id(std::string_view after_at, std::string_view& id,
                  std::string_view& rest) {
  size_t sp = after_at.find(' ');
  if (sp == std::string_view::npos) return false;
  id = after_at.substr(0, sp);
  rest = after_at.substr(sp + 1);
  return true;
}

void scan_two_ints(std::string_view text, int32_t& a, int32_t& b) {
  if (!scan_int(text, a)) return;
  skip_space(text);
  scan_int(text, b);
}

bool parse_title(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<TitleReq>();
  r->win = "main";
  r->title = line.substr(6);
  out = std::move(r);
  return true;
}

bool parse_title_win(std::string_view line, std::unique_ptr<Req>& out) {
  std::string_view id, rest;
  if (!split_win_id(line.substr(6), id, rest)) return false;
  auto r = std::make_unique<TitleReq>();
  r->win = id;
  r->title = rest;
  out = std::move(r);
  return true;
}

bool parse_size(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<SizeReq>();
  r->win = "main";
  r->width = 960;
  r->height = 640;
  scan_two_ints(line.substr(5), r->width, r->height);
  out = std::move(r);
  return true;
}

bool parse_size_win(std::string_view line, std::unique_ptr<Req>& out) {
  std::string_view id, rest;
  if (!split_win_id(line.substr(5), id, rest)) return false;
  auto r = std::make_unique<SizeReq>();
  r->win = id;
  r->width = 600;
  r->height = 400;
  scan_two_ints(rest, r->width, r->height);
  out = std::move(r);
  return true;
}

}  // namespace kivo
