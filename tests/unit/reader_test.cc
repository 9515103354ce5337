/*
 * Checks how incoming bytes become lines, how a line is matched to a command under the current
 * block state, and which records come out. Most tests feed a LineReader whose callback moves the
 * tasks into g_seen, with the handler table filled with stubs for the time of the test. The
 * keyword and WINOPEN tests call the matcher and the parser directly, without a reader.
 */
#include <gtest/gtest.h>

#include "core/reader.h"
#include "menus/menu_model.h"
#include "windows/window_cmds.h"

namespace kivo {
namespace {

// Every handed-over task lands here.
std::vector<Task> g_seen;
// Adds to what is already there, so tasks from several feeds pile up in order; tests that reuse it
// clear it first.
void capture(std::vector<Task>& batch) {
  for (auto& t : batch) g_seen.push_back(std::move(t));
}
// An empty handler that keeps the reader from dropping commands for want of one.
void mark(webview_t, std::unique_ptr<Req>) {}

// Clears the shared list and lends the global handler table to one test at a time, restoring it at
// the end.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    saved_ = g_handlers;
    g_handlers.fill(mark);
  }
  void TearDown() override { g_handlers = saved_; }

  void feed(LineReader& r, const std::string& bytes) { r.feed(bytes.data(), bytes.size()); }

  std::array<Handler, kCmdCount> saved_;
};

// Turns the null row of a line that matches nothing into Cmd::None, so the table can name that
// outcome too.
Cmd cmd_of(std::string_view line, BlockState b = {}) {
  const KeywordRow* row = match_command(line, b);
  return row ? row->cmd : Cmd::None;
}

// Keywords differ in what may follow them: QUIT must be the whole line, TITLE needs a space,
// DRAGWIN takes a window after @, and ATTENTION accepts anything. Where one keyword begins
// another, the longer one has to win, as with AUDIOTAP STOP over AUDIOTAP.
TEST(KeywordTable, MatchRules) {
  BlockState none, menu, tray;
  menu.menu = true;
  tray.tray = true;
  struct Case {
    const char* line;
    // Decides whether block lines count at all: MENU File is a command only with the menu flag
    // set, while ITEM a also matches in a tray block.
    BlockState blocks;
    Cmd want;
  } cases[] = {
      {"QUIT", none, Cmd::Quit},
      {"QUIT\r", none, Cmd::None},
      {"QUIT ", none, Cmd::None},
      {"", none, Cmd::None},
      {"HELLO", none, Cmd::None},
      {"EVAL", none, Cmd::None},
      {"EVAL x", none, Cmd::Eval},
      {"EVAL@w x", none, Cmd::Eval},
      {"EVALx", none, Cmd::None},
      {"TITLE@w t", none, Cmd::TitleWin},
      {"TITLE t", none, Cmd::Title},
      {"TITLE", none, Cmd::None},
      {"AUDIOFILTERS", none, Cmd::AudioFilters},
      {"AUDIOFILTERS 1", none, Cmd::AudioFilters},
      {"AUDIOFILTERSx", none, Cmd::None},
      {"AUDIOFILTERSET 1", none, Cmd::AudioFilterSet},
      {"AUDIOTAP STOP", none, Cmd::AudioTapStop},
      {"AUDIOTAP 1", none, Cmd::AudioTap},
      {"DRAGWIN", none, Cmd::DragWin},
      {"DRAGWIN@w", none, Cmd::DragWin},
      {"DRAGWIN w", none, Cmd::None},
      {"CHROME", none, Cmd::None},
      {"CHROME x", none, Cmd::Chrome},
      {"MENU File", none, Cmd::None},
      {"MENU File", menu, Cmd::Menu},
      {"MENUROLE app", menu, Cmd::MenuRole},
      {"MENUROLE app", tray, Cmd::None},
      {"MENUBEGIN", none, Cmd::MenuBegin},
      {"MENUBEGIN@w", none, Cmd::MenuBegin},
      {"MENUBEGINx", none, Cmd::None},
      {"MENURESET@w", menu, Cmd::MenuReset},
      {"MENUUPD x", none, Cmd::MenuUpd},
      {"MENUUPD@w x", none, Cmd::MenuUpd},
      {"ITEM a", none, Cmd::None},
      {"ITEM a", tray, Cmd::Item},
      {"SEP", tray, Cmd::Sep},
      {"SEP ", tray, Cmd::None},
      {"SUBEND", menu, Cmd::SubEnd},
      {"SUB a", menu, Cmd::Sub},
      {"NOWPLAYING", none, Cmd::NowPlaying},
      {"NOWPLAYING x", none, Cmd::NowPlaying},
      {"NOWPLAYINGx", none, Cmd::None},
      {"PDF@w x", none, Cmd::Pdf},
      {"PERMREQ x", none, Cmd::Perm},
      {"PRINT", none, Cmd::Print},
      {"PRINT@w", none, Cmd::PrintWin},
      {"PRINTx", none, Cmd::None},
      {"ATTENTIONx", none, Cmd::Attention},
      {"AITOOLRESULT x", none, Cmd::AiToolResult},
      {"AI x", none, Cmd::Ai},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<int>(cmd_of(c.line, c.blocks)), static_cast<int>(c.want)) << c.line;
}

TEST_F(ReaderTest, LinesAreCutAtLfAcrossReads) {
  LineReader r(capture);
  feed(r, "TIT");
  EXPECT_TRUE(g_seen.empty());
  feed(r, "LE a b");
  EXPECT_TRUE(g_seen.empty());
  // Ends the line begun in the two feeds before, adds two whole ones and leaves TIT behind, hence
  // three tasks and three buffered bytes.
  feed(r, "\nTITLE c\nTITLE d\nTIT");
  ASSERT_EQ(g_seen.size(), 3u);
  EXPECT_EQ(static_cast<TitleReq&>(*g_seen[0].req).title, "a b");
  EXPECT_EQ(static_cast<TitleReq&>(*g_seen[1].req).title, "c");
  EXPECT_EQ(static_cast<TitleReq&>(*g_seen[2].req).title, "d");
  EXPECT_EQ(r.buffered(), 3u);
}

// LF alone ends a line. One space parts the keyword from the title and the second belongs to the
// title, as does the CR. With its CR the other line is no longer exactly QUIT, so one task
// remains.
TEST_F(ReaderTest, NothingIsTrimmed) {
  LineReader r(capture);
  feed(r, "TITLE  spaced \r\nQUIT\r\n");
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(static_cast<TitleReq&>(*g_seen[0].req).title, " spaced \r");
}

// The flags are read between feeds, since a begin line and its end line in one feed would leave
// nothing to see.
TEST_F(ReaderTest, BlockLinesFollowTheirBlocks) {
  LineReader r(capture);
  feed(r, "MENUBEGIN\n");
  EXPECT_TRUE(r.blocks().menu);
  feed(r, "MENUEND\nTRAYBEGIN x\n");
  EXPECT_FALSE(r.blocks().menu);
  EXPECT_TRUE(r.blocks().tray);
  feed(r, "TRAYEND\nCTXBEGIN\n");
  EXPECT_TRUE(r.blocks().ctx);
  feed(r, "CTXEND\n");
  EXPECT_FALSE(r.blocks().any());
}

// A number that is missing or unreadable takes its default: 960 by 640 without a window name, 600
// by 400 with @. SIZE@ with no name gives an empty window, not main, and negative sizes pass
// through unchanged.
TEST_F(ReaderTest, TitleAndSizeRecords) {
  struct Case {
    std::string line;
    std::string win;
    int w, h;
  } sizes[] = {
      {"SIZE 800 600", "main", 800, 600},  {"SIZE 800", "main", 800, 640},
      {"SIZE x", "main", 960, 640},         {"SIZE@w2 800", "w2", 800, 400},
      {"SIZE@w2 ", "w2", 600, 400},         {"SIZE@ 1 2", "", 1, 2},
      {"SIZE -5 0", "main", -5, 0},
  };
  for (const auto& c : sizes) {
    g_seen.clear();
    LineReader r(capture);
    feed(r, c.line + "\n");
    ASSERT_EQ(g_seen.size(), 1u) << c.line;
    auto& s = static_cast<SizeReq&>(*g_seen[0].req);
    EXPECT_EQ(s.win, c.win) << c.line;
    EXPECT_EQ(s.width, c.w) << c.line;
    EXPECT_EQ(s.height, c.h) << c.line;
  }
  g_seen.clear();
  LineReader r(capture);
  // The last title ends in a backslash and an n, not a line break, and has to arrive that way.
  feed(r, "SIZE@w2\nTITLE@w2\nTITLE@w2 a b\\n\n");
  ASSERT_EQ(g_seen.size(), 1u);  // the first two lack their space
  auto& t = static_cast<TitleReq&>(*g_seen[0].req);
  EXPECT_EQ(t.win, "w2");
  EXPECT_EQ(t.title, "a b\\n");
}

// The s suffix is needed on these literals: it keeps the full length, where a plain literal would
// be cut at the NUL.
TEST_F(ReaderTest, LinesHoldingANulAreDropped) {
  using namespace std::string_literals;
  // Each line once with a NUL in its id or text; the same line without it
  // is taken, so what drops it is the NUL alone.
  const std::string lines[] = {
      "WINOPEN a\0b\t/p.html\tT"s,      "WINOPEN a\t/p.html\tT\0x"s,
      "WINCLOSE a\0b"s,                 "TITLE@a\0b t"s,
      "TITLE@a t\0u"s,                  "TITLE t\0u"s,
      "SIZE@a\0b 300 200"s,             "WINOP@a\0b hide"s,
      "WINOP hide\0"s,                  "EVAL@a\0b 1"s,
      "EVAL 1\0"s,                      "CHROME@a\0b 0"s,
      "CHROME 0\t\0"s,                 "RET a\0b:1 0 {}"s,
      "MENURESET@a\0b"s,                "MENUUPD@a\0b id\tL"s,
      "MENUUPD i\0d\tL"s,              "GET q\0 windows"s,
      "DRAGWIN@a\0b"s,                  "RESIZEWIN@a\0b ne"s,
      "CTXSUPPRESS 1\0"s,               "QUIT\0"s,
  };
  for (const auto& line : lines) {
    g_seen.clear();
    LineReader r(capture);
    feed(r, line + "\n");
    EXPECT_TRUE(g_seen.empty()) << line;
    std::string clean = line;
    // Each line holds exactly one NUL, so taking out the first is enough.
    clean.erase(clean.find('\0'), 1);
    // Goes to the same reader, which also shows that a dropped line leaves it ready for the next.
    feed(r, clean + "\n");
    EXPECT_EQ(g_seen.size(), 1u) << clean;
  }
  // Block lines too: a block opened with a NUL in its target is no block,
  // and items with one are left out.
  g_seen.clear();
  LineReader r(capture);
  feed(r, "MENUBEGIN@a\0b\n"s);
  EXPECT_FALSE(r.blocks().menu);
  // The SUB with a NUL must not open a submenu. If it did, y would end up inside it and the menu's
  // first item would be s.
  feed(r, "MENUBEGIN@a\nMENU F\0\nMENU F\nITEM x\0\nSUB s\0\nITEM y\nMENUEND\n"s);
  ASSERT_EQ(g_seen.size(), 1u);
  auto& m = static_cast<MenuBlockReq&>(*g_seen[0].req);
  EXPECT_EQ(m.target, "a");
  ASSERT_EQ(m.menus.size(), 1u);
  ASSERT_EQ(m.menus[0].items.size(), 1u);
  EXPECT_EQ(m.menus[0].items[0].id, "y");
}

TEST_F(ReaderTest, CommandsWithoutHandlerAreDropped) {
  // Replaces the fixture's stubs with null entries; TearDown still restores the saved table.
  g_handlers.fill(nullptr);
  LineReader r(capture);
  feed(r, "TITLE a\nQUIT\n");
  EXPECT_TRUE(g_seen.empty());
}

}  // namespace
}  // namespace kivo

#include "windows/winopen.h"

namespace kivo {
namespace {

// Fields are parted by tabs and may be missing from the end. Width and height share the fourth
// one: 1x2 sets both, 800 sets the width and leaves 400, and abc leaves 600 by 400.
TEST(WinOpen, Fields) {
  struct Case {
    std::string line;
    std::string id, url, title;
    int w, h;
    // True only when the eleventh and twelfth fields both hold text. A lone 5 is no position, 0
    // and 0 is one, and x with -7 counts as well, the unreadable x giving 0.
    bool has_pos;
    int x, y;
    std::string frame, controls_pos, parent;
  } cases[] = {
      {"WINOPEN w\t/p.html", "w", "/p.html", "", 600, 400, false, 0, 0, "", "", ""},
      {"WINOPEN w\tu\tT\t800", "w", "u", "T", 800, 400, false, 0, 0, "", "", ""},
      {"WINOPEN w\tu\tT\tabc", "w", "u", "T", 600, 400, false, 0, 0, "", "", ""},
      {"WINOPEN w\tu\t\t1x2\tnone\t\t\t\t\t\t0\t0", "w", "u", "", 1, 2, true, 0, 0, "none", "", ""},
      {"WINOPEN w\tu\t\t\t\t\t\t\t\t\t5\t", "w", "u", "", 600, 400, false, 0, 0, "", "", ""},
      {"WINOPEN w\tu\t\t\t\t\t\t\t\t\t5", "w", "u", "", 600, 400, false, 0, 0, "", "", ""},
      {"WINOPEN w\tu\t\t\t\t\t\t\t\t\tx\t-7\tjunk\tleft\tp", "w", "u", "", 600, 400, true, 0, -7,
       "", "left", "p"},
      {"WINOPEN a\\tb", "a\\tb", "", "", 600, 400, false, 0, 0, "", "", ""},  // not unescaped
  };
  for (const auto& c : cases) {
    std::unique_ptr<Req> out;
    ASSERT_TRUE(parse_winopen(c.line, out)) << c.line;
    auto& r = static_cast<WinOpenReq&>(*out);
    EXPECT_EQ(r.id, c.id) << c.line;
    EXPECT_EQ(r.url, c.url) << c.line;
    EXPECT_EQ(r.title, c.title) << c.line;
    EXPECT_EQ(r.width, c.w) << c.line;
    EXPECT_EQ(r.height, c.h) << c.line;
    EXPECT_EQ(r.has_pos, c.has_pos) << c.line;
    EXPECT_EQ(r.x, c.x) << c.line;
    EXPECT_EQ(r.y, c.y) << c.line;
    EXPECT_EQ(r.chrome.frame, c.frame) << c.line;
    EXPECT_EQ(r.chrome.window_controls_pos, c.controls_pos) << c.line;
    EXPECT_EQ(r.parent, c.parent) << c.line;
  }
  std::unique_ptr<Req> out;
  // All that follows the keyword and its space is the id, so the inner space belongs to it.
  ASSERT_TRUE(parse_winclose("WINCLOSE a b", out));
  EXPECT_EQ(static_cast<WinCloseReq&>(*out).id, "a b");
}

}  // namespace
}  // namespace kivo
