// Window chrome: title bar, window controls, transparency, vibrancy,
// corners and the activating click. The records and the decisions; the
// toolkit side applies them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/dispatch.h"

namespace kivo {

// The seven settings; an empty one changes nothing.
struct ChromeSettings {
  std::string frame;                // "0": frameless
  std::string window_controls;      // "all", "none", or names found by substring
  std::string transparent;          // "1": transparent
  std::string vibrancy;             // material name or "none"
  std::string square_corners;       // "1": borderless, square
  std::string accepts_first_mouse;  // "1": the activating click reaches the page
  std::string window_controls_pos;  // "x,y" or "default"

  bool any() const;
};

struct ChromeReq : Req, ChromeSettings {
  std::string win = "main";

  ChromeReq() = default;
  ChromeReq(std::string id, const ChromeSettings& s) : ChromeSettings(s), win(std::move(id)) {}
};

// "CHROME <fields>" and "CHROME@<id> <fields>". Fields are tab-separated and
// taken as they come: 0 frame, 1 controls, 2 transparent, 3 vibrancy,
// 4 square corners, 5 first mouse, 6 unread, 7 controls position.
bool parse_chrome(std::string_view line, std::unique_ptr<Req>& out);

// The bundle's chrome key: the same fields without the unread one.
ChromeReq chrome_from_bundle_value(std::string_view value);

// The visual-effect material number of a vibrancy name; 7 (sidebar) for a
// name not in the table.
int material_for(std::string_view name);

// Which of close, minimise and maximise a controls text leaves visible.
struct Controls {
  bool close = true, minimize = true, maximize = true;
  bool any() const { return close || minimize || maximize; }
  bool operator==(const Controls&) const = default;
};
Controls controls_for(std::string_view text);

// Remembered chrome of the first window.
extern bool g_chrome_frameless;
extern bool g_chrome_traffic;
extern std::string g_chrome_vibrancy;

// Whether the title-bar area (the controls strip) is hidden after a request
// that set the frame or the controls. The first window decides from what it
// remembers; any other window from this request alone.
bool titlebar_hidden_after(const ChromeReq& r, bool first_window);

// Custom and recorded default control positions, per window id, in points
// from the window's top-left corner.
using Point = std::pair<double, double>;
extern std::map<std::string, Point> g_traffic_pos;
extern std::map<std::string, Point> g_traffic_default;

// "%lf,%lf"; nothing when not both numbers are there.
std::optional<Point> parse_traffic_pos(std::string_view text);

// {"x":X,"y":Y} with "%g" numbers, or null without a custom position.
std::string traffic_pos_json(std::string_view id);

// Forgets a closed window's control positions.
void forget_traffic_pos(std::string_view id);

// What stands in for a visual-effect material where the desktop has none:
// a translucent tint, lighter or darker with the theme.
struct Tint {
  double r, g, b, a;
};
Tint vibrancy_tint(int material, bool dark);

}  // namespace kivo
