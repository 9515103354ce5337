// The taskbar tile, sharing and window moving: their lines and rules,
// without a display.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/reader.h"
#include "services/dock.h"
#include "services/share.h"
#include "services/winctrl.h"
#include "parse_line.h"

namespace kivo {
namespace {

// Gives null both for a null pointer and for a request of another type, so one check covers a
// refused line and a wrongly typed one. The pointer is borrowed: it is valid only while the
// unique_ptr lives.
template <class T>
T* as(const std::unique_ptr<Req>& r) {
  return dynamic_cast<T*>(r.get());
}

// Each row fills one of badge and icon and leaves the other null. The null decides which request
// type the line must give.
TEST(DockLines, BadgeAndIcon) {
  struct Case {
    const char* line;
    const char* badge;    // null: not a badge line
    const char* icon;     // null: not an icon line
  } cases[] = {
      {"BADGE 3", "3", nullptr},
      {"BADGE", "", nullptr},
      {"BADGE ", "", nullptr},
      {"BADGE a\\tb\\\\c", "a\tb\\c", nullptr},
      {"APPICON /tmp/x y.png", nullptr, "/tmp/x y.png"},
      {"APPICON", nullptr, ""},
      {"APPICON /tmp/a\\nb", nullptr, "/tmp/a\nb"},
  };
  for (const Case& c : cases) {
    auto r = parse_line(c.line);
    ASSERT_TRUE(r) << c.line;
    // Tests the pointer, not the text: the row for a bare BADGE holds "", which is not null, so it
    // is still checked as a badge with empty text.
    if (c.badge) {
      ASSERT_TRUE(as<BadgeReq>(r)) << c.line;
      EXPECT_EQ(as<BadgeReq>(r)->text, c.badge) << c.line;
    } else {
      ASSERT_TRUE(as<AppIconReq>(r)) << c.line;
      EXPECT_EQ(as<AppIconReq>(r)->path, c.icon) << c.line;
    }
  }
  // The temporary request lives until the end of the statement, long enough for the null test. A
  // longer word that merely begins with the keyword must not give the request.
  EXPECT_FALSE(as<BadgeReq>(parse_line("BADGES 3")));
  EXPECT_FALSE(as<AppIconReq>(parse_line("APPICONS")));
}

// Parsing starts at a fixed offset of ten characters, nine letters and one more that is not looked
// at. "ATTENTIONX7" therefore gives 7, and "ATTENTION  12" leaves " 12", whose leading space is
// skipped. Text without a number gives 0.
TEST(DockLines, AttentionFromTheEleventhCharacter) {
  struct Case {
    const char* line;
    int n;
  } cases[] = {
      {"ATTENTION 1", 1},   {"ATTENTION", 0},     {"ATTENTION ", 0},   {"ATTENTION 0", 0},
      {"ATTENTIONX7", 7},   {"ATTENTION -2", -2}, {"ATTENTION x", 0},  {"ATTENTION  12", 12},
      {"ATTENTIONS 5", 5},  // the eleventh character on, whatever the tenth is
  };
  for (const Case& c : cases) {
    auto r = parse_line(c.line);
    ASSERT_TRUE(as<AttentionReq>(r)) << c.line;
    EXPECT_EQ(as<AttentionReq>(r)->n, c.n) << c.line;
  }
}

// A missing or unreadable number gives -1, because 0 is a real progress value. Out-of-range values
// such as 1.7 and -3 pass through parsing unchanged; limiting them is left to the rules tested
// below.
TEST(DockLines, ProgressFromTheTenthCharacter) {
  struct Case {
    const char* line;
    double value;
  } cases[] = {
      {"PROGRESS 0.5", 0.5}, {"PROGRESS", -1},  {"PROGRESS ", -1},   {"PROGRESS 1.7", 1.7},
      {"PROGRESS 0", 0},     {"PROGRESS x", -1}, {"PROGRESS -3", -3}, {"PROGRESS 2e-1", 0.2},
      {"PROGRESS\t0.25", 0.25},
  };
  for (const Case& c : cases) {
    auto r = parse_line(c.line);
    ASSERT_TRUE(as<ProgressReq>(r)) << c.line;
    EXPECT_DOUBLE_EQ(as<ProgressReq>(r)->value, c.value) << c.line;
  }
}

// The whole text must be one integer that fits a long long. "3 new" and " 3" fail on the extra
// characters, and the twenty-digit number exceeds 9223372036854775807.
TEST(DockRules, BadgeCount) {
  struct Case {
    const char* text;
    bool visible;
    long long count;
    // Tells text that could not be shown as a number from empty text: both hide the count, but
    // only the first sets this.
    bool dropped;
  } cases[] = {
      {"3", true, 3, false},       {"", false, 0, false},      {"0", true, 0, false},
      {"-4", true, -4, false},     {"new", false, 0, true},    {"3 new", false, 0, true},
      {"+", false, 0, true},       {"12345678901234567890", false, 0, true},
      {" 3", false, 0, true},
  };
  for (const Case& c : cases) {
    const BadgeCount b = badge_count(c.text);
    EXPECT_EQ(b.visible, c.visible) << c.text;
    EXPECT_EQ(b.count, c.count) << c.text;
    EXPECT_EQ(b.dropped, c.dropped) << c.text;
  }
}

// Negative input hides the bar and anything above 1 becomes 1. NaN needs its own row because it
// compares false with every number, so a plain below-zero test would let it through.
TEST(DockRules, EntryProgressClamped) {
  struct Case {
    double in;
    bool visible;
    double value;
  } cases[] = {{-1, false, 0}, {0, true, 0}, {0.5, true, 0.5}, {1.7, true, 1}, {NAN, false, 0}};
  for (const Case& c : cases) {
    const EntryProgress p = entry_progress(c.in);
    EXPECT_EQ(p.visible, c.visible) << c.in;
    EXPECT_DOUBLE_EQ(p.value, c.value) << c.in;
  }
}

TEST(DockRules, TileBarRectangles) {
  // A 256 px tile: track 30.72 tall, inset 23.04, bottom 16.896 above the
  // tile's bottom; the fill sits 2 px inside it.
  const double track_y = 256 - 16.896 - 30.72;
  struct Case {
    double p;
    bool shown, filled;
    // A share of the track's inner width: 256 - 2 * 23.04 = 209.92, less 2 px on both sides, is
    // 205.92. At 0.5 that makes 102.96.
    double fill_w;
  } cases[] = {
      {-1, false, false, 0},
      {0, true, false, 0},
      {0.5, true, true, 0.5 * 205.92},
      {1.7, true, true, 205.92},
      {0.002, true, false, 0},  // 0.41 px: too thin to draw
  };
  for (const Case& c : cases) {
    const TileBar b = tile_bar(256, 256, c.p);
    EXPECT_EQ(b.shown, c.shown) << c.p;
    EXPECT_EQ(b.filled, c.filled) << c.p;
    // The rectangles mean something only when their flag is set, so a hidden bar ends here and an
    // unfilled one after its track.
    if (!b.shown) continue;
    EXPECT_NEAR(b.track.x, 23.04, 1e-9);
    EXPECT_NEAR(b.track.y, track_y, 1e-9);
    EXPECT_NEAR(b.track.w, 209.92, 1e-9);
    EXPECT_NEAR(b.track.h, 30.72, 1e-9);
    EXPECT_NEAR(b.track.radius, 15.36, 1e-9);
    if (!b.filled) continue;
    EXPECT_NEAR(b.fill.x, 25.04, 1e-9);
    EXPECT_NEAR(b.fill.y, track_y + 2, 1e-9);
    EXPECT_NEAR(b.fill.w, c.fill_w, 1e-9);
    EXPECT_NEAR(b.fill.h, 26.72, 1e-9);
    // Half the shorter side, so a narrow fill stays rounded without its corners overlapping. At
    // 0.5 the height is shorter: 26.72 / 2 = 13.36.
    EXPECT_NEAR(b.fill.radius, std::min(c.fill_w, 26.72) / 2, 1e-9);
  }
}

// A given id wins over the name. Without one the name is used, with each run of whitespace turned
// into a single hyphen: the two spaces give one, the tab another.
TEST(DockRules, DesktopIdAndUri) {
  EXPECT_EQ(launcher_app_uri(desktop_id("com.example.notes", "Notes")),
            "application://com.example.notes.desktop");
  EXPECT_EQ(desktop_id("", "My  Notes\tApp"), "My-Notes-App");
}

// The icon path is taken relative to the bundle directory, and an empty result means no icon. In
// "a/../../x.png" the first ".." only undoes "a" while the second climbs out of the directory, so
// looking at the start of the path would not be enough.
TEST(DockRules, BundleIcon) {
  struct Case {
    const char* json;
    const char* path;
  } cases[] = {
      {R"({"icon":"icon.png"})", "/b/app/icon.png"},
      {R"({"icon":"img/i.png"})", "/b/app/img/i.png"},
      {R"({"name":"x"})", ""},
      {R"({"icon":7})", ""},
      {R"({"icon":"/etc/x.png"})", ""},
      {R"({"icon":"../x.png"})", ""},
      {R"({"icon":"a/../../x.png"})", ""},
      {"not json", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(bundle_icon_path("/b/app", c.json), c.path) << c.json;
}

// Compares the exact text, so key order and the lack of spaces count too. The quotes in the path
// must come out escaped.
TEST(DockRules, IconJson) {
  DockIconFacts f{true, 64, 32, true, "/x/\"i\".png"};
  EXPECT_EQ(dock_icon_json(f),
            R"({"set":true,"width":64,"height":32,"hasDevDefault":true,"env":"/x/\"i\".png"})");
  EXPECT_EQ(dock_icon_json({}),
            R"({"set":false,"width":0,"height":0,"hasDevDefault":false,"env":""})");
}

// Fields are split at real tabs first and unescaped afterwards, which is how an escaped tab can
// stay inside a text or file name. Empty file fields are skipped, while an empty or non-numeric
// coordinate becomes 0 and keeps its place.
TEST(ShareLines, Fields) {
  struct Case {
    const char* line;
    bool taken;
    const char* window;
    int x, y;
    const char* text;
    const char* url;
    std::vector<std::string> files;
  } cases[] = {
      {"SHARE 10\t20\thi\thttps://a.b/\t/tmp/f", true, "main", 10, 20, "hi", "https://a.b/",
       {"/tmp/f"}},
      {"SHARE@notes 1\t2\ta\\tb", true, "notes", 1, 2, "a\tb", "", {}},
      {"SHARE@notes", false, "", 0, 0, "", "", {}},
      {"SHARE ", true, "main", 0, 0, "", "", {}},
      {"SHARE x\t\tt", true, "main", 0, 0, "t", "", {}},
      {"SHARE 0\t0\t\t\t/a\t\t/b\\tc", true, "main", 0, 0, "", "", {"/a", "/b\tc"}},
      {"SHARE -5\t7", true, "main", -5, 7, "", "", {}},
  };
  for (const Case& c : cases) {
    auto r = parse_line(c.line);
    EXPECT_EQ(bool(r), c.taken) << c.line;
    // A refused line has no request to look into; the flag above has already been compared.
    if (!r) continue;
    auto* s = as<ShareReq>(r);
    ASSERT_TRUE(s) << c.line;
    EXPECT_EQ(s->window, c.window) << c.line;
    EXPECT_EQ(s->x, c.x) << c.line;
    EXPECT_EQ(s->y, c.y) << c.line;
    EXPECT_EQ(s->text, c.text) << c.line;
    EXPECT_EQ(s->url, c.url) << c.line;
    EXPECT_EQ(s->files, c.files) << c.line;
  }
  EXPECT_FALSE(parse_line("SHAREX 1"));
}

// Text or a usable URL is enough for mail and copy, and files add opening with an application. A
// string that is no URL is discarded, so a request holding nothing else offers no actions.
TEST(ShareRules, ItemsAndActions) {
  using A = ShareAction;
  struct Case {
    const char* text;
    const char* url;
    std::vector<std::string> files;
    std::vector<A> actions;
    const char* kept_url;
  } cases[] = {
      {"", "", {}, {}, ""},
      {"", "not a url", {}, {}, ""},
      {"hi", "", {}, {A::Email, A::Copy}, ""},
      {"", "https://x.y/z", {}, {A::Email, A::Copy}, "https://x.y/z"},
      {"", "", {"/f"}, {A::Email, A::Copy, A::OpenWith}, ""},
  };
  for (const Case& c : cases) {
    ShareReq r;
    r.text = c.text;
    r.url = c.url;
    r.files = c.files;
    const ShareItems items = share_items(r);
    EXPECT_EQ(items.url, c.kept_url) << c.url;
    EXPECT_EQ(share_actions(items), c.actions) << c.text << c.url;
  }
  // Text and URL are joined by a line feed, %0A, and percent-encoded. A bare "&" would otherwise
  // end the body parameter of the mailto address.
  ShareItems mail{"a b&c", "https://x.y/?q=1", {}};
  EXPECT_EQ(share_mailto(mail), "mailto:?body=a%20b%26c%0Ahttps%3A%2F%2Fx.y%2F%3Fq%3D1");
}

// The fields after the query id are separated by tabs, and missing or unreadable ones become 0.
// The empty pid of q5 still takes its place, so the four numbers after it do not shift.
TEST(WinCtrlLines, Fields) {
  struct Case {
    const char* line;
    bool taken;
    const char* qid;
    // Needs 64 bits here: 5000000000 does not fit in 32.
    int64_t pid;
    int x, y, w, h;
  } cases[] = {
      {"WINCTRL q1 1234\t10\t20\t300\t200", true, "q1", 1234, 10, 20, 300, 200},
      {"WINCTRL q2 99", true, "q2", 99, 0, 0, 0, 0},
      {"WINCTRL q3 5000000000\t-1\tx", true, "q3", 5000000000LL, -1, 0, 0, 0},
      {"WINCTRL q4", false, "", 0, 0, 0, 0, 0},
      {"WINCTRL q5 \t1\t2\t3\t4", true, "q5", 0, 1, 2, 3, 4},
  };
  for (const Case& c : cases) {
    auto r = parse_line(c.line);
    EXPECT_EQ(bool(r), c.taken) << c.line;
    if (!r) continue;
    auto* w = as<WinCtrlReq>(r);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->qid, c.qid);
    EXPECT_EQ(w->pid, c.pid) << c.line;
    EXPECT_EQ(w->x, c.x) << c.line;
    EXPECT_EQ(w->y, c.y) << c.line;
    EXPECT_EQ(w->width, c.w) << c.line;
    EXPECT_EQ(w->height, c.h) << c.line;
  }
}

TEST(WinCtrlRules, GeometryHintsAndArrival) {
  WinCtrlReq r;
  r.x = 100;
  r.y = 50;
  r.width = 400;
  r.height = 300;
  // Left, right, top and bottom. The request gives the outer size, so the client gets 400 - 2 - 3
  // = 395 by 300 - 20 - 4 = 276, while the offset of 10 moves the frame from 100 to 110.
  const FrameExtents ext{2, 3, 20, 4};
  auto g = client_geometry(r, 10, 0, ext);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->frame_x, 110);
  EXPECT_EQ(g->frame_y, 50);
  EXPECT_EQ(g->width, 395);
  EXPECT_EQ(g->height, 276);
  r.width = 5;  // no room for the client inside the frame
  EXPECT_FALSE(client_geometry(r, 0, 0, ext));
  // Puts the good width back, so that only the position can cause the next refusal.
  r.width = 400;
  r.x = 40000;  // beyond what X can place
  EXPECT_FALSE(client_geometry(r, 0, 0, ext));
  // The lowest signed 16-bit value, the type X uses for window positions, is still accepted.
  r.x = -32768;
  EXPECT_TRUE(client_geometry(r, 0, 0, ext));

  // Equal lower and upper limits make a window of fixed size, so one pixel more is refused. Hints
  // that are all zero set no limit.
  const SizeHints fixed{200, 100, 200, 100, 0, 0};
  EXPECT_TRUE(size_allowed(fixed, 200, 100));
  EXPECT_FALSE(size_allowed(fixed, 201, 100));
  EXPECT_TRUE(size_allowed({}, 1, 1));

  // The client is expected at 110 + 2 and 50 + 20. Without resize steps its size must match
  // exactly; with steps of 9 by 17, being 6 and 4 short still counts.
  const ClientGeometry want{110, 50, 395, 276};
  // The client's own top-left is inside the frame.
  EXPECT_TRUE(arrived(want, ext, {}, 112, 70, 395, 276));
  // Fails because this is the frame's corner rather than the client's.
  EXPECT_FALSE(arrived(want, ext, {}, 110, 50, 395, 276));
  EXPECT_FALSE(arrived(want, ext, {}, 112, 70, 394, 276));
  // A terminal that resizes in character cells lands within one cell.
  EXPECT_TRUE(arrived(want, ext, {0, 0, 0, 0, 9, 17}, 112, 70, 389, 272));
  // An empty error string means success and is written as null, not as "".
  EXPECT_EQ(winctrl_json(""), R"({"ok":true,"error":null})");
  EXPECT_EQ(winctrl_json(kNoMovableWindow), R"({"ok":false,"error":"no movable window"})");
}

}  // namespace
}  // namespace kivo
