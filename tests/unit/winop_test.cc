#include <gtest/gtest.h>

#include "windows/winop.h"

namespace kivo {
namespace {

TEST(Winop, Lines) {
  std::unique_ptr<Req> out;
  ASSERT_TRUE(parse_winop("WINOP pos 1 2", out));
  EXPECT_EQ(static_cast<WinopReq&>(*out).win, "main");
  EXPECT_EQ(static_cast<WinopReq&>(*out).op, "pos 1 2");
  ASSERT_TRUE(parse_winop_win("WINOP@w2 level floating", out));
  EXPECT_EQ(static_cast<WinopReq&>(*out).win, "w2");
  EXPECT_EQ(static_cast<WinopReq&>(*out).op, "level floating");
  EXPECT_FALSE(parse_winop_win("WINOP@w2", out));
}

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
  for (const auto& c : cases) EXPECT_EQ(rescue_frame(c.frame, c.screens), c.want) << c.what;
}

TEST(Winop, Decimal) {
  EXPECT_EQ(parse_decimal("1.5"), 1.5);
  EXPECT_EQ(parse_decimal(" 2x"), 2.0);
  EXPECT_EQ(parse_decimal("x"), 0.0);
}

}  // namespace
}  // namespace kivo

namespace kivo {
namespace {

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
  EXPECT_FALSE(parse_resizewin("RESIZEWIN@w2", out));
  ASSERT_TRUE(parse_resizewin("RESIZEWIN ", out));  // longer than the keyword: an empty edge
  EXPECT_EQ(static_cast<ResizeReq&>(*out).edge, "");
}

}  // namespace
}  // namespace kivo
