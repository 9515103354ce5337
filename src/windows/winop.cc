/*
 * Parses window operations, drags and edge resizes into requests, decodes an operation's words
 * into a command, and works out where a lost window should go. The line parsers keep the operation
 * as raw text; parse_winop_op gives it meaning separately, so an unknown operation still parses as
 * a line. The rescue calculation works on plain rectangles and moves no window itself.
 */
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
  // The id starts at index 8, so a line of eight characters or fewer means the first window.
  r->win = line.size() < 9 ? std::string("main") : std::string(line.substr(8));
  out = std::move(r);
  return true;
}

bool parse_resizewin(std::string_view line, std::unique_ptr<Req>& out) {
  if (line.size() <= 9) return false;
  auto r = std::make_unique<ResizeReq>();
  // The character at index 9 tells the two forms apart: a space is followed by the edge alone,
  // anything else by an id, a space and the edge.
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

// Tries the known forms in turn. One that matches nothing, or whose numbers are refused, returns c
// with its kind still at the default; other fields may already be written, so the kind has to be
// looked at first.
WinOpCmd parse_winop_op(std::string_view op) {
  using K = WinOpCmd;
  WinOpCmd c;
  // Switches: the words, a space, then exactly "1" or "0".
  auto is_switch = [&](std::string_view words) {
    // The exact length is checked first, which keeps the indexing below in range: "ontop 1" has 7
    // characters, 5 + 2.
    if (op.size() != words.size() + 2 || op.substr(0, words.size()) != words) return false;
    if (op[words.size()] != ' ' || (op.back() != '1' && op.back() != '0')) return false;
    c.on = op.back() == '1';
    return true;
  };
  // Writes on every time, so a switch has to hand c.on back in or it would be reset to false.
  auto set = [&](WinOpCmd::Kind k, bool on = false) {
    c.kind = k;
    c.on = on;
    return c;
  };
  if (op == "hide") return set(K::Hide);
  if (op == "hidewin") return set(K::HideWin);
  if (op == "show" || op == "show 1") return set(K::Show);
  if (op == "show 0") return set(K::ShowNoFocus);
  if (is_switch("presence")) return set(K::Presence, c.on);
  if (is_switch("hideonclose")) return set(K::HideOnClose, c.on);
  if (op == "center") return set(K::Center);
  if (op == "minimize") return set(K::Minimize);
  if (op == "restore") return set(K::Restore);
  if (op == "zoom") return set(K::Zoom);
  // The bare word toggles; with " 1" or " 0" it is longer and falls to the switch below.
  if (op == "fullscreen") return set(K::FullscreenToggle);
  if (is_switch("fullscreen")) return set(K::Fullscreen, c.on);
  if (is_switch("ontop")) return set(K::OnTop, c.on);
  if (is_switch("resizable")) return set(K::Resizable, c.on);
  if (is_switch("clickthrough")) return set(K::ClickThrough, c.on);
  if (op.substr(0, 6) == "level ") {
    const std::string_view name = op.substr(6);
    // A name that is not listed counts as the normal level.
    c.level = name == "desktop"    ? K::Desktop
              : name == "overlay"  ? K::Overlay
              : name == "floating" ? K::Floating
                                   : K::Normal;
    return set(K::Level);
  }
  if (is_switch("allspaces")) return set(K::AllSpaces, c.on);
  if (op.substr(0, 8) == "minsize ") {
    // Starting at -1 makes a number that was never filled in fail the test below.
    int32_t w = -1, h = -1;
    scan_size(op.substr(8), w, h);
    if (w <= 0 || h <= 0) return c;
    c.a = w;
    c.b = h;
    return set(K::MinSize);
  }
  if (op.substr(0, 11) == "zoomfactor ") {
    const double f = parse_decimal(op.substr(11));
    // Unreadable text arrives as 0 and is refused as too small. The negated test refuses NaN as
    // well.
    if (!(f >= 0.25 && f <= 5)) return c;
    c.factor = f;
    return set(K::ZoomFactor);
  }
  if (op.substr(0, 4) == "pos ") {
    std::string_view rest = op.substr(4);
    if (!scan_int(rest, c.a)) return c;
    skip_space(rest);
    if (!scan_int(rest, c.b)) return c;
    return set(K::Pos);
  }
  if (op == "onscreen") return set(K::OnScreen);
  if (is_switch("rescue")) return set(K::Rescue, c.on);
  return c;
}

// Gives the new frame for a window that is out of reach, or nothing when it can stay. One screen
// showing at least 24x24 of it is enough; parts on several screens are not added up.
std::optional<Rect> rescue_frame(const Rect& f, const std::vector<Rect>& visible) {
  for (const Rect& v : visible) {
    // A window at x 1900, 800 wide, shows 20 on a screen 1920 wide, too little. Without any
    // overlap the result is zero or negative.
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
  // The window from above moves to x 1120, its right edge on the screen's. One wider than the
  // screen is put at the screen's left edge.
  out.x = std::max(v.x, std::min(f.x, v.x + v.w - f.w));
  // The top edge (where the title bar is) stays on the screen; a window
  // that fits is also lifted so its bottom is on it.
  out.y = std::max(f.y, v.y);
  // On a screen 1080 high, a window 600 high at y 1070 moves up to 480. A taller one keeps the y
  // set above and runs past the bottom.
  if (out.y + f.h > v.y + v.h && v.h >= f.h) out.y = v.y + v.h - f.h;
  return out;
}

double parse_decimal(std::string_view text) {
  double v = 0;
  // Zero stands for both a real 0 and text that does not parse, so a caller that must tell them
  // apart needs scan_double.
  return scan_double(text, v) ? v : 0;
}

}  // namespace kivo
