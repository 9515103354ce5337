// State queries ("GET"): the facts the desktop gives, as plain records, and
// the JSON the backend gets for each key. The reads live in
// state_query_gtk.cc; everything here runs without a display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// A rectangle in the X server's root coordinates.
struct RootRect {
  double x = 0, y = 0, w = 0, h = 0;
};

// Root coordinates to wire coordinates: the primary monitor's top-left is
// the wire's origin. The difference is taken on the unrounded values, then
// truncated toward zero (so -0.5 is 0 and a monitor above the primary
// gives negative y).
int wire_int(double v);
int wire_x(double root_x, const RootRect& primary);
int wire_y(double root_y, const RootRect& primary);

// Fixed-point text in the C locale whatever the process locale is
// ("%.2f", "%.3f", "%.1f").
std::string fixed(double v, int decimals);

// Text from the desktop that may not be UTF-8 (a Latin-1 WM_NAME, an SSID's
// raw bytes): kept when well formed, else read as Latin-1.
std::string text_as_utf8(std::string_view bytes);

// Which key a "GET" asks for, in the order the keys are tried.
enum class GetKey {
  Windows, Win, Battery, Locale, Wifi, SelectedText, OtherWindows, Clipboard, ClipboardCount,
  Mouse, Screens, Idle, Frontmost, TrafficPos, Activation, Menu, Icon, AudioFilters, Unknown,
};
struct GetTarget {
  GetKey key = GetKey::Unknown;
  std::string win;  // "win:" / "mouse:" window id ("" for the first window)
};
// Menu keys ("traypos", "debug:tray", "item:", "item@", the menu debug
// keys) are the menus' to answer.
GetTarget classify_get_key(std::string_view key);

// Levels as window operations set them.
enum class WinLevel { Normal = 0, Floating = 1, Overlay = 2, Desktop = 3 };

struct WinFacts {
  RootRect frame;                   // outer frame, title bar included
  int page_w = 0, page_h = 0;   // the page area "SIZE" sets
  bool fullscreen = false, minimized = false, visible = false, focused = false;
  bool resizable = false, click_through = false, all_spaces = false;
  WinLevel level = WinLevel::Normal;
  bool decorated = true;
  bool close = true, minimize = true, maximize = true;  // offered controls
  std::string controls_pos_json = "null";
  bool transparent = false;
  std::string vibrancy;  // only the first window's; empty: none
  bool accepts_first_mouse = false;
  RootRect screen;
  double scale = 1;
};
std::string win_json(const WinFacts& f, const RootRect& primary);
// The configured vibrancy shows only on the first window ("main" or "").
std::string win_vibrancy(std::string_view id, const std::string& configured);

struct MouseFacts {
  double x = 0, y = 0;          // pointer, root coordinates
  std::optional<RootRect> content;  // the named window's page area
  RootRect screen;
  double scale = 1;
};
std::string mouse_json(const MouseFacts& f, const RootRect& primary);

struct ScreenFacts {
  long id = 0;  // RandR output, 0 without
  std::string name;
  RootRect frame, work;
  double scale = 1;
};
// The first entry is the primary display.
std::string screens_json(const std::vector<ScreenFacts>& screens, const RootRect& primary);

std::string idle_json(double seconds);

struct AppFacts {
  std::optional<std::string> name, bundle_id;
  long pid = 0;
};
std::string frontmost_json(const std::optional<AppFacts>& app);

// An app of "otherwindows": every window it lists, in order; those whose
// geometry could not be read are nullopt but still take an index.
struct OtherWindow {
  std::string title;
  RootRect frame;
};
struct OtherApp {
  std::string name;
  std::optional<std::string> bundle_id;
  long pid = 0;
  std::vector<std::optional<OtherWindow>> windows;
};
std::string other_windows_json(const std::vector<OtherApp>& apps, const RootRect& primary);

// UPower's display device and daemon.
struct BatteryFacts {
  bool present = false;   // a battery is there (not a desktop)
  double percentage = 0;
  uint32_t state = 0;     // 1 charging, 2 discharging, 4 full, ...
  bool on_battery = false;
  int64_t time_to_full = 0, time_to_empty = 0;  // seconds, 0 unknown
};
std::string battery_json(const std::optional<BatteryFacts>& b);

// NetworkManager's Wi-Fi device and its access point.
struct WifiFacts {
  std::optional<std::string> ssid, bssid;  // raw bytes; none when not connected
  int strength = 0;       // percent
  uint32_t bitrate = 0;   // Kbit/s
  bool connected = false;
};
// dBm from NetworkManager's quality percentage (its mapping runs from
// -100 dBm at 0 % to -40 dBm at 100 %).
int rssi_from_strength(int strength);
std::string wifi_json(const std::optional<WifiFacts>& w);

// "selectedtext": a JSON string, or null without owner or text.
std::string selected_text_json(const std::optional<std::string>& text);

// The "Name=" of a desktop entry's [Desktop Entry] group, unlocalised.
std::optional<std::string> desktop_entry_name(std::string_view entry_text);

}  // namespace kivo
