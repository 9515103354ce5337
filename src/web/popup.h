// Popup rules: what a page's request for a new window becomes, the
// backend's question ("POPUPQ") and the outcome ("POPUP").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kivo {

// The popup setting as it acts: an empty one opens externally.
std::string popup_mode_or_default(std::string_view mode);

// What is done: the backend may only say "external" or "deny"; any other
// answer leaves it to the mode.
std::string popup_action(std::string_view decision, std::string_view mode);

// "POPUPQ <qid> <popup or ->\t<opener>\t<url>\t<default>".
std::string popupq_line(std::string_view qid, std::string_view popup, std::string_view opener,
                        std::string_view url, std::string_view default_action);

// {"window":"popup1"|null,"url":..,"action":..}. The action is the mode's
// own text when the mode is none of the known ones, so it is escaped too.
std::string popup_event_json(const std::string* popup, std::string_view url,
                             std::string_view action);

// The next free popup id: "popup<n>" with a counter that never goes back,
// skipping ids still in use.
std::string next_popup_id(int64_t& seq, const std::function<bool(const std::string&)>& taken);

// A rectangle in screen pixels.
struct PopupRect {
  int x = 0, y = 0, width = 0, height = 0;
};
struct PopupGeometry {
  int width = 900, height = 600;
  bool has_pos = false;
  int x = 0, y = 0;
};
// The popup's window from the features the engine hands over. The engine
// fills in what the page did not give with the new window's own frame, so
// a value equal to that (`unset`) counts as not given. Narrower than 120 or
// lower than 90 takes the standard 900 x 600; a position needs both x and y.
PopupGeometry popup_geometry(const PopupRect& features, const PopupRect& unset);

}  // namespace kivo
