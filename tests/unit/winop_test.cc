/*
 * Checks the parsers that turn window command lines into requests and operations, and the
 * arithmetic that keeps frames, sizes and coordinates in range. Line parsers report success as a
 * bool and hand the request back through a unique_ptr; the op text held in a WINOP request has the
 * form that parse_winop_op is then tested on. Table-driven tests stream the input or a label into
 * each expectation, so a failure names its row and the remaining rows still run.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "windows/window_cmds.h"
#include "windows/winop.h"

namespace kivo {
namespace {

TEST(Winop, Lines) {
  std::unique_ptr<Req> out;
  // ASSERT rather than EXPECT, because the next lines dereference out and cast it without a check;
  // a failed parse has to end the test here.
  ASSERT_TRUE(parse_winop("WINOP pos 1 2", out));
  EXPECT_EQ(static_cast<WinopReq&>(*out).win, "main");
  EXPECT_EQ(static_cast<WinopReq&>(*out).op, "pos 1 2");
  ASSERT_TRUE(parse_winop_win("WINOP@w2 level floating", out));
  EXPECT_EQ(static_cast<WinopReq&>(*out).win, "w2");
  EXPECT_EQ(static_cast<WinopReq&>(*out).op, "level floating");
  EXPECT_FALSE(parse_winop_win("WINOP@w2", out));
}

// A frame stays put when at least 24 points of it show; otherwise it moves by the least needed and
// keeps its size. At x 1257 on a 1280-wide screen only 23 points show, so x becomes 1280 - 400 =
// 880. A frame larger than the screen is aligned to the left or top edge instead. With two screens
// the nearest one wins: the right one ends at 3200, giving 3200 - 400 = 2800.
TEST(Winop, RescueFrame) {
  const Rect screen{0, 0, 1280, 800};
  const Rect right{1280, 0, 1920, 1080};
  struct Case {
    const char* what;
    Rect frame;
    std::vector<Rect> screens;
    std::optional<Rect> want;
  } cases[] = {
      {"on screen", {100, 100, 400, 300}, {screen}, std::nullopt},
      {"24 points showing is enough", {1256, 776, 400, 300}, {screen}, std::nullopt},
      {"23 points wide is not", {1257, 100, 400, 300}, {screen}, Rect{880, 100, 400, 300}},
      {"far right", {5000, 100, 400, 300}, {screen}, Rect{880, 100, 400, 300}},
      {"above the top", {100, -900, 400, 300}, {screen}, Rect{100, 0, 400, 300}},
      {"below the bottom", {100, 2000, 400, 300}, {screen}, Rect{100, 500, 400, 300}},
      {"wider than the screen", {-3000, 100, 1500, 300}, {screen}, Rect{0, 100, 1500, 300}},
      {"taller keeps its top on screen", {100, -2000, 400, 900}, {screen}, Rect{100, 0, 400, 900}},
      {"nearest screen", {4000, 100, 400, 300}, {screen, right}, Rect{2800, 100, 400, 300}},
      {"no screens", {4000, 100, 400, 300}, {}, std::nullopt},
  };
  // An empty optional means no move, both for a frame that is visible enough and for an empty
  // screen list.
  for (const auto& c : cases) EXPECT_EQ(rescue_frame(c.frame, c.screens), c.want) << c.what;
}

// Matching is exact: case, a trailing space or a flag other than 0 or 1 gives None, though several
// spaces may separate the numbers of pos. A bare "fullscreen" toggles while "fullscreen 1" sets,
// so the two have different kinds.
TEST(Winop, Operations) {
  using K = WinOpCmd;
  struct Case {
    const char* op;
    K::Kind kind;
    bool on;
    int32_t a, b;
  } cases[] = {
      {"hide", K::Hide, false, 0, 0},
      {"hidewin", K::HideWin, false, 0, 0},
      {"show", K::Show, false, 0, 0},
      {"show 1", K::Show, false, 0, 0},
      {"show 0", K::ShowNoFocus, false, 0, 0},
      {"show 2", K::None, false, 0, 0},
      {"presence 1", K::Presence, true, 0, 0},
      {"presence 0", K::Presence, false, 0, 0},
      {"presence", K::None, false, 0, 0},
      {"hideonclose 1", K::HideOnClose, true, 0, 0},
      {"center", K::Center, false, 0, 0},
      {"minimize", K::Minimize, false, 0, 0},
      {"restore", K::Restore, false, 0, 0},
      {"zoom", K::Zoom, false, 0, 0},
      {"fullscreen", K::FullscreenToggle, false, 0, 0},
      {"fullscreen 1", K::Fullscreen, true, 0, 0},
      {"fullscreen 0", K::Fullscreen, false, 0, 0},
      {"fullscreen 10", K::None, false, 0, 0},
      {"ontop 1", K::OnTop, true, 0, 0},
      {"resizable 0", K::Resizable, false, 0, 0},
      {"clickthrough 1", K::ClickThrough, true, 0, 0},
      {"allspaces 1", K::AllSpaces, true, 0, 0},
      {"allspaces 0", K::AllSpaces, false, 0, 0},
      {"minsize 400x300", K::MinSize, false, 400, 300},
      {"minsize 400", K::None, false, 0, 0},
      {"minsize 0x300", K::None, false, 0, 0},
      {"minsize 400x-1", K::None, false, 0, 0},
      {"minsize 2147483647x2147483647", K::MinSize, false, 2147483647, 2147483647},
      {"pos 10 20", K::Pos, false, 10, 20},
      {"pos -10   -20", K::Pos, false, -10, -20},
      {"pos 10", K::None, false, 0, 0},
      {"pos 2147483647 -2147483648", K::Pos, false, 2147483647, -2147483647 - 1},
      {"onscreen", K::OnScreen, false, 0, 0},
      {"rescue 0", K::Rescue, false, 0, 0},
      {"rescue 1", K::Rescue, true, 0, 0},
      {"HIDE", K::None, false, 0, 0},
      {"hide ", K::None, false, 0, 0},
      {"", K::None, false, 0, 0},
  };
  for (const auto& c : cases) {
    const WinOpCmd got = parse_winop_op(c.op);
    EXPECT_EQ(got.kind, c.kind) << c.op;
    // A rejected op promises nothing about its other fields, and after a wrong kind further
    // mismatches would only be noise.
    if (got.kind != c.kind || c.kind == K::None) continue;
    EXPECT_EQ(got.on, c.on) << c.op;
    // For other kinds the zeros in the table are filler, so a and b are not compared.
    if (c.kind == K::MinSize || c.kind == K::Pos) {
      EXPECT_EQ(got.a, c.a) << c.op;
      EXPECT_EQ(got.b, c.b) << c.op;
    }
  }
  // Unlike a bad flag, an unknown or empty level name is still accepted and falls back to Normal.
  struct Level {
    const char* op;
    K::LevelName want;
  } levels[] = {{"level desktop", K::Desktop}, {"level overlay", K::Overlay},
                {"level floating", K::Floating}, {"level normal", K::Normal},
                {"level anything", K::Normal},  {"level ", K::Normal}};
  for (const auto& l : levels) {
    EXPECT_EQ(parse_winop_op(l.op).kind, K::Level) << l.op;
    EXPECT_EQ(parse_winop_op(l.op).level, l.want) << l.op;
  }
  // Both 0.25 and 5 are accepted, 0.2 and 5.01 are not. NaN needs its own row because every
  // ordered comparison with it is false, so a plain "too small or too large" test would let it
  // through.
  struct Zoom {
    const char* op;
    bool taken;
    double factor;
  } zooms[] = {{"zoomfactor 5", true, 5},      {"zoomfactor 0.25", true, 0.25},
               {"zoomfactor 5.01", false, 0},  {"zoomfactor 0.2", false, 0},
               {"zoomfactor x", false, 0},     {"zoomfactor nan", false, 0},
               {"zoomfactor 1.5e0", true, 1.5}};
  for (const auto& z : zooms) {
    const WinOpCmd got = parse_winop_op(z.op);
    EXPECT_EQ(got.kind == K::ZoomFactor, z.taken) << z.op;
    if (z.taken) EXPECT_EQ(got.factor, z.factor) << z.op;
  }
}

// Each bound is twice the largest monitor extent in that dimension, and the two may come from
// different monitors: 1920 wide and 1920 high give 3840 by 3840. Doubling 30000 gives 60000, which
// is cut to 32767.
TEST(WindowSizes, BoundsFromTheMonitors) {
  struct Case {
    const char* what;
    std::vector<MonitorSize> monitors;
    int max_w, max_h;
  } cases[] = {
      {"twice the one monitor", {{1280, 800}}, 2560, 1600},
      {"the largest in each dimension", {{1920, 1080}, {1080, 1920}}, 3840, 3840},
      {"never past X11's 16-bit extent", {{30000, 20000}}, 32767, 32767},
      {"no monitors: as one 4K monitor", {}, 7680, 4320},
      {"monitors of no size are not counted", {{0, 0}}, 7680, 4320},
  };
  for (const auto& c : cases) {
    const SizeBounds b = size_bounds_for(c.monitors);
    EXPECT_EQ(b.max_w, c.max_w) << c.what;
    EXPECT_EQ(b.max_h, c.max_h) << c.what;
  }
}

TEST(WindowSizes, ExtentsAddWithoutOverflowAndClamp) {
  // The minimum is written as a subtraction because 2147483648 does not fit in a 32-bit int.
  // Adding 25 to kMax in 32 bits would overflow, so the sum has to be formed without that; the
  // result is at least 1, even when max is 0.
  constexpr int32_t kMax = 2147483647, kMin = -2147483647 - 1;
  struct Case {
    int32_t page, extra;
    int max;
    int want;
  } cases[] = {
      {800, 25, 1600, 825},   {1600, 25, 1600, 1600}, {kMax, 25, 1600, 1600},
      {kMax, kMax, 32767, 32767}, {40000, 0, 2560, 2560}, {0, 0, 1600, 1},
      {-5, 0, 1600, 1},       {kMin, 25, 1600, 1},    {100, 0, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clamp_extent(c.page, c.extra, c.max), c.want)
        << c.page << " + " << c.extra << " within " << c.max;

  // Coordinates may be negative, so they clamp to the signed 16-bit range: 1280 + kMax gives
  // 32767, and -100 + kMin gives -32768.
  struct Coord {
    int32_t offset, wire;
    int want;
  } coords[] = {{0, 40, 40},          {1280, 40, 1320},    {1280, kMax, 32767},
                {0, kMin, -32768},    {-100, kMin, -32768}, {-1280, 0, -1280}};
  for (const auto& c : coords)
    EXPECT_EQ(clamp_coordinate(c.offset, c.wire), c.want) << c.offset << " + " << c.wire;
}

// Fractions are dropped toward zero, so -40.9 becomes -40. Converting an out-of-range double or a
// NaN to int is undefined in C++, hence the rows for huge values, infinities and NaN, which yields
// 0.
TEST(WindowSizes, PixelsFromDecimals) {
  struct Case {
    double v;
    int want;
  } cases[] = {{40.9, 40}, {-40.9, -40}, {0, 0}, {1e300, 32767}, {-1e300, -32768},
               {3e9, 32767}, {-3e9, -32768}, {32767.5, 32767}, {std::nan(""), 0},
               {HUGE_VAL, 32767}, {-HUGE_VAL, -32768}};
  for (const auto& c : cases) EXPECT_EQ(clamp_pixel(c.v), c.want) << c.v;
}

// Leading space and trailing text are tolerated; text with no number gives 0.0, which a caller
// cannot tell from a real zero.
TEST(Winop, Decimal) {
  EXPECT_EQ(parse_decimal("1.5"), 1.5);
  EXPECT_EQ(parse_decimal(" 2x"), 2.0);
  EXPECT_EQ(parse_decimal("x"), 0.0);
}

}  // namespace
}  // namespace kivo

namespace kivo {
namespace {

// A missing or empty window name means "main".
TEST(Winop, DragAndResizeLines) {
  std::unique_ptr<Req> out;
  ASSERT_TRUE(parse_dragwin("DRAGWIN", out));
  EXPECT_EQ(static_cast<DragReq&>(*out).win, "main");
  ASSERT_TRUE(parse_dragwin("DRAGWIN@w2", out));
  EXPECT_EQ(static_cast<DragReq&>(*out).win, "w2");
  ASSERT_TRUE(parse_dragwin("DRAGWIN@", out));
  EXPECT_EQ(static_cast<DragReq&>(*out).win, "main");
  ASSERT_TRUE(parse_resizewin("RESIZEWIN ne", out));
  EXPECT_EQ(static_cast<ResizeReq&>(*out).win, "main");
  EXPECT_EQ(static_cast<ResizeReq&>(*out).edge, "ne");
  ASSERT_TRUE(parse_resizewin("RESIZEWIN@w2 sw", out));
  EXPECT_EQ(static_cast<ResizeReq&>(*out).win, "w2");
  EXPECT_EQ(static_cast<ResizeReq&>(*out).edge, "sw");
  // Without a space after the window name there is no edge, and the line is refused.
  EXPECT_FALSE(parse_resizewin("RESIZEWIN@w2", out));
  ASSERT_TRUE(parse_resizewin("RESIZEWIN ", out));  // longer than the keyword: an empty edge
  EXPECT_EQ(static_cast<ResizeReq&>(*out).edge, "");
}

}  // namespace
}  // namespace kivo
