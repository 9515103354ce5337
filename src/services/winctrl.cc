/*
 * Turns a request line into a WinCtrlReq and does the arithmetic for moving a window, with no X
 * calls of its own. The requested rectangle describes the frame, so client_geometry takes the
 * borders off to get the client size, and size_allowed then holds that size against the window's
 * hints. After the move, arrived compares what was read back with the same ClientGeometry. Both
 * steps take the frame extents as an argument, because these may change between them.
 */
#include "services/winctrl.h"

#include <cstdlib>

#include "core/numbers.h"
#include "core/wire.h"

namespace kivo {

bool parse_winctrl(std::string_view line, std::unique_ptr<Req>& out) {
  // The line must hold at least eight characters, since substr throws when it starts past the end.
  std::string_view rest = line.substr(8);
  const size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  auto r = std::make_unique<WinCtrlReq>();
  r->qid = rest.substr(0, sp);
  const auto f = split_tabs(rest.substr(sp + 1));
  auto field = [&](size_t i) -> std::string_view {
    return i < f.size() ? std::string_view(f[i]) : std::string_view();
  };
  {
    // A process id is wider than int.
    std::string pid(field(0));
    char* end = nullptr;
    const long long v = std::strtoll(pid.c_str(), &end, 10);
    // No digits gives 0, which do_winctrl answers as no movable window.
    r->pid = end != pid.c_str() ? v : 0;
  }
  int* dest[] = {&r->x, &r->y, &r->width, &r->height};
  for (size_t i = 0; i < 4; ++i) {
    std::string_view s = field(i + 1);
    int32_t v = 0;
    *dest[i] = scan_int(s, v) ? v : 0;
  }
  out = std::move(r);
  return true;
}

std::string winctrl_json(std::string_view error) {
  if (error.empty()) return "{\"ok\":true,\"error\":null}";
  return "{\"ok\":false,\"error\":" + json_escape(error) + "}";
}

std::optional<ClientGeometry> client_geometry(const WinCtrlReq& r, long px, long py,
                                              const FrameExtents& ext) {
  ClientGeometry g;
  g.frame_x = px + r.x;
  g.frame_y = py + r.y;
  // A frame 800 wide with borders of 1 and 1 leaves a client of 798.
  g.width = long(r.width) - ext.left - ext.right;
  g.height = long(r.height) - ext.top - ext.bottom;
  // X sizes are 1 to 32767 and places 16-bit; a frame no larger than its
  // own border has no client left to show.
  if (g.width < 1 || g.height < 1 || g.width > 32767 || g.height > 32767) return std::nullopt;
  if (g.frame_x < -32768 || g.frame_x > 32767 || g.frame_y < -32768 || g.frame_y > 32767)
    return std::nullopt;
  return g;
}

bool size_allowed(const SizeHints& h, long width, long height) {
  if (h.min_w > 0 && width < h.min_w) return false;
  if (h.min_h > 0 && height < h.min_h) return false;
  if (h.max_w > 0 && width > h.max_w) return false;
  if (h.max_h > 0 && height > h.max_h) return false;
  return true;
}

bool arrived(const ClientGeometry& want, const FrameExtents& ext, const SizeHints& h, long x,
             long y, long w, long hgt) {
  // The position read back is the client's corner, so the borders come off before it is compared
  // with the frame's.
  if (x - ext.left != want.frame_x || y - ext.top != want.frame_y) return false;
  auto near = [](long got, long wanted, long step) {
    const long d = got > wanted ? got - wanted : wanted - got;
    // With a step of 10 and 805 wanted, 800 passes and 795 does not; a step of 0 or 1 demands the
    // exact size.
    return d == 0 || (step > 1 && d < step);
  };
  return near(w, want.width, h.inc_w) && near(hgt, want.height, h.inc_h);
}

}  // namespace kivo
