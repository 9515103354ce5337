// "TITLE", "TITLE@", "SIZE", "SIZE@": records and parsers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"

namespace kivo {

struct TitleReq : Req {
  std::string win;
  std::string title;
};

struct SizeReq : Req {
  int32_t width = 0;
  int32_t height = 0;
  std::string win;
};

bool parse_title(std::string_view line, std::unique_ptr<Req>& out);
bool parse_title_win(std::string_view line, std::unique_ptr<Req>& out);
bool parse_size(std::string_view line, std::unique_ptr<Req>& out);
bool parse_size_win(std::string_view line, std::unique_ptr<Req>& out);

// Cuts "<id> <rest>" after a "@" keyword. False when the space is missing.
bool split_win_id(std::string_view after_at, std::string_view& id,
                  std::string_view& rest);

// Reads "%d %d" into width and height, leaving a part that does not parse
// at the value it had.
void scan_two_ints(std::string_view text, int32_t& a, int32_t& b);

// The largest window size the launcher asks for. X11 carries window
// sizes and coordinates in 16 bits (GDK holds them to 32767), and the web
// engine backs every pixel of its page, so a page far larger than any
// screen only costs memory and time: a window is held to twice the largest
// monitor in each dimension, and never beyond 32767.
struct SizeBounds {
  int max_w = kMaxWindowExtent;
  int max_h = kMaxWindowExtent;
  static constexpr int kMaxWindowExtent = 32767;
  static constexpr int kMonitorMultiple = 2;
};

// From the monitors' sizes; a display that reports none is taken as one
// 3840x2160 monitor.
struct MonitorSize {
  int width = 0, height = 0;
};
SizeBounds size_bounds_for(const std::vector<MonitorSize>& monitors);

// A window extent made of a wanted page extent and what sits beside the
// page (a menu bar), added without overflow and held to [1, max].
int clamp_extent(int32_t page, int32_t extra, int max);

// A wire coordinate moved by a display offset, held to the range X11 can
// place a window at.
int clamp_coordinate(int32_t offset, int32_t wire);

// A position given in decimal points as the whole pixel a widget can be
// placed at: cut toward zero and held to the same 16-bit range; NaN is 0.
int clamp_pixel(double v);

// "" names the first window too.
inline bool is_main_id(std::string_view id) { return id.empty() || id == "main"; }

}  // namespace kivo
