// Key combinations ("cmd+shift+k") and the key names they may use, shared
// by hot keys and synthetic keystrokes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"

namespace kivo {

// Modifier bits as the backend's platform numbers them: hot key modifiers
// and keystroke event flags. Kept so that a combination means the same on
// every platform.
inline constexpr uint32_t kHotkeyCmd = 256, kHotkeyShift = 512, kHotkeyOption = 2048,
                          kHotkeyControl = 4096;
inline constexpr uint32_t kFlagShift = 0x20000, kFlagControl = 0x40000,
                          kFlagAlternate = 0x80000, kFlagCommand = 0x100000;

// X11 modifier masks (X.h's ShiftMask, ControlMask, Mod1Mask).
inline constexpr unsigned kXShift = 1u << 0, kXControl = 1u << 2, kXAlt = 1u << 3;

struct Combo {
  uint32_t hotkey_mods = 0;
  uint32_t event_flags = 0;
  std::string key;  // lower-cased; empty when the combination names no key
};

// Parts separated by "+", each lower-cased (ASCII). Modifier words add
// their modifier; any other part is the key name, the last one winning.
Combo parse_combo(std::string_view combo);

// The virtual key code of the name on the US keyboard, -1 for a name not
// in the table.
int keycode_for(std::string_view name);

// The X keysym the name stands for, 0 for a name not in the table. Keys
// are found by what their label produces in the current keymap, not by
// their US position.
uint32_t keysym_for(std::string_view name);

// The X modifier mask of a combination. Command and control both mean
// Control, as they do in menu accelerators; option is Alt.
unsigned x_modifiers(const Combo& c);

// The number of names in the table.
int key_name_count();



// "KEYSTROKE <qid> <combo>".
struct KeystrokeReq : Req {
  std::string qid;
  std::string combo;
};
bool parse_keystroke(std::string_view line, std::unique_ptr<Req>& out);

// The reply's object: "ok" only when the key was posted to a trusted
// destination.
std::string keystroke_json(bool ok, bool trusted);

void do_keystroke(webview_t w, std::unique_ptr<Req> req);



// "DRAGOUT" and "DRAGOUT@<win>": real files dragged out of a page.
struct DragOutReq : Req {
  std::string window = "main";
  std::string image;               // shown for the first file; empty for none
  std::vector<std::string> paths;  // never empty paths
};
bool parse_dragout(std::string_view line, std::unique_ptr<Req>& out);

// Where each dragged item's picture goes, with the pointer at (0, 0): the
// first centred on it, each further one 4 pixels right and down of the one
// before. The toolkit shows one picture, so the items are drawn into it.
struct DragRect {
  double x = 0, y = 0, width = 0, height = 0;
};
struct DragPicture {
  std::vector<DragRect> items;
  DragRect bounds;  // all items; the pointer is at (-bounds.x, -bounds.y) in it
};
// An image's size as shown: at most 160 on its longer side, kept in
// proportion; smaller images keep theirs.
DragRect drag_image_size(double width, double height);
// `image` is the first item's image size, when it has one; every other
// item shows a 32 x 32 icon.
DragPicture drag_picture(size_t items, const DragRect* image);

void do_dragout(webview_t w, std::unique_ptr<Req> req);

}  // namespace kivo
