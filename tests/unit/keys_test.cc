/*
 * Checks key combinations, their translation to key codes and X values, and the lines and picture
 * geometry for dragging files out. The line tests follow two steps: match_command finds the
 * keyword's row, then the parser stored under that row's command fills the request. A line can
 * therefore fail at either step, and the tests tell the two apart. The remaining tests call plain
 * functions on values and share no state.
 */
#include <gtest/gtest.h>

#include "core/reader.h"
#include "services/hotkey.h"
#include "services/keys.h"

namespace kivo {
namespace {

// Words are compared without regard to case, and synonyms set the same bit, so repeating a
// modifier changes nothing. Any word that is no modifier counts as a key name, known or not, and a
// later one replaces an earlier one: "v+hyper" ends with "hyper".
TEST(Keys, Combos) {
  const uint32_t cmd = kHotkeyCmd, shift = kHotkeyShift, ctrl = kHotkeyControl,
                 opt = kHotkeyOption;
  struct Case {
    const char* combo;
    uint32_t mods;
    const char* key;
  } cases[] = {
      {"cmd+shift+k", cmd | shift, "k"},
      {"Shift+Cmd+K", cmd | shift, "k"},
      {"command+shift+K", cmd | shift, "k"},
      {"META+k", cmd, "k"},
      {"ctrl+control+x", ctrl, "x"},
      {"alt+opt+option+f4", opt, "f4"},
      {"cmd+shift", cmd | shift, ""},  // no key
      {"cmd+a+b", cmd, "b"},           // the last key name wins
      {"hyper+v", 0, "v"},             // hyper is no modifier word
      {"v+hyper", 0, "hyper"},
      {"", 0, ""},
      {"cmd+", cmd, ""},
      {"Ä+x", 0, "x"},
      {"SPACE", 0, "space"},
  };
  for (const Case& c : cases) {
    const Combo got = parse_combo(c.combo);
    EXPECT_EQ(got.hotkey_mods, c.mods) << c.combo;
    EXPECT_EQ(got.key, c.key) << c.combo;
  }
}

// Command and Control keep separate event flags but both become Control for X, so "cmd+ctrl+v" has
// two flags and one X modifier.
TEST(Keys, EventFlagsFollowHotkeyModifiers) {
  struct Case {
    const char* combo;
    uint32_t flags;
    unsigned x;
  } cases[] = {
      {"cmd+v", kFlagCommand, kXControl},
      {"ctrl+v", kFlagControl, kXControl},
      {"cmd+ctrl+v", kFlagCommand | kFlagControl, kXControl},
      {"option+v", kFlagAlternate, kXAlt},
      {"shift+alt+v", kFlagShift | kFlagAlternate, kXShift | kXAlt},
      {"hyper+v", 0, 0},
  };
  for (const Case& c : cases) {
    const Combo got = parse_combo(c.combo);
    EXPECT_EQ(got.event_flags, c.flags) << c.combo;
    EXPECT_EQ(x_modifiers(got), c.x) << c.combo;
  }
}

// Unknown names give code -1 rather than 0, since 0 is the real code of "a". Lookup is by exact
// lowercase name, and two names may share a code, as "return" and "enter" share 36. Note that
// "delete" gives 0xff08, the BackSpace keysym.
TEST(Keys, NameTable) {
  // Adding or removing a name in the table means changing this number as well.
  EXPECT_EQ(key_name_count(), 70);
  struct Case {
    const char* name;
    int code;
    uint32_t keysym;
  } cases[] = {
      {"a", 0, 'a'},         {"s", 1, 's'},          {"v", 9, 'v'},
      {"b", 11, 'b'},        {"6", 22, '6'},         {"5", 23, '5'},
      {"0", 29, '0'},        {"m", 46, 'm'},         {"space", 49, ' '},
      {"tab", 48, 0xff09},   {"return", 36, 0xff0d}, {"enter", 36, 0xff0d},
      {"escape", 53, 0xff1b}, {"esc", 53, 0xff1b},   {"left", 123, 0xff51},
      {"up", 126, 0xff52},   {"f1", 122, 0xffbe},    {"f3", 99, 0xffc0},
      {"f12", 111, 0xffc9},  {"minus", 27, '-'},     {"quote", 39, '\''},
      {"grave", 50, '`'},    {"delete", 51, 0xff08}, {"backslash", 42, '\\'},
      // not in the table
      {"A", -1, 0}, {"zz", -1, 0}, {"", -1, 0}, {"f13", -1, 0}, {"hyper", -1, 0},
      {"kp_enter", -1, 0}, {"backspace", -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keycode_for(c.name), c.code) << c.name;
    EXPECT_EQ(keysym_for(c.name), c.keysym) << c.name;
  }
}

// The separators differ by keyword. HKREG ends the id at a tab, so "k 1" is a valid id; HKUNREG
// takes the whole rest, tab included; KEYSTROKE ends the query id at a space.
TEST(Keys, Lines) {
  struct Case {
    const char* line;
    bool taken;
    const char* a;  // id or query id
    const char* b;  // combo
  } cases[] = {
      {"HKREG k1\tcmd+shift+k", true, "k1", "cmd+shift+k"},
      {"HKREG k1\tcmd+k\textra", true, "k1", "cmd+k"},
      {"HKREG k 1\tcmd+k", true, "k 1", "cmd+k"},
      {"HKREG k1", false, "", ""},
      {"HKREG k1\t", true, "k1", ""},
      {"HKUNREG k1", true, "k1", ""},
      {"HKUNREG k\t1", true, "k\t1", ""},
      {"KEYSTROKE q1 cmd+v", true, "q1", "cmd+v"},
      {"KEYSTROKE q1 ", true, "q1", ""},
      {"KEYSTROKE q1", false, "", ""},
  };
  const BlockState none;
  for (const Case& c : cases) {
    const std::string line = c.line;
    const KeywordRow* row = match_command(line, none);
    // Even the refused lines must find a row, because their keyword is right and only the parser
    // turns them down. The row is also used as an index next, so a null must end the test.
    ASSERT_NE(row, nullptr) << line;
    std::unique_ptr<Req> out;
    const bool taken = g_parsers[static_cast<size_t>(row->cmd)](line, out);
    ASSERT_EQ(taken, c.taken) << line;
    if (!taken) continue;
    // The command tells which type the parser made, which the unchecked casts depend on. HKREG and
    // HKUNREG share one type, the latter with an empty combo.
    if (row->cmd == Cmd::Keystroke) {
      EXPECT_EQ(static_cast<KeystrokeReq&>(*out).qid, c.a) << line;
      EXPECT_EQ(static_cast<KeystrokeReq&>(*out).combo, c.b) << line;
    } else {
      EXPECT_EQ(static_cast<HotkeyReq&>(*out).id, c.a) << line;
      EXPECT_EQ(static_cast<HotkeyReq&>(*out).combo, c.b) << line;
    }
  }
  EXPECT_EQ(keystroke_json(false, true), R"({"ok":false,"trusted":true})");
}

// The first field is the image, possibly empty, and the rest are paths, of which empty ones are
// skipped. Without "@" the window is "main".
TEST(DragOut, Lines) {
  struct Case {
    const char* line;
    bool taken;
    const char* window;
    const char* image;
    std::vector<std::string> paths;
  } cases[] = {
      {"DRAGOUT img.png\t/a\t/b", true, "main", "img.png", {"/a", "/b"}},
      {"DRAGOUT@w2 \t/a\t\t/b\\tc\t", true, "w2", "", {"/a", "/b\tc"}},
      {"DRAGOUT@w2 /i\\\\x", true, "w2", "/i\\x", {}},
      {"DRAGOUT@w2", false, "", "", {}},
      {"DRAGOUT ", true, "main", "", {}},
  };
  for (const Case& c : cases) {
    const std::string line = c.line;
    const KeywordRow* row = match_command(line, BlockState{});
    ASSERT_NE(row, nullptr) << line;
    std::unique_ptr<Req> out;
    ASSERT_EQ(g_parsers[static_cast<size_t>(row->cmd)](line, out), c.taken) << line;
    if (!c.taken) continue;
    auto& r = static_cast<DragOutReq&>(*out);
    EXPECT_EQ(r.window, c.window) << line;
    EXPECT_EQ(r.image, c.image) << line;
    EXPECT_EQ(r.paths, c.paths) << line;
  }
  // Here the keyword itself fails to match, since it must be followed directly by a space or "@".
  // A line like "DRAGOUT@w2" gets past that and is refused by its parser.
  for (const char* other : {"DRAGOUT", "DRAGOUTX a", "DRAGOUT\ta"})
    EXPECT_EQ(match_command(other, BlockState{}), nullptr) << other;
}

// The longer side is brought down to 160 and the other scaled with it, so 640 by 320 becomes 160
// by 80. Smaller pictures are not enlarged.
TEST(DragOut, Picture) {
  struct Case {
    double w, h, shown_w, shown_h;
  } sizes[] = {
      {640, 320, 160, 80}, {320, 640, 80, 160}, {100, 50, 100, 50}, {160, 160, 160, 160},
      {161, 1, 160, 160.0 / 161},
  };
  for (const Case& c : sizes) {
    const DragRect r = drag_image_size(c.w, c.h);
    EXPECT_DOUBLE_EQ(r.width, c.shown_w) << c.w << "x" << c.h;
    EXPECT_DOUBLE_EQ(r.height, c.shown_h) << c.w << "x" << c.h;
  }
  // Three files with an image: the image first, then two icons, each 4
  // further right and down; the pointer at the image's centre.
  const DragRect image{0, 0, 640, 320};
  const DragPicture p = drag_picture(3, &image);
  ASSERT_EQ(p.items.size(), 3u);
  // Coordinates are relative to the pointer. The image is centred on it, at -160 / 2 and -80 / 2.
  // A 32 px icon would start at -16, and its place in the stack adds 4 each time: -12, then -8.
  const DragRect want[] = {{-80, -40, 160, 80}, {-12, -12, 32, 32}, {-8, -8, 32, 32}};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_DOUBLE_EQ(p.items[k].x, want[k].x) << k;
    EXPECT_DOUBLE_EQ(p.items[k].y, want[k].y) << k;
    EXPECT_DOUBLE_EQ(p.items[k].width, want[k].width) << k;
    EXPECT_DOUBLE_EQ(p.items[k].height, want[k].height) << k;
  }
  // Both icons end within the image, the last at -8 + 32 = 24 against its lower edge of 40, so the
  // bounds are the image's own.
  EXPECT_DOUBLE_EQ(p.bounds.x, -80);
  EXPECT_DOUBLE_EQ(p.bounds.width, 160);
  EXPECT_DOUBLE_EQ(p.bounds.height, 80);
  // Icons only: the last one reaches furthest.
  const DragPicture icons = drag_picture(2, nullptr);
  // The icons start at -16 and -12, so together they span from -16 to 20, which is 36.
  EXPECT_DOUBLE_EQ(icons.bounds.x, -16);
  EXPECT_DOUBLE_EQ(icons.bounds.width, 36);
  EXPECT_DOUBLE_EQ(icons.bounds.height, 36);
  // No files means nothing to draw, even when an image is given.
  EXPECT_TRUE(drag_picture(0, &image).items.empty());
}

}  // namespace
}  // namespace kivo
