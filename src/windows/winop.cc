#include "windows/winop.h"

#include <algorithm>
#include <cstdlib>

#include "core/numbers.h"
#include "windows/window_cmds.h"

namespace kivo {

bool parse_winop(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<WinopReq>();
  r->win = "main";
  r->op = line.substr(6);
  out = std::move(r);
  return true;
}

bool parse_winop_win(std::string_view line, std::unique_ptr<Req>& out) {
  std::string_view id, rest;
  if (!split_win_id(line.substr(6), id, rest)) return false;
  auto r = std::make_unique<WinopReq>();
  r->win = id;
  r->op = rest;
  out = std::move(r);
  return true;
}

bool parse_dragwin(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<DragReq>();
  r->win = line.size() < 9 ? std::string("main") : std::string(line.substr(8));
  out = std::move(r);
  return true;
}

bool parse_resizewin(std::string_view line, std::unique_ptr<Req>& out) {
  if (line.size() <= 9) return false;
  auto r = std::make_unique<ResizeReq>();
  if (line[9] == ' ') {
    r->win = "main";
    r->edge = line.substr(10);
  } else {
    std::string_view id, rest;
    if (!split_win_id(line.substr(10), id, rest)) return false;
    r->win = id;
    r->edge = rest;
  }
  out = std::move(r);
  return true;
}

std::optional<Rect> rescue_frame(const Rect& f, const std::vector<Rect>& visible) {
  for (const Rect& v : visible) {
    const int w = std::min(f.x + f.w, v.x + v.w) - std::max(f.x, v.x);
    const int h = std::min(f.y + f.h, v.y + v.h) - std::max(f.y, v.y);
    if (w >= 24 && h >= 24) return std::nullopt;
  }
  if (visible.empty()) return std::nullopt;

  // Doubled centres keep the arithmetic in integers.
  auto dist = [&](const Rect& v) {
    const long dx = (2L * v.x + v.w) - (2L * f.x + f.w);
    const long dy = (2L * v.y + v.h) - (2L * f.y + f.h);
    return dx * dx + dy * dy;
  };
  const Rect* best = &visible[0];
  for (const Rect& v : visible)
    if (dist(v) < dist(*best)) best = &v;
  const Rect& v = *best;

  Rect out = f;
  out.x = std::max(v.x, std::min(f.x, v.x + v.w - f.w));
  // The top edge (where the title bar is) stays on the screen; a window
  // that fits is also lifted so its bottom is on it.
  out.y = std::max(f.y, v.y);
  if (out.y + f.h > v.y + v.h && v.h >= f.h) out.y = v.y + v.h - f.h;
  return out;
}

double parse_decimal(std::string_view text) {
  double v = 0;
  return scan_double(text, v) ? v : 0;
}

}  // namespace kivo
