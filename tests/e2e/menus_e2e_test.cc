// Menu bars, the tray and context menus driven through the real widgets:
// keys and clicks through XTest, the tray over the session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "fixture.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kivo::test {
namespace {

// Whether a popup menu (an override-redirect window of menu type) shows.
bool popup_menu_showing() {
  Display* d = display();
  if (!d) return false;
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  bool found = false;
  XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n);
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, kids[i], &a) || !a.override_redirect ||
        a.map_state != IsViewable)
      continue;
    for (const auto& t : atom_list(kids[i], "_NET_WM_WINDOW_TYPE"))
      found = found || t == "_NET_WM_WINDOW_TYPE_POPUP_MENU";
  }
  if (kids) XFree(kids);
  return found;
}

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

// Rows as drawn, from the widgets: "Label" for a plain row, "[x]Label" or
// "[ ]Label" for a check row, "-" for a separator, "!" after a greyed row,
// a submenu's rows in braces.
std::string rows_text(const nlohmann::json& rows) {
  std::string out;
  if (!rows.is_array()) return "<" + rows.dump() + ">";
  for (const auto& r : rows) {
    if (!out.empty()) out += ",";
    const std::string kind = r.value("kind", "");
    if (kind == "separator") {
      out += "-";
      continue;
    }
    if (kind == "check") out += r.value("checked", false) ? "[x]" : "[ ]";
    else if (kind != "item") out += "<" + kind + ">";
    out += r.value("label", "");
    if (!r.value("enabled", true)) out += "!";
    if (r.contains("items")) out += "{" + rows_text(r["items"]) + "}";
  }
  return out;
}

// Whether a separator can be seen between two rows of an open menu, read
// from the screen: the rows stand apart and a line runs across the gap
// that stands out from the menu's ground.
bool line_between(const Box& above, const Box& below) {
  const int top = above.y + above.h, gap = below.y - top;
  if (gap < 5) return false;
  Display* d = display();
  if (!d) return false;
  const int x = above.x + above.w / 4, w = above.w / 2;
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, top, static_cast<unsigned>(w),
                          static_cast<unsigned>(gap), AllPlanes, ZPixmap);
  if (!img) return false;
  int lightest = 0, darkest = 255;
  for (int y = 0; y < gap; ++y) {
    long sum = 0;
    for (int i = 0; i < w; ++i) {
      const unsigned long p = XGetPixel(img, i, y);
      sum += ((p >> 16 & 0xff) * 299 + (p >> 8 & 0xff) * 587 + (p & 0xff) * 114) / 1000;
    }
    const int mean = static_cast<int>(sum / w);
    lightest = std::max(lightest, mean);
    darkest = std::min(darkest, mean);
  }
  XDestroyImage(img);
  return lightest - darkest >= 40;
}

class Menus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wm.ok());
    ASSERT_TRUE(b.start(page_path("hello.html")));
    ASSERT_TRUE(b.wait_page_ready());
  }

  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "launcher said:\n%s\n", b.launcher().stderr_text().c_str());
  }

  // The reply to a query; also a point by which earlier commands have run.
  std::string get(const std::string& key) {
    const std::string qid = "q" + std::to_string(++qn_);
    b.send("GET " + qid + " " + key);
    const std::string want = "GOT " + qid + " ";
    while (auto line = b.read_line()) {
      if (line->rfind(want, 0) == 0) return line->substr(want.size());
      if (line->rfind("CALL ", 0) != 0) events_.push_back(*line);
    }
    return "<no reply>";
  }
  // The next event line, leaving out replies.
  std::string next_event() {
    if (!events_.empty()) {
      std::string e = events_.front();
      events_.erase(events_.begin());
      return e;
    }
    while (auto line = b.read_line())
      if (line->rfind("GOT ", 0) != 0 && line->rfind("CALL ", 0) != 0) return *line;
    return "<nothing>";
  }
  void send_lines(const std::vector<std::string>& lines) {
    for (const auto& l : lines) b.send(l);
  }
  void focus(const std::string& title) {
    auto w = wait_window_titled(b.launcher().pid(), title);
    ASSERT_TRUE(w) << title;
    xdotool("windowactivate --sync " + std::to_string(w->id));
    xdotool("windowfocus --sync " + std::to_string(w->id));
  }
  // Where a bar widget is on screen once it shows.
  std::optional<Box> rect(const std::string& win, const std::string& label) {
    return rect_of("debug:menurect@" + win + ":" + label);
  }
  // Where a row of the open context menu is once it shows.
  std::optional<Box> popup_rect(const std::string& label) {
    return rect_of("debug:popuprect:" + label);
  }
  std::optional<Box> rect_of(const std::string& key) {
    std::optional<Box> out;
    poll_until([&] {
      const std::string j = get(key);
      Box r;
      if (std::sscanf(j.c_str(), "{\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d}", &r.x, &r.y,
                      &r.w, &r.h) != 4 || r.w <= 0 || r.h <= 0)
        return false;
      out = r;
      return true;
    }, 10s);
    return out;
  }
  void click(const Box& r, int button = 1) {
    // XTest events are taken in order, so the click lands where the
    // pointer went ("--sync" would wait forever when it is already there).
    xdotool("mousemove " + std::to_string(r.x + r.w / 2) + " " +
            std::to_string(r.y + r.h / 2) + " click " + std::to_string(button));
  }
  // Opens a top-level menu of the window's bar and chooses an entry in it.
  void choose(const std::string& win, const std::string& menu, const std::string& item) {
    auto top = rect(win, menu);
    ASSERT_TRUE(top) << menu;
    click(*top);
    auto entry = rect(win, item);
    ASSERT_TRUE(entry) << item;
    click(*entry);
  }

  // The rows of one top-level menu of the bar a window shows, as drawn.
  std::string bar_menu(const std::string& win, const std::string& title) {
    const auto bar = nlohmann::json::parse(get("debug:menutree@" + win), nullptr, false);
    if (!bar.is_array()) return "<no bar>";
    for (const auto& top : bar)
      if (top.value("label", "") == title) return rows_text(top.value("items", nlohmann::json::array()));
    return "<no menu " + title + ">";
  }

  WindowManager wm;
  Backend b;
  int qn_ = 0;
  std::vector<std::string> events_;
};

const std::vector<std::string> kMainBar = {
    "MENUBEGIN",
    "MENU File",
    "ITEM new\tNew\tn",
    "ITEM off\tOff\to\td",
    "SUB more\tMore",
    "ITEM deep\tDeep\tshift+d",
    "SUBEND",
    "MENUROLE app",
    "ITEM prefs\tPrefs",
    "MENUEND",
};

TEST_F(Menus, BarsKeysPointerAndReset) {
  send_lines(kMainBar);
  EXPECT_EQ(get("item:new"), R"({"exists":true,"label":"New","checked":false,"enabled":true})");
  EXPECT_EQ(get("item:off"), R"({"exists":true,"label":"Off","checked":false,"enabled":false})");
  EXPECT_EQ(get("item:nothing"), R"({"exists":false})");

  focus("kivojs");
  xdotool("key ctrl+n");
  EXPECT_EQ(next_event(), "MENU new");
  // A disabled item does not fire; the next key shows nothing came between.
  xdotool("key ctrl+o");
  xdotool("key ctrl+shift+d");
  EXPECT_EQ(next_event(), "MENU deep");

  // With the pointer: a plain menu, then the application menu.
  choose("main", "File", "New");
  EXPECT_EQ(next_event(), "MENU new");
  choose("main", "kivojs", "Prefs");
  EXPECT_EQ(next_event(), "MENU prefs");

  // A second window with a bar of its own; the first keeps the app bar.
  b.send("WINOPEN prefs\t" + page_path("hello.html") + "\tPrefs window");
  send_lines({"MENUBEGIN@prefs", "MENU Tools", "ITEM tool\tTool\tt", "MENUEND"});
  EXPECT_EQ(get("item@prefs:tool"),
            R"({"exists":true,"label":"Tool","checked":false,"enabled":true})");
  EXPECT_EQ(get("item@prefs:new"), R"({"exists":false})");
  EXPECT_EQ(get("item@main:new"),
            R"({"exists":true,"label":"New","checked":false,"enabled":true})");
  focus("Prefs window");
  xdotool("key ctrl+n");  // not in this window's bar
  xdotool("key ctrl+t");
  EXPECT_EQ(next_event(), "MENU tool");
  choose("prefs", "Tools", "Tool");
  EXPECT_EQ(next_event(), "MENU tool");

  // Back to the application bar.
  b.send("MENURESET@prefs");
  EXPECT_EQ(get("item@prefs:tool"), R"({"exists":false})");
  EXPECT_EQ(get("item@prefs:new"),
            R"({"exists":true,"label":"New","checked":false,"enabled":true})");
  focus("Prefs window");
  xdotool("key ctrl+t");
  xdotool("key ctrl+n");
  EXPECT_EQ(next_event(), "MENU new");
  // A reset for a window without a bar of its own changes nothing.
  b.send("MENURESET@prefs");
  b.send("MENURESET@nosuch");
  EXPECT_EQ(get("item@prefs:new"),
            R"({"exists":true,"label":"New","checked":false,"enabled":true})");
}

// What the user sees in a bar: plain rows are plain, a check mark shows
// only on a checked row, separators stand where the block put them.
TEST_F(Menus, BarsDrawItemKindsAndSeparators) {
  struct Case {
    const char* what;
    std::vector<std::string> items;  // the lines of the "File" menu
    const char* want;
  } cases[] = {
      // As kvx sends the example's File menu: empty flags fields.
      {"two plain items around a separator",
       {"ITEM notes.open\tOpen Notes Window\tctrl+n\t", "SEP", "ITEM app.quit\tQuit\tctrl+q\t"},
       "Open Notes Window,-,Quit"},
      {"no flags field at all", {"ITEM a", "ITEM b\tB", "ITEM c\tC\tk"}, "a,B,C"},
      {"separators first, between and last",
       {"SEP", "ITEM a\tA", "SEP", "SEP", "ITEM b\tB", "SEP"}, "-,A,-,-,B,-"},
      {"checked at the start, first, middle and last",
       {"ITEM a\tA\t\tc", "ITEM b\tB", "ITEM c\tC\t\tc", "ITEM d\tD", "ITEM e\tE\t\tcd"},
       "[x]A,B,[x]C,D,[x]E!"},
      {"disabled plain rows stay plain", {"ITEM a\tA\t\td", "ITEM b\tB\t\tx"}, "A!,B"},
      {"inside a submenu",
       {"ITEM a\tA", "SUB s\tMore", "ITEM b\tB", "SEP", "ITEM c\tC\t\tc", "SUBEND", "SEP",
        "ITEM d\tD"},
       "A,More{B,-,[x]C},-,D"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = {"MENUBEGIN", "MENU File"};
    lines.insert(lines.end(), c.items.begin(), c.items.end());
    lines.push_back("MENUEND");
    send_lines(lines);
    EXPECT_EQ(bar_menu("main", "File"), c.want) << c.what;
  }
  // The example's separator can be seen in the open menu.
  send_lines({"MENUBEGIN", "MENU File", "ITEM notes.open\tOpen Notes Window\tctrl+n\t", "SEP",
              "ITEM app.quit\tQuit\tctrl+q\t", "MENUEND"});
  get("item:app.quit");
  focus("kivojs");
  auto file = rect("main", "File");
  ASSERT_TRUE(file);
  click(*file);
  auto open_notes = rect("main", "Open Notes Window"), quit = rect("main", "Quit");
  ASSERT_TRUE(open_notes && quit);
  EXPECT_TRUE(line_between(*open_notes, *quit));
  xdotool("key Escape");
  ASSERT_TRUE(poll_until([] { return !popup_menu_showing(); }, 10s));

  // The stock menus are plain too.
  EXPECT_EQ(bar_menu("main", "kivojs"), "About kivojs,-,Quit kivojs");
  EXPECT_EQ(bar_menu("main", "Edit"), "Undo,Redo,-,Cut,Copy,Paste,Select All");

  // Checked later: the row gets its mark in every bar that shows it,
  // first, middle and last rows and in a submenu alike.
  send_lines({"MENUBEGIN", "MENU File", "ITEM a\tA", "ITEM b\tB\tctrl+j", "SUB s\tMore",
              "ITEM c\tC", "SUBEND", "ITEM d\tD", "MENUEND"});
  b.send("WINOPEN w2\t" + page_path("hello.html") + "\tSecond");
  ASSERT_TRUE(wait_window_titled(b.launcher().pid(), "Second"));
  EXPECT_EQ(bar_menu("main", "File"), "A,B,More{C},D");
  // Unchecking a row that was never checked leaves it plain.
  b.send("MENUUPD a\t\t0");
  EXPECT_EQ(bar_menu("main", "File"), "A,B,More{C},D");
  b.send("MENUUPD b\t\t1");
  EXPECT_EQ(bar_menu("main", "File"), "A,[x]B,More{C},D");
  b.send("MENUUPD a\t\t1");
  b.send("MENUUPD c\t\t1");
  b.send("MENUUPD d\tD2\t1\t0");
  EXPECT_EQ(bar_menu("main", "File"), "[x]A,[x]B,More{[x]C},[x]D2!");
  EXPECT_EQ(bar_menu("w2", "File"), "[x]A,[x]B,More{[x]C},[x]D2!");
  // Unchecked again: the mark goes (the row may keep its place for one).
  b.send("MENUUPD b\t\t0");
  EXPECT_EQ(bar_menu("main", "File"), "[x]A,[ ]B,More{[x]C},[x]D2!");
  // The row still reports its own id after turning into a check row, once
  // for its key and once for the pointer.
  focus("kivojs");
  xdotool("key ctrl+j");
  choose("main", "File", "B");
  choose("main", "File", "A");
  EXPECT_EQ(next_event(), "MENU b");
  EXPECT_EQ(next_event(), "MENU b");
  EXPECT_EQ(next_event(), "MENU a");
  EXPECT_EQ(get("item:b"), R"({"exists":true,"label":"B","checked":false,"enabled":true})");
}

TEST_F(Menus, AboutWithAndWithoutTheHook) {
  b.send("ABOUTHOOK 1");
  choose("main", "kivojs", "About kivojs");
  EXPECT_EQ(next_event(), "MENU about");

  b.send("ABOUTHOOK 0");
  get("item:x");  // the flag is in place
  choose("main", "kivojs", "About kivojs");
  EXPECT_TRUE(wait_window_titled(b.launcher().pid(), "About kivojs"));
}

TEST_F(Menus, UpdatesReachTheLiveWidgets) {
  send_lines(kMainBar);
  b.send("WINOPEN w2\t" + page_path("hello.html") + "\tSecond");
  send_lines({"MENUBEGIN@w2", "MENU Mine", "ITEM new\tMine new\tn", "MENUEND"});

  // Scope "": every bar's copy.
  b.send("MENUUPD new\tRenamed\t1");
  EXPECT_EQ(get("item:new"),
            R"({"exists":true,"label":"Renamed","checked":true,"enabled":true})");
  EXPECT_EQ(get("item@w2:new"),
            R"({"exists":true,"label":"Renamed","checked":true,"enabled":true})");

  // A window scope reaches only the bar that window shows.
  b.send("MENUUPD@w2 new\tOnly w2\t0");
  EXPECT_EQ(get("item@w2:new"),
            R"({"exists":true,"label":"Only w2","checked":false,"enabled":true})");
  EXPECT_EQ(get("item@main:new"),
            R"({"exists":true,"label":"Renamed","checked":true,"enabled":true})");
  // A window without its own bar: the application bar.
  b.send("MENUUPD@nosuch off\t\t\t1");
  EXPECT_EQ(get("item:off"), R"({"exists":true,"label":"Off","checked":false,"enabled":true})");

  // Nothing given: nothing changes.
  b.send("MENUUPD new");
  EXPECT_EQ(get("item@main:new"),
            R"({"exists":true,"label":"Renamed","checked":true,"enabled":true})");

  // Disabled by an update: the key does nothing; enabled again, it fires.
  b.send("MENUUPD@main new\t\t\t0");
  EXPECT_EQ(get("item@main:new"),
            R"({"exists":true,"label":"Renamed","checked":true,"enabled":false})");
  focus("kivojs");
  xdotool("key ctrl+n");
  xdotool("key ctrl+o");  // enabled by the update above
  EXPECT_EQ(next_event(), "MENU off");
  b.send("MENUUPD@main new\t\t\t1");
  get("item:new");
  xdotool("key ctrl+n");
  EXPECT_EQ(next_event(), "MENU new");
  // Choosing a checked item leaves the check to the backend.
  EXPECT_EQ(get("item@main:new"),
            R"({"exists":true,"label":"Renamed","checked":true,"enabled":true})");

  // The plan follows updates, so a bar built later shows them too.
  b.send("WINOPEN w3\t" + page_path("hello.html") + "\tThird");
  EXPECT_TRUE(wait_window_titled(b.launcher().pid(), "Third"));
  EXPECT_EQ(get("item@w3:new"),
            R"({"exists":true,"label":"Renamed","checked":true,"enabled":true})");

  // Context items are found from their specs.
  send_lines({"CTXBEGIN", "ITEM cx\tCtx", "CTXEND", "MENUUPD cx\tCtx2\t1\t0"});
  EXPECT_EQ(get("item@main:cx"),
            R"({"exists":true,"label":"Ctx2","checked":true,"enabled":false})");
}

// Every row of a context menu reports its own id when the user picks it
// with the pointer in the page: first, middle and last rows, rows after a
// stock row, rows in a submenu, checked rows.
TEST_F(Menus, ContextMenuRowsReportTheirOwnIds) {
  auto w = wait_window_titled(b.launcher().pid(), "kivojs");
  ASSERT_TRUE(w);
  const Box page{w->x + w->width / 2 - 5, w->y + w->height / 3 - 5, 10, 10};
  struct Case {
    const char* what;
    std::vector<std::string> items;
    const char* shown;  // the rows as drawn
    // Rows to pick, each a path of labels (a submenu's label first), and
    // the event each writes ("" for a stock row, which writes nothing).
    std::vector<std::pair<std::vector<std::string>, std::string>> picks;
  } cases[] = {
      {"three plain rows",
       {"ITEM c1\tFirst", "ITEM c2\tSecond", "ITEM c3\tThird"},
       "First,Second,Third",
       {{{"First"}, "CTX c1"}, {{"Second"}, "CTX c2"}, {{"Third"}, "CTX c3"}}},
      {"the example's menu: a separator, then a stock row last",
       {"ITEM ctx.greet\tSay Hello from the Backend", "ITEM notes.open\tOpen Notes", "SEP",
        "ROLEITEM copy"},
       "Say Hello from the Backend,Open Notes,-,Copy",
       {{{"Open Notes"}, "CTX notes.open"},
        {{"Copy"}, ""},
        {{"Say Hello from the Backend"}, "CTX ctx.greet"}}},
      {"rows after a stock row",
       {"ITEM a\tAlpha", "ROLEITEM copy", "ITEM b\tBravo", "ITEM c\tCharlie"},
       "Alpha,Copy,Bravo,Charlie",
       {{{"Bravo"}, "CTX b"}, {{"Alpha"}, "CTX a"}, {{"Charlie"}, "CTX c"}}},
      {"rows in a submenu",
       {"ITEM top\tTop", "SUB more\tMore", "ITEM in1\tInner One", "SEP", "ITEM in2\tInner Two",
        "ITEM in3\tInner Three", "SUBEND", "ITEM after\tAfter"},
       "Top,More{Inner One,-,Inner Two,Inner Three},After",
       {{{"More", "Inner Two"}, "CTX in2"},
        {{"More", "Inner One"}, "CTX in1"},
        {{"After"}, "CTX after"},
        {{"Top"}, "CTX top"}}},
      {"checked and greyed rows beside plain ones",
       {"ITEM k1\tOff", "ITEM k2\tOn\t\tc", "ITEM k3\tGrey\t\td", "ITEM k4\tLast\t\tc"},
       "Off,[x]On,Grey!,[x]Last",
       {{{"On"}, "CTX k2"}, {{"Off"}, "CTX k1"}, {{"Last"}, "CTX k4"}}},
  };
  auto open_menu = [&] {
    focus("kivojs");
    click(page, 3);
    return poll_until(popup_menu_showing, 10s);
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = {"CTXBEGIN"};
    lines.insert(lines.end(), c.items.begin(), c.items.end());
    lines.push_back("CTXEND");
    send_lines(lines);
    get("item:x");
    ASSERT_TRUE(open_menu()) << c.what;
    std::string shown;
    poll_until([&] {
      shown = rows_text(nlohmann::json::parse(get("debug:popuptree"), nullptr, false));
      return shown.rfind("<", 0) != 0;
    }, 10s);
    EXPECT_EQ(shown, c.shown) << c.what;
    xdotool("key Escape");
    ASSERT_TRUE(poll_until([] { return !popup_menu_showing(); }, 10s));

    for (const auto& [path, want] : c.picks) {
      ASSERT_TRUE(open_menu()) << c.what;
      for (const auto& label : path) {
        auto row = popup_rect(label);
        ASSERT_TRUE(row) << c.what << ": " << label;
        click(*row);
      }
      ASSERT_TRUE(poll_until([] { return !popup_menu_showing(); }, 10s)) << c.what;
      // A stock row writes nothing: the next query's reply comes first.
      if (want.empty()) {
        EXPECT_EQ(get("item:x"), R"({"exists":false})");
        EXPECT_TRUE(events_.empty()) << c.what << ": " << events_.front();
        events_.clear();
      } else {
        EXPECT_EQ(next_event(), want) << c.what << ": " << path.back();
      }
    }
  }

  // A greyed row does nothing; the menu stays until it is dismissed.
  send_lines({"CTXBEGIN", "ITEM k3\tGrey\t\td", "ITEM k4\tLast", "CTXEND"});
  get("item:x");
  ASSERT_TRUE(open_menu());
  auto grey = popup_rect("Grey");
  ASSERT_TRUE(grey);
  click(*grey);
  xdotool("key Escape");
  ASSERT_TRUE(poll_until([] { return !popup_menu_showing(); }, 10s));
  ASSERT_TRUE(open_menu());
  auto last = popup_rect("Last");
  ASSERT_TRUE(last);
  click(*last);
  EXPECT_EQ(next_event(), "CTX k4");
  ASSERT_TRUE(poll_until([] { return !popup_menu_showing(); }, 10s));

  // The separator of a context menu can be seen.
  send_lines({"CTXBEGIN", "ITEM a\tAbove", "SEP", "ITEM b\tBelow", "CTXEND"});
  get("item:x");
  ASSERT_TRUE(open_menu());
  auto above = popup_rect("Above"), below = popup_rect("Below");
  ASSERT_TRUE(above && below);
  EXPECT_TRUE(line_between(*above, *below));
  xdotool("key Escape");
  ASSERT_TRUE(poll_until([] { return !popup_menu_showing(); }, 10s));
}

TEST_F(Menus, ContextMenus) {
  auto w = wait_window_titled(b.launcher().pid(), "kivojs");
  ASSERT_TRUE(w);
  const Box page{w->x + w->width / 2 - 5, w->y + w->height / 2 - 5, 10, 10};
  auto open_menu = [&] {
    focus("kivojs");
    click(page, 3);
    return poll_until(popup_menu_showing, 10s);
  };
  auto close_menu = [&] {
    xdotool("key Escape");
    return poll_until([] { return !popup_menu_showing(); }, 10s);
  };

  // The page's own menu first.
  ASSERT_TRUE(open_menu());
  ASSERT_TRUE(close_menu());

  send_lines({"CTXBEGIN", "ITEM c1\tFirst", "ITEM c2\tSecond", "CTXEND"});
  get("item:c1");
  ASSERT_TRUE(open_menu());
  xdotool("key Down Down Return");
  EXPECT_EQ(next_event(), "CTX c2");
  ASSERT_TRUE(poll_until([] { return !popup_menu_showing(); }, 10s));

  // Suppressed: no menu, while no replacement is active.
  send_lines({"CTXCLEAR", "CTXSUPPRESS 1"});
  get("item:c1");
  focus("kivojs");
  click(page, 3);
  EXPECT_FALSE(poll_until(popup_menu_showing, 2s));
  // A replacement still shows over the suppression.
  send_lines({"CTXBEGIN", "ITEM c3\tThird", "CTXEND"});
  get("item:c3");
  ASSERT_TRUE(open_menu());
  xdotool("key Down Return");
  EXPECT_EQ(next_event(), "CTX c3");
  ASSERT_TRUE(poll_until([] { return !popup_menu_showing(); }, 10s));

  // Cleared and no longer suppressed: the page's own menu again, and
  // choosing from it reports nothing.
  send_lines({"CTXCLEAR", "CTXSUPPRESS 0"});
  get("item:c3");
  ASSERT_TRUE(open_menu());
  ASSERT_TRUE(close_menu());
  EXPECT_EQ(get("item:c3"), R"({"exists":false})");
}

// Every query gets exactly one reply, in the order asked: the menu keys
// from the menus, every other key "null"; a line without a key gets none.
TEST_F(Menus, EveryQueryIsAnsweredOnceInOrder) {
  send_lines({"MENUBEGIN", "MENU File", "ITEM new\tNew", "MENUEND"});
  const std::vector<std::pair<std::string, std::string>> asked = {
      {"item:new", R"({"exists":true,"label":"New","checked":false,"enabled":true})"},
      // Keys that answer null once the other queries are there too.
      {"win:nosuch", "null"},
      {"debug:nothing", "null"},
      {"no such key", "null"},
      {"", "null"},
      {"traypos", "null"},
      {"debug:tray", R"({"exists":false})"},
      {"item@main:new", R"({"exists":true,"label":"New","checked":false,"enabled":true})"},
      {"item:gone", R"({"exists":false})"},
      {"itemnew", "null"},
  };
  for (size_t i = 0; i < asked.size(); ++i) {
    b.send("GET a" + std::to_string(i) + " " + asked[i].first);
    if (i == 4) b.send("GET nokey");  // no space after the id: no reply
  }
  b.send("GET same item:new");
  b.send("GET same windowz");
  b.send("GET last item:gone");
  std::vector<std::string> got;
  while (got.size() < asked.size() + 3) {
    auto line = b.read_line();
    if (!line) break;
    if (line->rfind("GOT ", 0) == 0) got.push_back(*line);
  }
  ASSERT_EQ(got.size(), asked.size() + 3);
  for (size_t i = 0; i < asked.size(); ++i)
    EXPECT_EQ(got[i], "GOT a" + std::to_string(i) + " " + asked[i].second) << asked[i].first;
  EXPECT_EQ(got[asked.size()],
            R"(GOT same {"exists":true,"label":"New","checked":false,"enabled":true})");
  EXPECT_EQ(got[asked.size() + 1], "GOT same null");
  EXPECT_EQ(got[asked.size() + 2], R"(GOT last {"exists":false})");
  // Nothing more was written for the line without a key.
  EXPECT_EQ(get("item:gone"), R"({"exists":false})");
  EXPECT_TRUE(events_.empty());
}

// --- tray --------------------------------------------------------------------

// A StatusNotifierWatcher on the session bus that keeps the items that
// registered for as long as their bus names exist.
class Watcher {
 public:
  Watcher() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      // A connection of its own, closed when the watcher goes: the name
      // and the object go with it, so the next test's watcher can have
      // them (the process's shared connection would keep both).
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (address)
        bus_ = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
      g_free(address);
      if (bus_) start();
      if (!stop_) g_main_loop_run(loop_);
      if (bus_) g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_main_context_pop_thread_default(ctx_);
    });
  }
  ~Watcher() {
    // Quit from inside the loop, so a loop that has not started yet does
    // not miss it.
    g_main_context_invoke(ctx_, [](gpointer self) {
      auto* w = static_cast<Watcher*>(self);
      w->stop_ = true;
      g_main_loop_quit(w->loop_);
      return G_SOURCE_REMOVE;
    }, this);
    thread_.join();
    if (bus_) g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  bool ready() { return poll_until([&] { return owned_.load(); }, 10s); }
  std::set<std::string> items() {
    std::lock_guard<std::mutex> l(mu_);
    return items_;
  }

 private:
  void start() {
    static const char* xml = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
    </interface></node>)xml";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vt = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* name;
            g_variant_get(params, "(&s)", &name);
            static_cast<Watcher*>(self)->add(name);
          }
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
           GError**, gpointer self) -> GVariant* {
          const std::string n = name;
          if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (n == "ProtocolVersion") return g_variant_new_int32(0);
          std::vector<const char*> v;
          auto items = static_cast<Watcher*>(self)->items();
          for (const auto& s : items) v.push_back(s.c_str());
          return g_variant_new_strv(v.data(), static_cast<gssize>(v.size()));
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vt,
                                      this, nullptr, nullptr);
    g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<Watcher*>(self)->owned_ = true;
        },
        nullptr, this, nullptr);
  }
  void add(const std::string& name) {
    {
      std::lock_guard<std::mutex> l(mu_);
      items_.insert(name);
    }
    g_bus_watch_name_on_connection(
        bus_, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar* gone, gpointer self) {
          auto* w = static_cast<Watcher*>(self);
          std::lock_guard<std::mutex> l(w->mu_);
          w->items_.erase(gone);
        },
        this, nullptr);
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::thread thread_;
  std::atomic<bool> owned_{false};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<std::string> items_;
};

// A PNG of w x h opaque pixels (stored deflate blocks, no compression).
std::string png(int w, int h) {
  auto crc = [](const std::string& s) {
    uint32_t c = 0xffffffffu;
    for (unsigned char b : s) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  auto be32 = [](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc(type + data));
  };
  std::string raw;
  for (int y = 0; y < h; ++y) {
    raw += '\0';
    for (int x = 0; x < w; ++x) raw += std::string("\x20\x80\xe0", 3);
  }
  std::string z = "\x78\x01";
  for (size_t off = 0; off < raw.size() || off == 0;) {
    const size_t n = std::min<size_t>(65535, raw.size() - off);
    const bool last = off + n >= raw.size();
    z += static_cast<char>(last ? 1 : 0);
    z += static_cast<char>(n & 0xff);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xff);
    z += static_cast<char>((~n >> 8) & 0xff);
    z += raw.substr(off, n);
    off += n;
    if (last) break;
  }
  uint32_t a = 1, bsum = 0;
  for (unsigned char c : raw) a = (a + c) % 65521, bsum = (bsum + a) % 65521;
  z += be32((bsum << 16) | a);
  std::string ihdr = be32(static_cast<uint32_t>(w)) + be32(static_cast<uint32_t>(h)) +
                     std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) +
         chunk("IEND", "");
}

class Tray : public Menus {
 protected:
  void SetUp() override {
    ASSERT_TRUE(watcher.ready());
    Menus::SetUp();
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
  }
  void TearDown() override {
    if (bus) g_object_unref(bus);
    Menus::TearDown();
  }
  std::string item_name() {
    std::string name;
    poll_until([&] {
      auto items = watcher.items();
      if (items.empty()) return false;
      name = *items.begin();
      return true;
    }, 10s);
    return name;
  }
  GVariant* call(const std::string& name, const char* path, const char* iface, const char* method,
                 GVariant* params) {
    return g_dbus_connection_call_sync(bus, name.c_str(), path, iface, method, params, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  GVariant* prop(const std::string& name, const char* p) {
    GVariant* r = call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", p));
    if (!r) return nullptr;
    GVariant* v;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  std::string str_prop(const std::string& name, const char* p) {
    GVariant* v = prop(name, p);
    if (!v) return "<none>";
    std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr)
                                                                  : g_variant_print(v, FALSE);
    g_variant_unref(v);
    return s;
  }
  // Menu entries as "id label enabled toggle-state" lines, depth first.
  std::vector<std::string> layout(const std::string& name) {
    std::vector<std::string> out;
    GVariant* r = call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return out;
    GVariant* root = g_variant_get_child_value(r, 1);
    std::function<void(GVariant*)> walk = [&](GVariant* node) {
      gint32 id;
      GVariant* props;
      GVariant* kids;
      g_variant_get(node, "(i@a{sv}@av)", &id, &props, &kids);
      if (id != 0) {
        const gchar* label = "-";
        gboolean enabled = TRUE;
        gint32 toggle = -1;
        g_variant_lookup(props, "label", "&s", &label);
        g_variant_lookup(props, "enabled", "b", &enabled);
        g_variant_lookup(props, "toggle-state", "i", &toggle);
        out.push_back(std::to_string(id) + " " + label + " " + (enabled ? "on" : "off") + " " +
                      std::to_string(toggle));
      }
      for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
        GVariant* v = g_variant_get_child_value(kids, i);
        GVariant* child = g_variant_get_variant(v);
        walk(child);
        g_variant_unref(child);
        g_variant_unref(v);
      }
      g_variant_unref(props);
      g_variant_unref(kids);
    };
    walk(root);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
  }
  // The served menu in the notation of rows_text, read the way a tray host
  // reads it: types, toggle types and states, enabled flags, children.
  std::string menu_rows(const std::string& name) {
    GVariant* r = call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return "<no layout>";
    std::function<std::string(GVariant*)> rows = [&](GVariant* kids) {
      std::string out;
      for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
        GVariant* v = g_variant_get_child_value(kids, i);
        GVariant* node = g_variant_get_variant(v);
        GVariant* props;
        GVariant* sub;
        g_variant_get(node, "(i@a{sv}@av)", nullptr, &props, &sub);
        const gchar* type = "standard";
        const gchar* label = "";
        const gchar* toggle = "";
        gboolean enabled = TRUE, visible = TRUE;
        gint32 state = -1;
        g_variant_lookup(props, "type", "&s", &type);
        g_variant_lookup(props, "label", "&s", &label);
        g_variant_lookup(props, "toggle-type", "&s", &toggle);
        g_variant_lookup(props, "toggle-state", "i", &state);
        g_variant_lookup(props, "enabled", "b", &enabled);
        g_variant_lookup(props, "visible", "b", &visible);
        if (visible) {
          if (!out.empty()) out += ",";
          if (std::string(type) == "separator") {
            out += "-";
          } else {
            if (std::string(toggle) == "checkmark") out += state == 1 ? "[x]" : "[ ]";
            else if (*toggle) out += "<" + std::string(toggle) + ">";
            out += label;
            if (!enabled) out += "!";
            if (g_variant_n_children(sub)) out += "{" + rows(sub) + "}";
          }
        }
        g_variant_unref(props);
        g_variant_unref(sub);
        g_variant_unref(node);
        g_variant_unref(v);
      }
      return out;
    };
    GVariant* root = g_variant_get_child_value(r, 1);
    GVariant* kids = g_variant_get_child_value(root, 2);
    std::string out = rows(kids);
    g_variant_unref(kids);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
  }
  int id_of(const std::vector<std::string>& entries, const std::string& label) {
    for (const auto& e : entries)
      if (e.find(" " + label + " ") != std::string::npos) return std::atoi(e.c_str());
    return -1;
  }
  void menu_click(const std::string& name, int id) {
    GVariant* r = call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  }
  void activate(const std::string& name) {
    GVariant* r = call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                       g_variant_new("(ii)", 0, 0));
    if (r) g_variant_unref(r);
  }

  Watcher watcher;
  GDBusConnection* bus = nullptr;
};

// The tray menu as a host draws it: plain rows plain, check marks only on
// checked rows, separators where the block put them.
TEST_F(Tray, MenuRowKindsAndSeparators) {
  struct Case {
    const char* what;
    std::vector<std::string> items;
    const char* want;
  } cases[] = {
      {"as kvx sends the example's tray menu",
       {"ITEM tray.show\tShow Hello kivo\t\t", "ITEM notes.open\tOpen Notes\t\t", "SEP",
        "ITEM app.quit\tQuit\t\t"},
       "Show Hello kivo,Open Notes,-,Quit"},
      {"separators first, between and last", {"SEP", "ITEM a\tA", "SEP", "SEP", "ITEM b\tB", "SEP"},
       "-,A,-,-,B,-"},
      {"checked at the start, first, middle and last",
       {"ITEM a\tA\t\tc", "ITEM b\tB", "ITEM c\tC\t\tc", "ITEM d\tD\t\td", "ITEM e\tE\t\tcd"},
       "[x]A,B,[x]C,D!,[x]E!"},
      {"inside a submenu, role entries left out",
       {"ITEM a\tA", "ROLEITEM copy", "SUB s\tMore", "ITEM b\tB", "SEP", "ITEM c\tC\t\tc",
        "SUBEND", "SEP", "ITEM d\tD"},
       "A,More{B,-,[x]C},-,D"},
  };
  std::string name;
  for (const auto& c : cases) {
    std::vector<std::string> lines = {"TRAYBEGIN T"};
    lines.insert(lines.end(), c.items.begin(), c.items.end());
    lines.push_back("TRAYEND");
    send_lines(lines);
    get("debug:tray");
    if (name.empty()) name = item_name();
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(menu_rows(name), c.want) << c.what;
  }
  // Checked later: a mark on the row; unchecking a row that never had one
  // leaves it plain.
  send_lines({"TRAYBEGIN T", "ITEM a\tA", "ITEM b\tB", "SEP", "ITEM c\tC", "TRAYEND"});
  b.send("MENUUPD a\t\t0");
  b.send("MENUUPD b\t\t1");
  get("debug:tray");
  EXPECT_EQ(menu_rows(name), "A,[x]B,-,C");
  b.send("MENUUPD b\t\t0");
  get("debug:tray");
  EXPECT_EQ(menu_rows(name), "A,[ ]B,-,C");
  // Each row reports its own id.
  auto entries = layout(name);
  for (const std::string id : {"a", "b", "c"}) {
    menu_click(name, id_of(entries, id == "a" ? "A" : id == "b" ? "B" : "C"));
    EXPECT_EQ(next_event(), "TRAY " + id);
  }
}

TEST_F(Tray, PropertiesClicksMenuAndRemoval) {
  const std::string icon = b.dir() + "/wide.png";
  write_file(icon, png(40, 20));
  send_lines({"TRAYBEGIN Title\t" + icon + "\t1\tTip text\t1", "ITEM a\tAlpha",
              "ITEM b\tBeta\t\td", "ROLEITEM copy", "SUB s\tSub", "ITEM c\tGamma", "SUBEND",
              "TRAYEND"});
  const std::string name = item_name();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(str_prop(name, "Title"), "Title");
  EXPECT_EQ(str_prop(name, "Status"), "Active");
  EXPECT_EQ(str_prop(name, "ToolTip"), "('', [], 'Tip text', '')");
  EXPECT_EQ(str_prop(name, "ItemIsMenu"), "false");
  GVariant* pix = prop(name, "IconPixmap");
  ASSERT_TRUE(pix);
  ASSERT_EQ(g_variant_n_children(pix), 1u);
  gint32 pw, ph;
  g_variant_get_child(pix, 0, "(ii@ay)", &pw, &ph, nullptr);
  EXPECT_EQ(pw, 36);  // twice as wide as high, 18 high
  EXPECT_EQ(ph, 18);
  g_variant_unref(pix);
  EXPECT_EQ(get("debug:tray"),
            R"({"exists":true,"menuAttached":false,"menuHeld":true,"icon":true,"title":"Title"})");
  EXPECT_EQ(get("traypos"), "null");

  // Primary action: the click is the icon's own.
  activate(name);
  EXPECT_EQ(next_event(), "TRAYCLICK");

  // The menu: role items produce nothing; a disabled item does not fire.
  auto entries = layout(name);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].substr(entries[1].find(' ')), " Beta off -1");
  menu_click(name, id_of(entries, "Beta"));
  menu_click(name, id_of(entries, "Gamma"));
  EXPECT_EQ(next_event(), "TRAY c");

  // Updates show in the served menu and in the queries.
  b.send("MENUUPD a\tAlpha 2\t1");
  b.send("MENUUPD@main b\t\t\t1");  // a window scope does not reach the tray
  EXPECT_EQ(get("item:a"), R"({"exists":true,"label":"Alpha 2","checked":true,"enabled":true})");
  EXPECT_EQ(get("item@main:a"), R"({"exists":false})");
  entries = layout(name);
  EXPECT_NE(std::find(entries.begin(), entries.end(),
                      std::to_string(id_of(entries, "Alpha 2")) + " Alpha 2 on 1"),
            entries.end());
  EXPECT_EQ(get("item:b"), R"({"exists":true,"label":"Beta","checked":false,"enabled":false})");

  // Items without a primary action: a click opens the menu, nothing is sent.
  send_lines({"TRAYBEGIN T2", "ITEM x\tX", "TRAYEND"});
  EXPECT_EQ(get("debug:tray"),
            R"({"exists":true,"menuAttached":true,"menuHeld":false,"icon":false,"title":"T2"})");
  EXPECT_EQ(str_prop(name, "ItemIsMenu"), "true");
  activate(name);
  menu_click(name, id_of(layout(name), "X"));
  EXPECT_EQ(next_event(), "TRAY x");

  // Removed: gone from the watcher, the last items still answer.
  b.send("TRAYREMOVE");
  EXPECT_TRUE(poll_until([&] { return watcher.items().empty(); }, 10s));
  EXPECT_EQ(get("debug:tray"), R"({"exists":false})");
  EXPECT_EQ(get("traypos"), "null");
  EXPECT_EQ(get("item:x"), R"({"exists":true,"label":"X","checked":false,"enabled":true})");

  // A title-only tray reports left clicks.
  send_lines({"TRAYBEGIN Only"});
  b.send("TRAYEND");
  const std::string again = item_name();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(str_prop(again, "Title"), "Only");
  activate(again);
  EXPECT_EQ(next_event(), "TRAYCLICK");
}

}  // namespace
}  // namespace kivo::test
