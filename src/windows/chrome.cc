/*
 * Turns chrome settings text into requests and makes the choices that need no toolkit: which
 * controls show, which material number and tint a vibrancy name gets, and whether the title-bar
 * area is hidden. Settings stay as strings, empty meaning unchanged, until the GTK side applies
 * them. That side also writes the globals here, which carry the first window's state and the
 * control positions by window id from one request to the next.
 */
#include "windows/chrome.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "core/numbers.h"
#include "core/wire.h"
#include "windows/window_cmds.h"

namespace kivo {

bool g_chrome_frameless = false;
bool g_chrome_traffic = true;
std::string g_chrome_vibrancy;
std::map<std::string, Point> g_traffic_pos;
std::map<std::string, Point> g_traffic_default;

namespace {

// A record with fewer fields than expected is accepted: the absent ones read as empty and so
// change nothing.
std::string field(const std::vector<std::string>& f, size_t i) {
  return i < f.size() ? f[i] : std::string();
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// printf's "%g" in the "C" locale, whatever locale the process runs in.
std::string format_g(double v) {
  char buf[64];
  // Six significant digits: 12.5 stays 12.5 and 1234567 becomes 1.23457e+06, both valid JSON
  // numbers. That form is far shorter than the buffer, so the error code is not looked at.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
  return std::string(buf, res.ptr);
}

}  // namespace

bool ChromeSettings::any() const {
  return !frame.empty() || !window_controls.empty() || !transparent.empty() ||
         !vibrancy.empty() || !square_corners.empty() || !accepts_first_mouse.empty() ||
         !window_controls_pos.empty();
}

bool parse_chrome(std::string_view line, std::unique_ptr<Req>& out) {
  constexpr std::string_view kw = "CHROME";
  // Refusing a bare keyword also keeps the index below in range. The keyword itself is not
  // compared, so the caller must have matched it already.
  if (line.size() <= kw.size()) return false;
  auto r = std::make_unique<ChromeReq>();
  std::string_view fields;
  if (line[kw.size()] == '@') {
    std::string_view id;
    if (!split_win_id(line.substr(kw.size() + 1), id, fields)) return false;
    r->win = std::string(id);
  } else {
    // Skips the one separator after the keyword; the request keeps its default window, main.
    fields = line.substr(kw.size() + 1);
  }
  const auto f = split_tabs(fields);
  r->frame = field(f, 0);
  r->window_controls = field(f, 1);
  r->transparent = field(f, 2);
  r->vibrancy = field(f, 3);
  r->square_corners = field(f, 4);
  r->accepts_first_mouse = field(f, 5);
  // Index 7, not 6, as the line format has a field that is not read; the bundle value lacks it and
  // has the position at 6.
  r->window_controls_pos = field(f, 7);
  out = std::move(r);
  return true;
}

ChromeReq chrome_from_bundle_value(std::string_view value) {
  const auto f = split_tabs(value);
  ChromeReq r;
  r.frame = field(f, 0);
  r.window_controls = field(f, 1);
  r.transparent = field(f, 2);
  r.vibrancy = field(f, 3);
  r.square_corners = field(f, 4);
  r.accepts_first_mouse = field(f, 5);
  r.window_controls_pos = field(f, 6);
  return r;
}

int material_for(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kMaterials[] = {
      {"titlebar", 3}, {"selection", 4}, {"menu", 5},     {"popover", 6},
      {"sidebar", 7},  {"header", 10},   {"sheet", 11},   {"window", 12},
      {"hud", 13},     {"fullscreen", 15}, {"tooltip", 17}, {"content", 18},
      {"underwindow", 21}, {"underpage", 22},
  };
  for (const auto& [n, m] : kMaterials)
    if (n == name) return m;
  // Matching is exact and case-sensitive, so "Menu" also ends up here.
  return 7;
}

Controls controls_for(std::string_view text) {
  if (text == "all") return {true, true, true};
  if (text == "none") return {false, false, false};
  // Names are found anywhere in the text: "close,minimize" gives true, true, false. Text with none
  // of the three words hides them all, like "none".
  return {contains(text, "close"), contains(text, "minimize"), contains(text, "maximize")};
}

bool titlebar_hidden_after(const ChromeReq& r, bool first_window) {
  // The globals must already reflect this request. A frameless setting from an earlier request
  // then still counts when only the controls change now, whereas another window needs both
  // settings in one request.
  if (first_window) return g_chrome_frameless && !g_chrome_traffic;
  return r.frame == "0" && r.window_controls == "none";
}

std::optional<Point> parse_traffic_pos(std::string_view text) {
  double x = 0, y = 0;
  // Each scan moves text past the number it read, leaving the comma at the front. "12,8" gives
  // {12, 8}, and anything after the second number is ignored.
  if (!scan_double(text, x)) return std::nullopt;
  if (text.empty() || text.front() != ',') return std::nullopt;
  text.remove_prefix(1);
  if (!scan_double(text, y)) return std::nullopt;
  // "inf" and "nan" read as numbers but cannot be written back as JSON.
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  return Point{x, y};
}

std::string traffic_pos_json(std::string_view id) {
  auto it = g_traffic_pos.find(std::string(id));
  if (it == g_traffic_pos.end()) return "null";
  return "{\"x\":" + format_g(it->second.first) + ",\"y\":" + format_g(it->second.second) + "}";
}

void forget_traffic_pos(std::string_view id) {
  // The default goes too, since it is recorded only when the id has none; a later window with the
  // same id would otherwise inherit the old one.
  g_traffic_pos.erase(std::string(id));
  g_traffic_default.erase(std::string(id));
}

Tint vibrancy_tint(int material, bool dark) {
  // Roughly the weight each material has over the desktop: menus and
  // popovers nearly opaque, the HUD dark whatever the theme, backgrounds
  // behind pages the lightest.
  double a = 0.80;
  switch (material) {
    case 5: case 6: case 17: a = 0.92; break;   // menu, popover, tool tip
    case 3: case 10: case 11: a = 0.86; break;  // title bar, header, sheet
    case 21: case 22: case 18: a = 0.70; break; // behind windows and pages
    default: break;
  }
  // HUD and selection return before the theme is consulted, so they look the same in light and
  // dark. Others combine the theme's colour with the alpha chosen above: menu, 5, in dark gives
  // {0.16, 0.16, 0.17, 0.92}, while sidebar, 7, keeps 0.80.
  if (material == 13) return {0.12, 0.12, 0.12, 0.75};  // HUD
  if (material == 4) return {0.20, 0.45, 0.90, 0.60};   // selection
  return dark ? Tint{0.16, 0.16, 0.17, a} : Tint{0.93, 0.93, 0.94, a};
}

}  // namespace kivo
