/*
 * Turns the text lines of four taskbar requests into records, and works out from plain values what
 * can be shown for them: count, progress, bar rectangles, names and icon path. The parsers return
 * true even when an argument is missing or a number is unreadable, and the record then keeps its
 * default. No state is kept between calls.
 */
#include "services/dock.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "core/numbers.h"
#include "core/wire.h"

namespace kivo {

namespace {

// The rest of a line after a keyword and one space, unescaped; the bare
// keyword gives "".
std::string rest_unescaped(std::string_view line, size_t keyword_len) {
  return line.size() > keyword_len ? wire_unescape(line.substr(keyword_len + 1)) : std::string();
}

}  // namespace

bool parse_badge(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<BadgeReq>();
  r->text = rest_unescaped(line, 5);
  out = std::move(r);
  return true;
}

bool parse_attention(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<AttentionReq>();
  // "ATTENTION" and its space take 10 characters, so a number needs a line of at least 11.
  if (line.size() >= 11) {
    std::string_view s = line.substr(10);
    int32_t n = 0;
    if (scan_int(s, n)) r->n = n;
  }
  out = std::move(r);
  return true;
}

bool parse_progress(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<ProgressReq>();
  if (line.size() >= 10) {
    std::string_view s = line.substr(9);
    double v = -1;
    if (scan_double(s, v)) r->value = v;
  }
  out = std::move(r);
  return true;
}

bool parse_appicon(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<AppIconReq>();
  r->path = rest_unescaped(line, 7);
  out = std::move(r);
  return true;
}

BadgeCount badge_count(std::string_view text) {
  BadgeCount b;
  if (text.empty()) return b;
  // The sign is skipped for the digit check only; stoll gets it too. A lone "-" has no digits left
  // and is dropped. Any number of 18 digits fits a long long, so stoll cannot throw.
  size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  const bool digits = i < text.size() && text.size() - i <= 18 &&
                      std::all_of(text.begin() + i, text.end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    b.dropped = true;
    return b;
  }
  b.visible = true;
  b.count = std::stoll(std::string(text));
  return b;
}

EntryProgress entry_progress(double progress) {
  // NaN is not below 0, yet there is no bar to draw for it.
  if (!(progress >= 0)) return {};
  return {true, std::min(progress, 1.0)};
}

TileBar tile_bar(double w, double h, double progress) {
  TileBar b;
  if (!(progress >= 0)) return b;
  const double p = std::min(progress, 1.0);
  b.shown = true;
  // On a 256 x 256 tile the track is 30.72 high, 23.04 in from the sides, with its top at 208.38.
  // The inner area is then 205.92 wide, and a progress of 0.5 fills 102.96 of it.
  const double th = 0.12 * h, inset = 0.09 * w;
  // The bottom edge sits 0.55 track heights above the tile's bottom.
  b.track = {inset, h - 0.55 * th - th, w - 2 * inset, th, th / 2};
  const TileRect inner{b.track.x + 2, b.track.y + 2, b.track.w - 4, b.track.h - 4, 0};
  const double fill_w = p * inner.w;
  if (fill_w > 0.5) {
    b.filled = true;
    b.fill = {inner.x, inner.y, fill_w, inner.h, std::min(fill_w, inner.h) / 2};
  }
  return b;
}

std::string desktop_id(std::string_view app_id, std::string_view name) {
  if (!app_id.empty()) return std::string(app_id);
  // As the packager names the file: white space runs become one dash.
  std::string out;
  // A dash is written at the first white space of a run only: "My  App" becomes "My-App".
  bool in_space = false;
  for (char c : name) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (space && !in_space) out += '-';
    if (!space) out += c;
    in_space = space;
  }
  return out;
}

std::string launcher_app_uri(std::string_view desktop_id) {
  return "application://" + std::string(desktop_id) + ".desktop";
}

std::string bundle_icon_path(std::string_view app_dir, std::string_view app_json) {
  // With exceptions off, text that is not JSON gives a discarded value, which fails the object
  // test.
  nlohmann::json j = nlohmann::json::parse(app_json, nullptr, false);
  if (!j.is_object()) return {};
  auto it = j.find("icon");
  if (it == j.end() || !it->is_string()) return {};
  const std::string icon = it->get<std::string>();
  if (icon.empty() || icon[0] == '/') return {};
  // A name that climbs out of the app's folder is not the bundle's.
  size_t start = 0;
  // Parts between slashes are compared whole: "a/../b" is refused, "..b" is not. After the last
  // part start is size + 1, which ends the loop.
  while (start <= icon.size()) {
    size_t end = icon.find('/', start);
    if (end == std::string::npos) end = icon.size();
    if (icon.compare(start, end - start, "..") == 0) return {};
    start = end + 1;
  }
  return std::string(app_dir) + "/" + icon;
}

std::string dock_icon_json(const DockIconFacts& f) {
  return std::string("{\"set\":") + (f.set ? "true" : "false") +
         ",\"width\":" + std::to_string(f.width) + ",\"height\":" + std::to_string(f.height) +
         ",\"hasDevDefault\":" + (f.has_dev_default ? "true" : "false") +
         ",\"env\":" + json_escape(f.env) + "}";
}

}  // namespace kivo
