/*
 * Translates key combinations and reads the keystroke and drag-out requests. A combination goes
 * through parse_combo once, which fills the modifier bits of both numberings and leaves a key
 * name; that name is then looked up in one table for a key code or a keysym. The drag half is
 * separate: it parses the files to drag and computes, free of any toolkit call, where their
 * pictures go, which the GTK code then paints.
 */
#include "services/keys.h"

#include <algorithm>
#include <array>

#include "core/wire.h"
#include "windows/window_cmds.h"

namespace kivo {

namespace {

struct KeyRow {
  std::string_view name;
  int code;        // US layout virtual key code
  uint32_t keysym;  // X keysym
};

// "delete" is the key that deletes backwards (BackSpace); "enter" is the
// main Return key, not the keypad's.
constexpr KeyRow kKeys[] = {
    {"a", 0, 'a'}, {"s", 1, 's'}, {"d", 2, 'd'}, {"f", 3, 'f'}, {"h", 4, 'h'},
    {"g", 5, 'g'}, {"z", 6, 'z'}, {"x", 7, 'x'}, {"c", 8, 'c'}, {"v", 9, 'v'},
    {"b", 11, 'b'}, {"q", 12, 'q'}, {"w", 13, 'w'}, {"e", 14, 'e'}, {"r", 15, 'r'},
    {"y", 16, 'y'}, {"t", 17, 't'}, {"1", 18, '1'}, {"2", 19, '2'}, {"3", 20, '3'},
    {"4", 21, '4'}, {"6", 22, '6'}, {"5", 23, '5'}, {"9", 25, '9'}, {"7", 26, '7'},
    {"8", 28, '8'}, {"0", 29, '0'}, {"o", 31, 'o'}, {"u", 32, 'u'}, {"i", 34, 'i'},
    {"p", 35, 'p'}, {"l", 37, 'l'}, {"j", 38, 'j'}, {"k", 40, 'k'}, {"n", 45, 'n'},
    {"m", 46, 'm'}, {"space", 49, 0x20}, {"tab", 48, 0xff09}, {"return", 36, 0xff0d},
    {"enter", 36, 0xff0d}, {"escape", 53, 0xff1b}, {"esc", 53, 0xff1b},
    {"left", 123, 0xff51}, {"right", 124, 0xff53}, {"down", 125, 0xff54},
    {"up", 126, 0xff52}, {"f1", 122, 0xffbe}, {"f2", 120, 0xffbf}, {"f3", 99, 0xffc0},
    {"f4", 118, 0xffc1}, {"f5", 96, 0xffc2}, {"f6", 97, 0xffc3}, {"f7", 98, 0xffc4},
    {"f8", 100, 0xffc5}, {"f9", 101, 0xffc6}, {"f10", 109, 0xffc7}, {"f11", 103, 0xffc8},
    {"f12", 111, 0xffc9}, {"minus", 27, '-'}, {"equal", 24, '='}, {"comma", 43, ','},
    {"period", 47, '.'}, {"slash", 44, '/'}, {"semicolon", 41, ';'}, {"quote", 39, '\''},
    {"bracketleft", 33, '['}, {"bracketright", 30, ']'}, {"backslash", 42, '\\'},
    {"grave", 50, '`'}, {"delete", 51, 0xff08},
};
// Counts names, not keys: "return" and "enter" share a key, as do "escape" and "esc".
static_assert(std::size(kKeys) == 70);

const KeyRow* find_key(std::string_view name) {
  for (const KeyRow& r : kKeys)
    if (r.name == name) return &r;
  return nullptr;
}

}  // namespace

// "Cmd+Shift+K" gives hotkey_mods 256 + 512 = 768, event_flags 0x120000 and key "k". The name is
// not checked here; an unknown one fails only at the table lookup.
Combo parse_combo(std::string_view combo) {
  Combo c;
  size_t start = 0;
  for (;;) {
    const size_t plus = combo.find('+', start);
    std::string part(combo.substr(start, plus == std::string_view::npos ? std::string_view::npos
                                                                        : plus - start));
    for (char& ch : part)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (part == "cmd" || part == "command" || part == "meta") {
      c.hotkey_mods |= kHotkeyCmd;
      c.event_flags |= kFlagCommand;
    } else if (part == "ctrl" || part == "control") {
      c.hotkey_mods |= kHotkeyControl;
      c.event_flags |= kFlagControl;
    } else if (part == "alt" || part == "opt" || part == "option") {
      c.hotkey_mods |= kHotkeyOption;
      c.event_flags |= kFlagAlternate;
    } else if (part == "shift") {
      c.hotkey_mods |= kHotkeyShift;
      c.event_flags |= kFlagShift;
    } else {
      // An empty part lands here too, so "cmd+k+" ends with no key.
      c.key = std::move(part);
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return c;
}

int keycode_for(std::string_view name) {
  // 0 is a real code, that of "a", so a missing name has to be -1.
  const KeyRow* r = find_key(name);
  return r ? r->code : -1;
}

uint32_t keysym_for(std::string_view name) {
  const KeyRow* r = find_key(name);
  return r ? r->keysym : 0;
}

unsigned x_modifiers(const Combo& c) {
  unsigned m = 0;
  // "cmd+k" and "ctrl+k" therefore give the same mask, and do_hotkey refuses the second of them as
  // already held.
  if (c.hotkey_mods & (kHotkeyCmd | kHotkeyControl)) m |= kXControl;
  if (c.hotkey_mods & kHotkeyOption) m |= kXAlt;
  if (c.hotkey_mods & kHotkeyShift) m |= kXShift;
  return m;
}

int key_name_count() { return static_cast<int>(std::size(kKeys)); }



bool parse_keystroke(std::string_view line, std::unique_ptr<Req>& out) {
  // Skips "KEYSTROKE " and splits at the first space only, so the combo keeps any later ones.
  std::string_view rest = line.substr(10);
  const size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  auto r = std::make_unique<KeystrokeReq>();
  r->qid = rest.substr(0, sp);
  r->combo = rest.substr(sp + 1);
  out = std::move(r);
  return true;
}

std::string keystroke_json(bool ok, bool trusted) {
  return std::string("{\"ok\":") + (ok ? "true" : "false") +
         ",\"trusted\":" + (trusted ? "true" : "false") + "}";
}


bool parse_dragout(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<DragOutReq>();
  std::string_view rest = line.substr(8);
  // Offset 7 is just past "DRAGOUT": an "@" there means a window id comes first, otherwise the
  // request keeps "main". The line needs at least 8 characters for the substr above.
  if (line[7] == '@') {
    std::string_view id;
    if (!split_win_id(rest, id, rest)) return false;
    r->window = id;
  }
  const auto f = split_tabs(rest);
  // The first field is the image even when empty, so files start at index 1. A request without
  // paths still parses; do_dragout ignores it.
  r->image = wire_unescape(f[0]);
  for (size_t i = 1; i < f.size(); ++i)
    if (!f[i].empty()) r->paths.push_back(wire_unescape(f[i]));
  out = std::move(r);
  return true;
}

DragRect drag_image_size(double width, double height) {
  constexpr double kMax = 160;
  const double longer = std::max(width, height);
  // 320 x 200 gets k = 0.5 and becomes 160 x 100. Sizes up to 160, zero included, keep k = 1 and
  // never reach the division.
  const double k = longer > kMax ? kMax / longer : 1;
  return DragRect{0, 0, width * k, height * k};
}

DragPicture drag_picture(size_t items, const DragRect* image) {
  constexpr double kIcon = 32, kStep = 4;
  DragPicture p;
  for (size_t k = 0; k < items; ++k) {
    const DragRect size = k == 0 && image ? drag_image_size(image->width, image->height)
                                          : DragRect{0, 0, kIcon, kIcon};
    // The offset moves the item's centre, hence the half sizes taken off. Two plain icons start at
    // -16 and -12 on both axes.
    const double off = static_cast<double>(k) * kStep;
    p.items.push_back({off - size.width / 2, off - size.height / 2, size.width, size.height});
  }
  if (p.items.empty()) return p;
  // The bounds are the union of all items, as a large first image may reach past the later icons.
  // For those two icons they are (-16, -16) with size 36 x 36, which puts the pointer at (16, 16)
  // inside the picture.
  double x0 = p.items[0].x, y0 = p.items[0].y, x1 = x0 + p.items[0].width, y1 = y0 + p.items[0].height;
  for (const DragRect& r : p.items) {
    x0 = std::min(x0, r.x);
    y0 = std::min(y0, r.y);
    x1 = std::max(x1, r.x + r.width);
    y1 = std::max(y1, r.y + r.height);
  }
  p.bounds = {x0, y0, x1 - x0, y1 - y0};
  return p;
}

}  // namespace kivo
