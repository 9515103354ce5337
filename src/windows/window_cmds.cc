/*
 * Cuts title and size commands into request records, and computes the limits that keep window
 * sizes and positions in range. The forms that carry an id fail without a space after it; the
 * others are given the id "main". Size requests get their defaults before the numbers are scanned,
 * so a missing number keeps its default.
 */
#include "windows/window_cmds.h"

#include <algorithm>

#include "core/numbers.h"

namespace kivo {

bool split_win_id(std::string_view after_at, std::string_view& id,
                  std::string_view& rest) {
  size_t sp = after_at.find(' ');
  if (sp == std::string_view::npos) return false;
  id = after_at.substr(0, sp);
  // Only the first space cuts, so a title keeps its own spaces. Both views point into the caller's
  // line.
  rest = after_at.substr(sp + 1);
  return true;
}

void scan_two_ints(std::string_view text, int32_t& a, int32_t& b) {
  if (!scan_int(text, a)) return;
  skip_space(text);
  scan_int(text, b);
}

SizeBounds size_bounds_for(const std::vector<MonitorSize>& monitors) {
  int64_t w = 0, h = 0;
  for (const MonitorSize& m : monitors) {
    // Each dimension takes its own maximum: 1920x1080 beside 1080x1920 gives 1920x1920, so bounds
    // of 3840x3840.
    w = std::max<int64_t>(w, m.width);
    h = std::max<int64_t>(h, m.height);
  }
  if (w <= 0 || h <= 0) {
    w = 3840;
    h = 2160;
  }
  SizeBounds b;
  b.max_w = static_cast<int>(std::min<int64_t>(w * SizeBounds::kMonitorMultiple, b.max_w));
  b.max_h = static_cast<int>(std::min<int64_t>(h * SizeBounds::kMonitorMultiple, b.max_h));
  return b;
}

int clamp_extent(int32_t page, int32_t extra, int max) {
  const int64_t want = int64_t{page} + extra;
  // A max below 1 is raised to 1, because std::clamp is undefined when its bounds cross.
  return static_cast<int>(std::clamp<int64_t>(want, 1, std::max(max, 1)));
}

int clamp_coordinate(int32_t offset, int32_t wire) {
  // The sum is made in 64 bits: 30000 + 10000 is held to 32767.
  return static_cast<int>(std::clamp<int64_t>(int64_t{offset} + wire, -SizeBounds::kMaxWindowExtent - 1,
                                              SizeBounds::kMaxWindowExtent));
}

int clamp_pixel(double v) {
  // A double beyond int's range has no int value: the conversion itself
  // would be undefined, so the range is settled first.
  if (!(v == v)) return 0;
  if (v >= SizeBounds::kMaxWindowExtent) return SizeBounds::kMaxWindowExtent;
  if (v <= -SizeBounds::kMaxWindowExtent - 1) return -SizeBounds::kMaxWindowExtent - 1;
  return static_cast<int>(v);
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
  // "SIZE 1024" gives 1024x640.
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
