/*
 * Splits window-open and window-close lines into newly allocated requests and accepts every line,
 * keeping the record's defaults for absent fields; the line must be at least as long as the prefix
 * cut off, or substr throws.
 */
#include "windows/winopen.h"

#include <vector>

#include "core/numbers.h"
#include "core/wire.h"

namespace kivo {

bool parse_winopen(std::string_view line, std::unique_ptr<Req>& out) {
  std::vector<std::string> f = split_tabs(line.substr(8));
  auto r = std::make_unique<WinOpenReq>();
  auto field = [&](size_t i, std::string& to) {
    // An absent field keeps its default, but a present, empty one overwrites it.
    if (i < f.size()) to = f[i];
  };
  field(0, r->id);
  field(1, r->url);
  field(2, r->title);
  if (f.size() > 3) scan_size(f[3], r->width, r->height);
  field(4, r->chrome.frame);
  field(5, r->chrome.window_controls);
  field(6, r->chrome.transparent);
  field(7, r->chrome.vibrancy);
  field(8, r->chrome.square_corners);
  field(9, r->chrome.accepts_first_mouse);
  // A position needs both coordinates: with x given and y empty, has_pos stays false.
  if (f.size() >= 12 && !f[10].empty() && !f[11].empty()) {
    r->has_pos = true;
    std::string_view x = f[10], y = f[11];
    if (!scan_int(x, r->x)) r->x = 0;  // atoi: no number reads as 0
    if (!scan_int(y, r->y)) r->y = 0;
  }
  // Position 12 is reserved.
  field(13, r->chrome.window_controls_pos);
  field(14, r->parent);
  out = std::move(r);
  return true;
}

bool parse_winclose(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<WinCloseReq>();
  r->id = line.substr(9);
  out = std::move(r);
  return true;
}

}  // namespace kivo
