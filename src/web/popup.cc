/*
 * Turns popup requests into decisions, wire text and window geometry, without touching the
 * toolkit. For a popup window, the GTK side takes an id from next_popup_id, asks with popupq_line
 * if the link is up, passes the answer through popup_action and reports it with popup_event_json.
 * The id counter belongs to the caller.
 */
#include "web/popup.h"

#include "core/wire.h"

namespace kivo {

std::string popup_mode_or_default(std::string_view mode) {
  return mode.empty() ? "external" : std::string(mode);
}

std::string popup_action(std::string_view decision, std::string_view mode) {
  if (decision == "external" || decision == "deny") return std::string(decision);
  // The deadline's default answer "window" also lands here and yields the mode.
  return popup_mode_or_default(mode);
}

std::string popupq_line(std::string_view qid, std::string_view popup, std::string_view opener,
                        std::string_view url, std::string_view default_action) {
  std::string line = "POPUPQ ";
  line += qid;
  line += ' ';
  line += popup;
  line += '\t';
  line += opener;
  line += '\t';
  line += url;
  line += '\t';
  line += default_action;
  return line;
}

std::string popup_event_json(const std::string* popup, std::string_view url,
                             std::string_view action) {
  std::string j = "{\"window\":";
  if (popup)
    json_escape_append(j, *popup);
  else
    j += "null";
  j += ",\"url\":";
  json_escape_append(j, url);
  j += ",\"action\":";
  json_escape_append(j, action);
  j += '}';
  return j;
}

std::string next_popup_id(int64_t& seq, const std::function<bool(const std::string&)>& taken) {
  std::string id;
  // Counts before use: from 0, with popup1 taken, the result is popup2.
  do id = "popup" + std::to_string(++seq);
  while (taken(id));
  return id;
}

PopupGeometry popup_geometry(const PopupRect& f, const PopupRect& unset) {
  PopupGeometry g;
  const int w = f.width == unset.width ? 0 : f.width;
  const int h = f.height == unset.height ? 0 : f.height;
  // Each side falls back alone: 100 x 300 becomes 900 x 300.
  g.width = w < 120 ? 900 : w;
  g.height = h < 90 ? 600 : h;
  if (f.x != unset.x && f.y != unset.y) {
    g.has_pos = true;
    g.x = f.x;
    g.y = f.y;
  }
  return g;
}

}  // namespace kivo
