// Secondary windows: opened with "WINOPEN", closed with "WINCLOSE" or by
// the user, each reported once with "WINCLOSED".
#include <gtest/gtest.h>

#include <set>

#include "fixture.h"

namespace kivo::test {
namespace {

class Secondary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.wait_page_ready());
  }
  std::optional<XWindowInfo> shown(const std::string& title) {
    return wait_window_titled(b.launcher().pid(), title);
  }
  // Lines up to and including the first one starting with `prefix`.
  std::optional<std::string> next(const std::string& prefix) {
    while (auto line = b.read_line())
      if (line->rfind(prefix, 0) == 0) return line;
    return std::nullopt;
  }
  Backend b;
  const std::string page = page_path("hello.html");
};

TEST_F(Secondary, OpenDefaultsSizesAndPositions) {
  struct Case {
    std::string fields;  // after the id and the page
    std::string title;
    int w, h;
    int x, y;  // -1: centred on the 1280x800 screen
  } cases[] = {
      {"", "w0", 600, 400, -1, -1},
      {"\tTitled\t800", "Titled", 800, 400, -1, -1},
      {"\tT2\tbig", "T2", 600, 400, -1, -1},
      {"\tT3\t300x200\t\t\t\t\t\t\t0\t0", "T3", 300, 200, 0, 0},
      {"\tT4\t300x200\t\t\t\t\t\t\t40\t", "T4", 300, 200, -1, -1},  // half a position
      {"\tT5\t300x200\t\t\t\t\t\t\t40\t30\tignored", "T5", 300, 200, 40, 30},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "w" + std::to_string(n++);
    b.send("WINOPEN " + id + "\t" + page + c.fields);
    auto w = wait_window_titled(b.launcher().pid(), c.title, [&](const XWindowInfo& w) {
      return w.viewable && w.width == c.w && w.height == c.h + kMenuBarHeight;
    });
    ASSERT_TRUE(w) << c.fields;
    EXPECT_EQ(w->width, c.w) << c.title;
    EXPECT_EQ(w->height, c.h + kMenuBarHeight) << c.title;
    const int want_x = c.x >= 0 ? c.x : (1280 - c.w) / 2;
    const int want_y = c.y >= 0 ? c.y : (800 - c.h - kMenuBarHeight) / 2;
    EXPECT_NEAR(w->x, want_x, 2) << c.title;
    EXPECT_NEAR(w->y, want_y, 2) << c.title;
  }
}

TEST_F(Secondary, PagesInSecondaryWindowsHaveTheirOwnBridge) {
  b.send("WINOPEN w1\t" + page + "\tOne");
  ASSERT_TRUE(shown("One"));
  std::optional<std::string> hello;
  // Its document says hello as call 1 of window w1.
  hello = next("CALL w1:");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->rfind("CALL w1:1 ", 0), 0u) << *hello;
  b.send("EVAL@w1 __invoke(window.__KIVO_WIN + ' ' + kivo.win.id)");
  EXPECT_EQ(next("CALL "), "CALL w1:2 [\"w1 w1\",\"file://\"]");
  // Every window runs it; the pages answer from their own processes, so the
  // two calls may arrive in either order.
  b.send("EVAL@* __invoke('all ' + window.__KIVO_WIN)");
  std::set<std::string> both{next("CALL ").value_or(""), next("CALL ").value_or("")};
  EXPECT_EQ(both, (std::set<std::string>{"CALL main:3 [\"all main\",\"file://\"]",
                                         "CALL w1:3 [\"all w1\",\"file://\"]"}));
  b.send("TITLE@w1 Renamed");
  b.send("SIZE@w1 500");
  EXPECT_TRUE(wait_window_titled(b.launcher().pid(), "Renamed", [](const XWindowInfo& w) {
    return w.width == 500 && w.height == 400 + kMenuBarHeight;
  }));
}

TEST_F(Secondary, OpeningAnOpenIdOnlyBringsItForward) {
  b.send("WINOPEN w1\t" + page + "\tFirst\t300x300");
  ASSERT_TRUE(shown("First"));
  b.send("WINOPEN w1\t" + page + "\tSecond\t500x500");
  b.send("WINOPEN main\t" + page + "\tNot main");
  b.send("TITLE sentinel");
  ASSERT_TRUE(shown("sentinel"));
  auto w = shown("First");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width, 300);
  int titled_second = 0;
  for (const auto& x : list_windows(b.launcher().pid()))
    titled_second += x.title == "Second" || x.title == "Not main";
  EXPECT_EQ(titled_second, 0);
}

TEST_F(Secondary, ClosingReportsOnceAndForgetsTheId) {
  b.send("WINOPEN a\t" + page + "\tA");
  b.send("WINOPEN u\t" + page + "\tU");
  ASSERT_TRUE(shown("A"));
  auto u = shown("U");
  ASSERT_TRUE(u);

  b.send("WINCLOSE a");
  EXPECT_EQ(next("WINCLOSED"), "WINCLOSED a");
  b.send("WINCLOSE a");     // gone: nothing
  b.send("WINCLOSE main");  // never the first window
  b.send("WINCLOSE nosuch");
  request_close(u->id);     // the user closes one
  EXPECT_EQ(next("WINCLOSED"), "WINCLOSED u");

  // The ids are free again, and the app lives on.
  b.send("WINOPEN a\t" + page + "\tA again");
  EXPECT_TRUE(shown("A again"));
  b.send("EVAL __invoke('still here')");
  EXPECT_EQ(next("CALL main:"), "CALL main:3 [\"still here\",\"file://\"]");
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
}

TEST_F(Secondary, ChildrenFollowAndCloseWithTheirParent) {
  b.send("WINOPEN p\t" + page + "\tParent\t400x300\t\t\t\t\t\t\t100\t100");
  auto p = wait_window_titled(b.launcher().pid(), "Parent", [](const XWindowInfo& w) {
    return w.viewable && w.x == 100 && w.y == 100;
  });
  ASSERT_TRUE(p && p->x == 100);
  b.send("WINOPEN c\t" + page + "\tChild\t200x150\t\t\t\t\t\t\t150\t150\t\t\tp");
  auto c = wait_window_titled(b.launcher().pid(), "Child", [](const XWindowInfo& w) {
    return w.viewable && w.x == 150 && w.y == 150;
  });
  ASSERT_TRUE(c && c->x == 150);
  b.send("WINOPEN self\t" + page + "\tSelf\t200x150\t\t\t\t\t\t\t\t\t\t\tself");  // ignored parent
  ASSERT_TRUE(shown("Self"));

  move_window(p->id, 300, 200);
  auto moved = wait_window_titled(b.launcher().pid(), "Child", [](const XWindowInfo& w) {
    return w.x == 350 && w.y == 250;
  });
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->x, 350);
  EXPECT_EQ(moved->y, 250);

  b.send("WINCLOSE p");
  EXPECT_EQ(next("WINCLOSED"), "WINCLOSED p");
  EXPECT_EQ(next("WINCLOSED"), "WINCLOSED c");
  EXPECT_TRUE(shown("Self"));
}

// Opens each page in a window of its own and gives what the page sees:
// title|search|hash and what it reads of a file beside it.
void expect_pages_see(Backend& b, const std::string& prefix,
                      const std::vector<std::pair<std::string, std::string>>& cases) {
  auto next_call = [&](const std::string& start) -> std::optional<std::string> {
    while (auto line = b.read_line())
      if (line->rfind(start, 0) == 0) return line;
    return std::nullopt;
  };
  int n = 0;
  for (const auto& [page, seen] : cases) {
    const std::string id = prefix + std::to_string(n++);
    b.send("WINOPEN " + id + "\t" + page + "\t" + id);
    ASSERT_TRUE(next_call("CALL " + id + ":1 ")) << page;  // the page's hello
    // The page reads what lies beside it: its read-access root is its folder.
    b.send(eval("fetch('sibling.txt').then(r => r.text(), e => 'no: ' + e).then(t => "
                "__invoke('seen ' + [document.title, location.search, location.hash].join('|') "
                "+ ' ' + t))",
                id));
    EXPECT_EQ(next_call("CALL " + id + ":"),
              "CALL " + id + ":2 [\"seen " + seen + " sibling text\",\"file://\"]")
        << page;
  }
}

void write_local_pages(const std::string& dir) {
  write_file(dir + "/note.html", "<!doctype html><title>note</title><p>note");
  write_file(dir + "/with space.html", "<!doctype html><title>spaced</title>");
  write_file(dir + "/odd?name.html", "<!doctype html><title>odd</title>");
  write_file(dir + "/sibling.txt", "sibling text");
}

// A local page with a query is that file, which the page's script reads the
// query from; so is a file:// URL. A page that is not there stays an error
// page, as before.
TEST_F(Secondary, LocalPagesKeepTheirQuery) {
  const std::string dir = b.dir() + "/pages";
  write_local_pages(dir);
  expect_pages_see(b, "q", {
      {dir + "/note.html?id=2", "note|?id=2|"},
      {dir + "/note.html?id=2&b=c", "note|?id=2&b=c|"},
      {"file://" + dir + "/note.html", "note||"},
      {"file://" + dir + "/note.html?id=3", "note|?id=3|"},
      {"file://localhost" + dir + "/with%20space.html?s=1", "spaced|?s=1|"},
      {dir + "/odd?name.html", "odd||"},  // a file whose name holds the mark
  });
  b.send("WINOPEN gone\t" + dir + "/missing.html?id=2\tgone");
  ASSERT_TRUE(shown("gone"));
  b.send(eval("__invoke('gone ' + document.title)", "gone"));
  auto line = next("CALL gone:");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->find("note"), std::string::npos) << *line;
}

// The same with fragments, which the content process's read-access guard
// must not take for part of the file's name.
TEST_F(Secondary, LocalPagesKeepTheirFragment) {
  const std::string dir = b.dir() + "/pages";
  write_local_pages(dir);
  expect_pages_see(b, "f", {
      {dir + "/note.html#x", "note||#x"},
      {dir + "/note.html?id=2#frag", "note|?id=2|#frag"},
      {"file://" + dir + "/with%20space.html#top", "spaced||#top"},
  });
}

}  // namespace
}  // namespace kivo::test
