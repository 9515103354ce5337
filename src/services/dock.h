// The taskbar tile ("BADGE", "ATTENTION", "PROGRESS", "APPICON"): its
// records, the rules that turn them into what the desktop can show, the
// bar's rectangles and the "debug:icon" answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/dispatch.h"

namespace kivo {

struct BadgeReq : Req {
  std::string text;
};
struct AttentionReq : Req {
  int n = 0;  // not 0: critical
};
struct ProgressReq : Req {
  double value = -1;  // below 0: no bar
};
struct AppIconReq : Req {
  std::string path;  // empty: back to the default icon
};

bool parse_badge(std::string_view line, std::unique_ptr<Req>& out);
bool parse_attention(std::string_view line, std::unique_ptr<Req>& out);
bool parse_progress(std::string_view line, std::unique_ptr<Req>& out);
bool parse_appicon(std::string_view line, std::unique_ptr<Req>& out);

// A taskbar entry carries a count, not text. An empty text hides the
// badge; a decimal integer (an optional sign, digits, nothing else) is the
// count; any other text cannot be shown and hides the badge too.
struct BadgeCount {
  bool visible = false;
  long long count = 0;
  bool dropped = false;  // text that is neither empty nor a count
};
BadgeCount badge_count(std::string_view text);

// The progress a taskbar entry is given: 0 to 1, or nothing below 0.
struct EntryProgress {
  bool visible = false;
  double value = 0;
};
EntryProgress entry_progress(double progress);

// How long an informational attention request lasts when the app is not
// focused before it: critical ones last until the app is focused.
inline constexpr unsigned kInformationalAttentionMs = 3000;

// The largest tile drawn, in pixels; a larger icon is scaled down to it.
inline constexpr int kTileMaxPx = 256;

struct TileRect {
  double x = 0, y = 0, w = 0, h = 0;
  double radius = 0;
};
// The progress bar of a tile of w x h pixels, y downwards from the tile's
// top: the track, and the fill inside it when there is one to draw.
struct TileBar {
  bool shown = false;  // progress below 0: no bar at all
  TileRect track;
  bool filled = false;
  TileRect fill;
};
TileBar tile_bar(double w, double h, double progress);

// The desktop id an app's entry is known by: the id its packaged desktop
// file is named after (the bundle identifier, or the name with white space
// as dashes), and "application://<id>.desktop" as the launcher entry's uri.
std::string desktop_id(std::string_view app_id, std::string_view name);
std::string launcher_app_uri(std::string_view desktop_id);

// The bundle's own icon: the file the app description names as "icon",
// relative to the app's folder; empty without one (or a name that leaves
// the folder).
std::string bundle_icon_path(std::string_view app_dir, std::string_view app_json);

struct DockIconFacts {
  bool set = false;  // an icon of the app's own is held
  int width = 0, height = 0;
  bool has_dev_default = false;
  std::string env;  // KIVOJS_ICON as it is now
};
std::string dock_icon_json(const DockIconFacts& f);

void do_badge(webview_t w, std::unique_ptr<Req> req);
void do_attention(webview_t w, std::unique_ptr<Req> req);
void do_progress(webview_t w, std::unique_ptr<Req> req);
void do_appicon(webview_t w, std::unique_ptr<Req> req);

}  // namespace kivo
