// "WINCTRL": moving and resizing another app's window.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/dispatch.h"

namespace kivo {

struct WinCtrlReq : Req {
  std::string qid;
  int64_t pid = 0;
  int x = 0, y = 0, width = 0, height = 0;  // the frame, from the primary display's top-left
};

bool parse_winctrl(std::string_view line, std::unique_ptr<Req>& out);

inline constexpr std::string_view kNoMovableWindow = "no movable window";
inline constexpr std::string_view kNeedsAccessibility = "needs Accessibility";

// {"ok":true,"error":null}, or "ok" false with the error.
std::string winctrl_json(std::string_view error);

// Frame extents a window manager adds around a client: left, right, top,
// bottom.
struct FrameExtents {
  long left = 0, right = 0, top = 0, bottom = 0;
};

// The client area to ask for so that the frame lands on the requested
// rectangle (root coordinates, the primary display at px, py).
struct ClientGeometry {
  long frame_x = 0, frame_y = 0;  // where the frame's top-left goes
  long width = 0, height = 0;     // the client's size
};
std::optional<ClientGeometry> client_geometry(const WinCtrlReq& r, long px, long py,
                                              const FrameExtents& ext);

// The sizes a window says it can take (WM_NORMAL_HINTS); 0 where it sets
// no bound.
struct SizeHints {
  long min_w = 0, min_h = 0, max_w = 0, max_h = 0;
  long inc_w = 0, inc_h = 0;
};
bool size_allowed(const SizeHints& h, long width, long height);

// Whether a window read back at (x, y) with the size w x h is where it was
// sent: the place exactly, the size within one resize step.
bool arrived(const ClientGeometry& want, const FrameExtents& ext, const SizeHints& h, long x,
             long y, long w, long hgt);

void do_winctrl(webview_t w, std::unique_ptr<Req> req);

}  // namespace kivo
