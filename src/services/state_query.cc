/*
 * Turns plain fact records into the JSON text a query answers with, and sorts a query key into the
 * reader it needs. The functions hold no state between calls and touch no display, so their
 * results depend on the arguments alone. Positions pass through wire_x and wire_y, which subtract
 * the primary monitor's corner, while sizes go through wire_int alone. Desktop text goes through
 * text_as_utf8 before it is escaped, because json_escape is given well-formed UTF-8 that way. A
 * missing record becomes the JSON word null, not an empty object.
 */
#include "services/state_query.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/utf8.h"
#include "core/wire.h"

namespace kivo {

namespace {

const char* b(bool v) { return v ? "true" : "false"; }

std::string num(long v) { return std::to_string(v); }

std::string json_or_null(const std::optional<std::string>& s) {
  return s ? json_escape(text_as_utf8(*s)) : "null";
}

// Normal leaves the switch and shares the last return, so a value outside the enumerators also
// reads as "normal".
std::string level_name(WinLevel l) {
  switch (l) {
    case WinLevel::Desktop: return "desktop";
    case WinLevel::Overlay: return "overlay";
    case WinLevel::Floating: return "floating";
    case WinLevel::Normal: break;
  }
  return "normal";
}

}  // namespace

int wire_int(double v) {
  // NaN and the infinities have no integer form, and clamping would not catch NaN because its
  // comparisons are false.
  if (!std::isfinite(v)) return 0;
  constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  // The limits are tested before the cast, since converting a double outside int's range is
  // undefined. 3e9 becomes 2147483647, and -2.7 passes both tests and becomes -2.
  if (v <= lo) return std::numeric_limits<int>::min();
  if (v >= hi) return std::numeric_limits<int>::max();
  return static_cast<int>(v);  // toward zero
}

int wire_x(double root_x, const RootRect& primary) { return wire_int(root_x - primary.x); }
int wire_y(double root_y, const RootRect& primary) { return wire_int(root_y - primary.y); }

std::string fixed(double v, int decimals) {
  if (!std::isfinite(v)) v = 0;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  // Fixed notation writes out every digit, so a huge value such as 1e300 does not fit the 64
  // bytes. to_chars then reports an error and leaves no usable text, hence the plain "0".
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

std::string text_as_utf8(std::string_view bytes) {
  // One malformed byte makes the whole string be read as Latin-1, including parts that would have
  // been valid UTF-8. Mixed text is not repaired piecewise.
  if (utf8_well_formed(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Latin-1 codes equal the Unicode code points, so a high byte needs exactly two UTF-8 bytes.
      // 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9. This is also why twice the input size is
      // enough to reserve.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

GetTarget classify_get_key(std::string_view key) {
  using K = GetKey;
  // substr stops at the end of a short key, so a key shorter than the prefix compares unequal
  // instead of reading past its end.
  auto starts = [&](std::string_view p) { return key.substr(0, p.size()) == p; };
  if (key == "windows") return {K::Windows, ""};
  if (key == "win") return {K::Win, ""};
  // The id is whatever follows the colon: "win:a" gives "a", and "win:" gives the same empty id as
  // "win".
  if (starts("win:")) return {K::Win, std::string(key.substr(4))};
  if (key == "battery") return {K::Battery, ""};
  if (key == "locale") return {K::Locale, ""};
  if (key == "wifi") return {K::Wifi, ""};
  if (key == "selectedtext") return {K::SelectedText, ""};
  if (key == "otherwindows") return {K::OtherWindows, ""};
  if (key == "clipboard") return {K::Clipboard, ""};
  if (key == "clipboard:count") return {K::ClipboardCount, ""};
  if (key == "mouse") return {K::Mouse, ""};
  if (starts("mouse:")) return {K::Mouse, std::string(key.substr(6))};
  if (key == "screens") return {K::Screens, ""};
  if (key == "idle") return {K::Idle, ""};
  if (key == "frontmost") return {K::Frontmost, ""};
  if (key == "debug:trafficpos") return {K::TrafficPos, ""};
  if (key == "debug:activation") return {K::Activation, ""};
  // The target carries no part of a menu key, so the caller must hand the full key on to the menus
  // itself.
  if (key == "traypos" || key == "debug:tray" || starts("item:") || starts("item@") ||
      starts("debug:menurect@") || starts("debug:menutree@") || starts("debug:popup"))
    return {K::Menu, ""};
  if (key == "debug:icon") return {K::Icon, ""};
  if (key == "audiofilters") return {K::AudioFilters, ""};
  return {K::Unknown, ""};
}

std::string win_json(const WinFacts& f, const RootRect& p) {
  std::string controls = "[";
  // An undecorated window lists no controls, whatever its close, minimize and maximize flags say.
  if (f.decorated) {
    bool first = true;
    for (auto [on, name] : {std::pair{f.close, "close"}, std::pair{f.minimize, "minimize"},
                            std::pair{f.maximize, "maximize"}}) {
      if (!on) continue;
      if (!first) controls += ',';
      controls += '"';
      controls += name;
      controls += '"';
      first = false;
    }
  }
  controls += ']';
  std::string s = "{\"x\":" + num(wire_x(f.frame.x, p)) + ",\"y\":" + num(wire_y(f.frame.y, p)) +
                  ",\"width\":" + num(f.page_w) + ",\"height\":" + num(f.page_h) +
                  ",\"outer\":{\"width\":" + num(wire_int(f.frame.w)) +
                  ",\"height\":" + num(wire_int(f.frame.h)) + "}";
  s += ",\"fullscreen\":";
  s += b(f.fullscreen);
  s += ",\"minimized\":";
  s += b(f.minimized);
  s += ",\"visible\":";
  s += b(f.visible);
  s += ",\"focused\":";
  s += b(f.focused);
  s += ",\"alwaysOnTop\":";
  s += b(f.level != WinLevel::Normal);
  s += ",\"resizable\":";
  s += b(f.resizable);
  s += ",\"clickThrough\":";
  s += b(f.click_through);
  s += ",\"level\":\"" + level_name(f.level) + "\"";
  s += ",\"allSpaces\":";
  s += b(f.all_spaces);
  s += ",\"chrome\":{\"frame\":";
  s += b(f.decorated);
  s += ",\"windowControls\":" + controls;
  // Inserted as it is, without escaping, so the field must already hold a complete JSON value.
  s += ",\"windowControlsPos\":" + f.controls_pos_json;
  s += ",\"transparent\":";
  s += b(f.transparent);
  s += ",\"vibrancy\":" + (f.vibrancy.empty() ? std::string("null") : json_escape(f.vibrancy));
  s += ",\"squareCorners\":";
  s += b(!f.decorated);
  s += ",\"acceptsFirstMouse\":";
  s += b(f.accepts_first_mouse);
  s += "},\"screen\":{\"width\":" + num(wire_int(f.screen.w)) +
       ",\"height\":" + num(wire_int(f.screen.h)) + ",\"scale\":" + fixed(f.scale, 2) + "}}";
  return s;
}

std::string win_vibrancy(std::string_view id, const std::string& configured) {
  return id.empty() || id == "main" ? configured : std::string();
}

std::string mouse_json(const MouseFacts& f, const RootRect& p) {
  std::string window = "null";
  if (f.content) {
    // Relative to the page area's corner, not to the primary monitor as the outer x and y are.
    const double x = f.x - f.content->x, y = f.y - f.content->y;
    // The far edges are outside: with a width of 100, x = 99.9 is in and x = 100 is not. The test
    // uses the unrounded values, so x = -0.5 is written as 0 with inside false.
    const bool inside = x >= 0 && x < f.content->w && y >= 0 && y < f.content->h;
    window = "{\"x\":" + num(wire_int(x)) + ",\"y\":" + num(wire_int(y)) +
             ",\"inside\":" + b(inside) + "}";
  }
  return "{\"x\":" + num(wire_x(f.x, p)) + ",\"y\":" + num(wire_y(f.y, p)) +
         ",\"window\":" + window + ",\"screen\":{\"x\":" + num(wire_x(f.screen.x, p)) +
         ",\"y\":" + num(wire_y(f.screen.y, p)) + ",\"width\":" + num(wire_int(f.screen.w)) +
         ",\"height\":" + num(wire_int(f.screen.h)) + ",\"scale\":" + fixed(f.scale, 2) + "}}";
}

std::string screens_json(const std::vector<ScreenFacts>& screens, const RootRect& p) {
  std::string s = "[";
  for (size_t i = 0; i < screens.size(); ++i) {
    const ScreenFacts& m = screens[i];
    if (i) s += ',';
    s += "{\"id\":" + num(m.id) + ",\"name\":" + json_escape(text_as_utf8(m.name)) +
         ",\"x\":" + num(wire_x(m.frame.x, p)) + ",\"y\":" + num(wire_y(m.frame.y, p)) +
         ",\"width\":" + num(wire_int(m.frame.w)) + ",\"height\":" + num(wire_int(m.frame.h)) +
         ",\"visible\":{\"x\":" + num(wire_x(m.work.x, p)) + ",\"y\":" +
         num(wire_y(m.work.y, p)) + ",\"width\":" + num(wire_int(m.work.w)) +
         ",\"height\":" + num(wire_int(m.work.h)) + "},\"scale\":" + fixed(m.scale, 2) +
         ",\"primary\":" + b(i == 0) + "}";
  }
  return s + "]";
}

std::string idle_json(double seconds) { return "{\"seconds\":" + fixed(seconds, 3) + "}"; }

std::string frontmost_json(const std::optional<AppFacts>& app) {
  if (!app) return "null";
  return "{\"name\":" + json_or_null(app->name) + ",\"bundleId\":" + json_or_null(app->bundle_id) +
         ",\"pid\":" + num(app->pid) + "}";
}

std::string other_windows_json(const std::vector<OtherApp>& apps, const RootRect& p) {
  std::string s = "[";
  bool first = true;
  for (const OtherApp& a : apps) {
    for (size_t i = 0; i < a.windows.size(); ++i) {
      // A window without geometry is left out but i still counts it, so three windows with the
      // middle one unreadable get the indexes 0 and 2. The comma needs its own flag for the same
      // reason.
      if (!a.windows[i]) continue;
      const OtherWindow& w = *a.windows[i];
      if (!first) s += ',';
      first = false;
      s += "{\"app\":" + json_escape(text_as_utf8(a.name)) +
           ",\"bundleId\":" + json_or_null(a.bundle_id) +
           ",\"title\":" + json_escape(text_as_utf8(w.title)) + ",\"pid\":" + num(a.pid) +
           ",\"index\":" + num(static_cast<long>(i)) + ",\"x\":" + num(wire_x(w.frame.x, p)) +
           ",\"y\":" + num(wire_y(w.frame.y, p)) + ",\"width\":" + num(wire_int(w.frame.w)) +
           ",\"height\":" + num(wire_int(w.frame.h)) + "}";
    }
  }
  return s + "]";
}

std::string battery_json(const std::optional<BatteryFacts>& bat) {
  if (!bat || !bat->present) return "null";
  // Clamped before rounding, so the result stays in 0 to 100; 99.5 gives 100.
  const double pct = std::round(std::clamp(bat->percentage, 0.0, 100.0));  // half away from zero
  const bool charging = bat->state == 1;
  // The time follows the charging state: to full while charging, else to empty. Whole minutes are
  // cut, not rounded, so 119 seconds give 1 and 30 seconds give 0, which differs from null for
  // unknown.
  const int64_t secs = charging ? bat->time_to_full : bat->time_to_empty;
  // UPower says 0 while it does not know.
  const std::string minutes = secs > 0 ? std::to_string(secs / 60) : "null";
  return "{\"percent\":" + num(static_cast<long>(pct)) + ",\"charging\":" + b(charging) +
         ",\"plugged\":" + b(!bat->on_battery) + ",\"minutesRemaining\":" + minutes + "}";
}

int rssi_from_strength(int strength) {
  strength = std::clamp(strength, 0, 100);
  // Multiplied before the division so integer arithmetic keeps the steps: 50 gives -100 + 30 =
  // -70, and 33 gives -100 + 19 = -81.
  return -100 + strength * 60 / 100;
}

std::string wifi_json(const std::optional<WifiFacts>& w) {
  if (!w) return "null";
  // A device that is present but not connected still gets an object, with null names and zero
  // numbers. When connected, the Kbit/s rate is cut to Mbit/s, so 54000 gives 54.
  const bool c = w->connected;
  return "{\"ssid\":" + (c ? json_or_null(w->ssid) : "null") +
         ",\"bssid\":" + (c ? json_or_null(w->bssid) : "null") +
         ",\"rssi\":" + num(c ? rssi_from_strength(w->strength) : 0) +
         ",\"noise\":null,\"txRate\":" + num(c ? static_cast<long>(w->bitrate / 1000) : 0) + "}";
}

std::string selected_text_json(const std::optional<std::string>& text) {
  return text ? json_escape(text_as_utf8(*text)) : "null";
}

std::optional<std::string> desktop_entry_name(std::string_view text) {
  bool in_group = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The rest is advanced before the line is examined, so the continue below cannot loop on the
    // same line. A last line without a newline leaves the rest empty and ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '[') {
      // Any other group header switches this off again, so a "Name=" inside an action's group is
      // not taken.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    // The equals sign is part of the match, which passes over translated keys such as "Name[de]=".
    // The first match wins.
    if (in_group && line.substr(0, 5) == "Name=") return text_as_utf8(line.substr(5));
  }
  return std::nullopt;
}

}  // namespace kivo
