// "WINOP": operations on an existing window, and bringing lost windows
// back on screen.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"

namespace kivo {

struct WinopReq : Req {
  std::string win;
  std::string op;
};

struct DragReq : Req {
  std::string win;
};

struct ResizeReq : Req {
  std::string win;
  std::string edge;  // any of the letters n, s, w, e
};

bool parse_winop(std::string_view line, std::unique_ptr<Req>& out);
bool parse_dragwin(std::string_view line, std::unique_ptr<Req>& out);
bool parse_resizewin(std::string_view line, std::unique_ptr<Req>& out);
bool parse_winop_win(std::string_view line, std::unique_ptr<Req>& out);

// What an operation text asks for, read before any window is touched.
struct WinOpCmd {
  enum Kind : uint8_t {
    None,  // no operation has this text
    Hide, HideWin, Show, ShowNoFocus, Presence, HideOnClose, Center, Minimize, Restore, Zoom,
    FullscreenToggle, Fullscreen, OnTop, Resizable, ClickThrough, Level, AllSpaces, MinSize,
    ZoomFactor, Pos, OnScreen, Rescue,
  } kind = None;
  bool on = false;  // the trailing "1" or "0" of a switch
  enum LevelName : uint8_t { Normal, Floating, Overlay, Desktop } level = Normal;
  int32_t a = 0, b = 0;  // minsize W, H (both > 0); pos x, y
  double factor = 0;     // zoomfactor, 0.25 to 5
};

// Texts that match no row, and "minsize", "zoomfactor" and "pos" with
// numbers missing or out of range, give None.
WinOpCmd parse_winop_op(std::string_view op);

// A rectangle in screen points, origin at the top-left, y downwards.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// Where a window frame must go so that it can be reached again: unchanged
// (nothing) when at least 24 by 24 points of it lie on some screen's visible
// area; otherwise moved, not resized, onto the screen whose visible area's
// centre is nearest, keeping its top edge on that screen.
std::optional<Rect> rescue_frame(const Rect& frame, const std::vector<Rect>& visible);

// "zoomfactor": read like atof; 0 for text that is no number.
double parse_decimal(std::string_view text);

}  // namespace kivo
