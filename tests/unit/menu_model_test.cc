/*
 * Feeds menu, tray and context-menu lines to a LineReader and checks the records it hands over,
 * then checks the functions that plan, update and report on menus. The block tests share a fixture
 * that swaps the global handler table for stubs; capture() turns each record into a compact string
 * in g_out, and run() returns those strings to be compared with a table. The planning tests skip
 * the reader: they build specs by hand, pass them to plan_bar or plan_items and compare a similar
 * notation. The update and query tests call their functions directly on small hand-made values.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/reader.h"
#include "menus/menu_model.h"

namespace kivo {
namespace {

// Declared ahead because the two overloads call each other: an item writes its submenu as a list,
// and the list writes its items one by one.
std::string describe(const std::vector<MenuItemSpec>& items);

// Writes the id, then =label, ^key, * for checked, ! for disabled and the submenu in braces,
// leaving out what is not set. A role or a separator returns early, so other fields set on such an
// item do not show.
std::string describe(const MenuItemSpec& s) {
  if (!s.role.empty()) return "@" + s.role;
  if (s.separator) return "-";
  std::string out = s.id;
  // A label equal to the id is left out, but an empty one differs from it and still prints the
  // equals sign: id d with no label and key k gives d=^k.
  if (s.label != s.id) out += "=" + s.label;
  if (!s.key.empty()) out += "^" + s.key;
  if (s.checked) out += "*";
  if (s.disabled) out += "!";
  if (!s.submenu.empty()) out += "{" + describe(s.submenu) + "}";
  return out;
}

std::string describe(const std::vector<MenuItemSpec>& items) {
  std::string out;
  // An item with empty text still adds its comma when something stands before it. That is how the
  // trailing comma in the flags case shows an item with an empty id; as the first item it would
  // leave no trace.
  for (const auto& it : items) out += (out.empty() ? "" : ",") + describe(it);
  return out;
}

std::string describe(const MenuSpec& m) {
  // The /nostd suffix belongs to the role branch alone, so a titled menu with nostd set prints
  // just its title. A menu with neither role nor title prints as a bare pair of brackets.
  std::string head = m.role.empty() ? m.title : "role:" + m.role + (m.nostd ? "/nostd" : "");
  return head + "[" + describe(m.items) + "]";
}

// Every record the reader hands over, written out.
std::vector<std::string> g_out;
// The reader calls this with a batch of tasks. The casts find the concrete record, and a type not
// listed here becomes a question mark, so an unexpected record shows up as a mismatch instead of
// vanishing.
void capture(std::vector<Task>& batch) {
  for (auto& t : batch) {
    if (auto* m = dynamic_cast<MenuBlockReq*>(t.req.get())) {
      // The target stands before the > and is empty for the application bar; menus are parted by
      // one space, as in prefs>B[b].
      std::string s = m->target + ">";
      for (size_t i = 0; i < m->menus.size(); ++i) s += (i ? " " : "") + describe(m->menus[i]);
      g_out.push_back(s);
    } else if (auto* tr = dynamic_cast<TraySpec*>(t.req.get())) {
      // Capital T and P stand for true, small letters for false. A removal prints alone because
      // its other fields would only be defaults.
      g_out.push_back(tr->remove ? "tray remove"
                                 : "tray " + tr->title + "|" + tr->icon + "|" +
                                       (tr->is_template ? "T" : "t") + "|" + tr->tooltip + "|" +
                                       (tr->primaryAction ? "P" : "p") + "|" +
                                       describe(tr->items));
    } else if (auto* c = dynamic_cast<CtxReq*>(t.req.get())) {
      g_out.push_back(std::string("ctx ") + (c->active ? "on" : "off") + "|" + describe(c->items));
    } else if (auto* u = dynamic_cast<MenuUpdReq*>(t.req.get())) {
      // The checked and enabled fields are added as text, not as flags, so a field the line left
      // out shows as nothing between its bars: MENUUPD@w id gives upd w|id|||.
      g_out.push_back("upd " + u->win + "|" + u->id + "|" + u->label + "|" + u->checked + "|" +
                      u->enabled);
    } else if (auto* r = dynamic_cast<MenuResetReq*>(t.req.get())) {
      g_out.push_back("reset " + r->win);
    } else if (auto* s = dynamic_cast<CtxSuppressReq*>(t.req.get())) {
      g_out.push_back(std::string("suppress ") + (s->value ? "1" : "0"));
    } else if (auto* g = dynamic_cast<GetReq*>(t.req.get())) {
      g_out.push_back("get " + g->qid + "|" + g->key);
    } else {
      g_out.push_back("?");
    }
  }
}
// Does nothing, but gives each table entry a handler, because the reader drops a command whose
// entry is null. The tests look at the batch, not at what handlers do.
void mark(webview_t, std::unique_ptr<Req>) {}
// Tasks kept by the nesting test. They live in a global because its callback is a lambda without
// captures and cannot reach locals.
std::vector<Task> g_kept;

// Saves the global handler table and puts it back afterwards, so the stubs do not leak into other
// tests of the same process.
class MenuBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_handlers;
    g_handlers.fill(mark);
  }
  void TearDown() override { g_handlers = saved_; }
  // Joins the lines with LF and feeds them in one call to a fresh reader, so no open block carries
  // over from one case to the next. The capture runs inside feed, which is why g_out is complete
  // when it is returned.
  std::vector<std::string> run(const std::vector<std::string>& lines) {
    g_out.clear();
    LineReader r(capture);
    std::string bytes;
    for (const auto& l : lines) bytes += l + "\n";
    r.feed(bytes.data(), bytes.size());
    return g_out;
  }
  std::array<Handler, kCmdCount> saved_;
};

// Compares the full list of records, so an extra record fails as surely as a missing one. In the
// first case the first SUBEND closes deeper, which puts the separator and c in recent, and the
// second SUBEND puts quit back in File. Lines that yield no record are mixed in on purpose of the
// comparison: GET q2, MENUUPD@w and TRAYREMOVE x have no string in the wanted lists.
TEST_F(MenuBlocks, Grammar) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    V lines;
    // One string per record, in the order of the lines that complete them. A block is handed over
    // at its end line, so a context block inside a menu block comes out before the menus around
    // it.
    V want;
  } cases[] = {
      {"nested submenus, separators and SUBEND placement",
       {"MENUBEGIN", "MENU File", "ITEM new\tNew\tctrl+n", "SUB recent\tRecent", "ITEM a",
        "SUB deeper", "ITEM b", "SUBEND", "SEP", "ITEM c", "SUBEND", "SEP", "ITEM quit",
        "MENUEND"},
       {">File[new=New^ctrl+n,recent=Recent{a,deeper{b},-,c},-,quit]"}},
      {"submenus left open close innermost first at the end",
       {"MENUBEGIN", "MENU F", "SUB s", "SUB t", "ITEM x", "MENUEND"},
       {">F[s{t{x}}]"}},
      {"submenus left open close when the next menu starts",
       {"MENUBEGIN", "MENU A", "SUB s", "ITEM x", "MENU B", "ITEM y", "MENUEND"},
       {">A[s{x}] B[y]"}},
      {"SUBEND without an open submenu changes nothing",
       {"MENUBEGIN", "MENU F", "SUBEND", "ITEM x", "SUBEND", "ITEM y", "MENUEND"},
       {">F[x,y]"}},
      {"entries before the first menu are dropped",
       {"MENUBEGIN", "ITEM lost", "SEP", "SUB gone", "ITEM lost2", "MENU F", "ITEM kept",
        "SUBEND", "MENUEND"},
       {">F[kept]"}},
      {"lines outside blocks do nothing",
       {"ITEM x", "MENU File", "SEP", "SUB s", "SUBEND", "ROLEITEM copy", "MENUROLE app",
        "MENUBEGIN", "MENU F", "ITEM in", "MENUEND", "ITEM after", "MENU G"},
       {">F[in]"}},
      {"a new MENUBEGIN in the middle of a block starts over",
       {"MENUBEGIN", "MENU A", "ITEM a", "SUB s", "MENUBEGIN@prefs", "MENU B", "ITEM b",
        "MENUEND"},
       {"prefs>B[b]"}},
      {"MENUBEGIN@ alone is the application bar",
       {"MENUBEGIN@", "MENU A", "MENUEND"},
       {">A[]"}},
      {"role menus and role items",
       {"MENUBEGIN@w", "MENUROLE edit\tnostd", "ROLEITEM copy", "ROLEITEM paste",
        "MENUROLE app", "ITEM prefs\tPreferences…\tcmd+,", "MENUROLE help\tother",
        "MENUROLE", "MENUROLE ", "MENUEND"},
       {"w>role:edit/nostd[@copy,@paste] role:app[prefs=Preferences…^cmd+,] role:help[] []"}},
      {"labels default to ids; flags",
       {"MENUBEGIN", "MENU Items", "ITEM save", "ITEM a\tB\t\tcd", "ITEM b\tB\tk\txyz",
        "ITEM c\tC\t\td", "ITEM d\t\tk", "ITEM", "ITEM ", "MENUEND"},
       {">Items[save,a=B*!,b=B^k,c=C!,d=^k,]"}},
      {"exact lines only: SEP, SUBEND and MENUEND with anything after are not taken",
       {"MENUBEGIN", "MENU F", "SEP ", "ITEM x", "SUBEND ", "MENUEND ", "MENUEND"},
       {">F[x]"}},
      {"end lines outside their blocks are ignored",
       {"MENUBEGIN@w", "MENU F", "ITEM x", "MENUEND", "MENUEND", "TRAYEND", "CTXEND"},
       {"w>F[x]"}},
      {"tray block with fields and items; role items stay specs",
       {"TRAYBEGIN Title\t/tmp/i.png\t0\ttip\t1", "ITEM a\tA", "ROLEITEM copy", "SUB s",
        "ITEM b", "TRAYEND"},
       {"tray Title|/tmp/i.png|t|tip|P|a=A,@copy,s{b}"}},
      {"tray block defaults",
       {"TRAYBEGIN", "TRAYEND", "TRAYBEGIN x", "TRAYEND", "TRAYBEGIN T\t\t1\t\t0", "TRAYEND"},
       {"tray ||T||p|", "tray x||T||p|", "tray T||T||p|"}},
      {"tray removal is independent of blocks",
       {"TRAYREMOVE", "TRAYREMOVE x"},
       {"tray remove"}},
      {"context block, clear and suppress",
       {"CTXBEGIN", "ITEM a", "SUB s", "ITEM b", "CTXEND", "CTXCLEAR", "CTXSUPPRESS 1",
        "CTXSUPPRESS 0", "CTXSUPPRESS x"},
       {"ctx on|a,s{b}", "ctx off|", "suppress 1", "suppress 0", "suppress 0"}},
      {"MENU inside a tray block is not a menu line",
       {"TRAYBEGIN T", "MENU File", "ITEM a", "TRAYEND"},
       {"tray T||T||p|a"}},
      {"blocks share the item stack: a context block inside a menu block takes it over",
       {"MENUBEGIN", "MENU F", "ITEM a", "CTXBEGIN", "ITEM b", "CTXEND", "ITEM c", "MENUEND"},
       {"ctx on|b", ">F[c]"}},
      {"reset, update and query records",
       {"MENURESET@prefs", "MENUUPD id\tL\t1\t0", "MENUUPD@w id", "MENUUPD@w", "MENUUPDx a",
        "MENUUPD ", "GET q1 item:save", "GET q2", "ABOUTHOOK 1"},
       {"reset prefs", "upd |id|L|1|0", "upd w|id|||", "upd ||||", "get q1|item:save"}},
  };
  // The loop gives every row the same source line, so c.what is what names the failing one.
  for (const auto& c : cases) EXPECT_EQ(run(c.lines), c.want) << c.what;
}

// The depth of the deepest submenu in a list of items.
size_t depth_of(const std::vector<MenuItemSpec>& items) {
  // An empty submenu adds no level, as it looks the same as none. For s{t{x}} the item x gives 0,
  // t gives 1 and s gives 2.
  size_t d = 0;
  for (const auto& it : items)
    if (!it.submenu.empty()) d = std::max(d, 1 + depth_of(it.submenu));
  return d;
}

// Nests submenus below, at and past kMaxMenuDepth in each of the three block kinds, then checks
// the depth kept, the way back to the top and where the surplus items went.
TEST_F(MenuBlocks, NestingStopsAtTheBound) {
  const size_t limit = MenuParser::kMaxMenuDepth;
  struct Case {
    const char* what;
    // The menu bar puts two lines in one string, and the LF between them parts them once fed. It
    // needs the MENU line because items before the first menu are dropped.
    std::string begin, end;
  } cases[] = {
      {"menu bar", "MENUBEGIN\nMENU F", "MENUEND"},
      {"tray", "TRAYBEGIN T", "TRAYEND"},
      {"context menu", "CTXBEGIN", "CTXEND"},
  };
  for (const auto& c : cases) {
    // The bound must be at least 2 for these checks: with 1 the first round would send no SUB at
    // all, and the list would hold one item instead of the two asserted below.
    for (size_t levels : {limit - 1, limit, limit + 1, 3 * limit}) {
      // levels x (SUB, ITEM), then every SUBEND, then one item more.
      std::vector<std::string> lines{c.begin};
      for (size_t i = 0; i < levels; ++i) {
        // Each item follows its own SUB and comes before the next one, giving s0{i0,s1{i1,...}}.
        // The nested submenu is therefore the last entry of its level, which the walk to the
        // deepest one relies on.
        lines.push_back("SUB s" + std::to_string(i));
        lines.push_back("ITEM i" + std::to_string(i));
      }
      for (size_t i = 0; i < levels; ++i) lines.push_back("SUBEND");
      lines.push_back("ITEM after");
      lines.push_back(c.end);

      std::vector<MenuItemSpec> got;
      // The plus turns the lambda into a plain function pointer. Tasks are moved out of the batch
      // because each owns its record, and the record has to outlive the callback.
      LineReader r(+[](std::vector<Task>& batch) {
        for (auto& t : batch) g_kept.push_back(std::move(t));
      });
      // Drops the tasks of the round before, so the size check below counts this round alone.
      g_kept.clear();
      std::string bytes;
      for (const auto& l : lines) bytes += l + "\n";
      r.feed(bytes.data(), bytes.size());
      ASSERT_EQ(g_kept.size(), 1u) << c.what;
      const Req* req = g_kept[0].req.get();
      // Tries the three record kinds in turn. If none fitted, got would stay empty and the size
      // check below would end the test.
      if (auto* m = dynamic_cast<const MenuBlockReq*>(req)) got = m->menus.at(0).items;
      if (auto* t = dynamic_cast<const TraySpec*>(req)) got = t->items;
      if (auto* x = dynamic_cast<const CtxReq*>(req)) got = x->items;

      const std::string what = std::string(c.what) + ", " + std::to_string(levels) + " levels";
      EXPECT_EQ(depth_of(got), std::min(levels, limit)) << what;
      // The SUBENDs of ignored SUB lines close nothing: the last item is
      // back at the top.
      ASSERT_EQ(got.size(), 2u) << what;
      EXPECT_EQ(got.back().id, "after") << what;
      // Items of levels past the bound land in the deepest submenu kept.
      const MenuItemSpec* deepest = &got.front();
      // Steps down while the last entry of the current submenu has entries of its own, and so
      // stops at the item whose submenu ends in a plain item. Looking at the last entry is enough
      // because of the order in which the lines were sent.
      while (!deepest->submenu.empty() && !deepest->submenu.back().submenu.empty())
        deepest = &deepest->submenu.back();
      // Levels count from 0, so the items from limit - 1 up to levels - 1 share the last submenu.
      // With a limit of 4 and 5 levels, i3 and i4 both land in s3: 5 - 4 + 1 = 2.
      const size_t kept_here = levels > limit ? levels - limit + 1 : 1;
      EXPECT_EQ(deepest->submenu.size(), kept_here) << what;
    }
  }
}

// The flag is read as soon as run() returns, and the stub handlers do not touch it, so it must be
// set while the line is being read. The word yes turns a set flag off, and of two lines in one run
// the later wins.
TEST_F(MenuBlocks, AboutHookIsStoredOnTheReaderThread) {
  run({"ABOUTHOOK 1"});
  EXPECT_TRUE(g_about_to_app.load());
  run({"ABOUTHOOK yes"});
  EXPECT_FALSE(g_about_to_app.load());
  run({"ABOUTHOOK 1", "ABOUTHOOK 0"});
  EXPECT_FALSE(g_about_to_app.load());
}

// Blocks of different kinds can be open together: TRAYBEGIN leaves the menu flag on, and MENUEND
// clears that flag without touching the tray's.
TEST_F(MenuBlocks, BlockFlagsFollowTheLines) {
  LineReader r(capture);
  // Feeds the same reader on each call, so block state carries over, unlike in run().
  auto feed = [&](const std::string& s) { r.feed(s.data(), s.size()); };
  feed("MENUBEGIN\nTRAYBEGIN\n");
  EXPECT_TRUE(r.blocks().menu && r.blocks().tray && !r.blocks().ctx);
  feed("MENUEND\nCTXBEGIN\n");
  EXPECT_TRUE(!r.blocks().menu && r.blocks().tray && r.blocks().ctx);
  feed("TRAYEND\nCTXEND\n");
  EXPECT_FALSE(r.blocks().any());
}

// Modifier names are taken from the front in either letter case until a word is not one; the rest
// is the key, spelled as given. So shift+hyper+k yields Shift and the key hyper+k, and cmd++
// yields the key +. Command is in the wanted set of every row, even for an empty text.
TEST(Accelerators, SplitAccel) {
  struct Case {
    const char* text;
    const char* key;
    // Compared as a whole, so a modifier too many fails like one too few.
    unsigned mods;
  } cases[] = {
      {"ctrl+shift+k", "k", kModCommand | kModControl | kModShift},
      {"Alt+P", "P", kModCommand | kModOption},
      {"opt+x", "x", kModCommand | kModOption},
      {"Option+Control+F5", "F5", kModCommand | kModOption | kModControl},
      {"cmd++", "+", kModCommand},
      {"command+meta+super+q", "q", kModCommand},
      {"hyper+k", "hyper+k", kModCommand},
      {"shift+hyper+k", "hyper+k", kModCommand | kModShift},
      {"k", "k", kModCommand},
      {"+k", "+k", kModCommand},
      {"", "", kModCommand},
      {"CTRL+k", "k", kModCommand | kModControl},
  };
  for (const auto& c : cases) {
    const Accel a = split_accel(c.text);
    EXPECT_EQ(a.key, c.key) << c.text;
    EXPECT_EQ(a.mods, c.mods) << c.text;
  }
}

// Top-level titles and the items of each, written out.
std::string describe(const std::vector<PlannedItem>& items) {
  // Unlike the notation for specs, this one prints the label and not the id, and puts ! before *.
  // Accelerators and ids do not show, so tests that care about them read the fields.
  std::string out;
  for (const auto& it : items) {
    if (!out.empty()) out += ",";
    if (it.separator) {
      out += "-";
      continue;
    }
    out += it.label;
    if (it.disabled) out += "!";
    if (it.checked) out += "*";
    if (!it.submenu.empty()) out += "{" + describe(it.submenu) + "}";
  }
  return out;
}

// Plans a bar for an application named App and prints each menu as title:items. A menu without
// items ends in its colon, as in View:.
std::vector<std::string> bar(const std::vector<MenuSpec>& menus, bool debug = false,
                             bool book = false) {
  BarContext ctx;
  ctx.app_name = "App";
  ctx.debug = debug;
  ctx.help_book = book;
  std::vector<std::string> out;
  for (const auto& m : plan_bar(menus, ctx)) out.push_back(m.title + ":" + describe(m.items));
  return out;
}

// Each id serves as its own label, and a leading @ makes a role item of the rest: @copy becomes
// the role copy.
MenuSpec menu(std::string title, std::vector<std::string> ids, std::string role = "",
              bool nostd = false) {
  MenuSpec m;
  m.title = std::move(title);
  m.role = std::move(role);
  m.nostd = nostd;
  for (auto& id : ids) {
    MenuItemSpec s;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (id.rfind("@", 0) == 0)
      s.role = id.substr(1);
    else
      s.id = s.label = id;
    m.items.push_back(s);
  }
  return m;
}

// Fixes which stock menus plan_bar adds and where. Edit follows the application menu unless the
// list has an edit menu, which then keeps its own place. Stock items are put before its plain
// items, with a separator between, but a role item among them or nostd turns them off: @copy and y
// give just Copy,y.
TEST(BarPlan, StockMenus) {
  using V = std::vector<std::string>;
  // The two stock menus with nothing added. The name App in both entries comes from the context
  // that bar() fills.
  const std::string app = "App:About App,-,Quit App";
  const std::string edit = "Edit:Undo,Redo,-,Cut,Copy,Paste,Select All";
  struct Case {
    const char* what;
    std::vector<MenuSpec> menus;
    bool debug, book;
    V want;
  } cases[] = {
      {"no menus: application menu and Edit", {}, false, false, {app, edit}},
      {"plain menus follow Edit", {menu("File", {"new"}), menu("View", {})}, false, false,
       {app, edit, "File:new", "View:"}},
      {"an edit menu stands where it is, stock items first",
       {menu("File", {"new"}), menu("", {"x"}, "edit")}, false, false,
       {app, "File:new", "Edit:Undo,Redo,-,Cut,Copy,Paste,Select All,-,x"}},
      {"an edit menu with its own role items gets only its items",
       {menu("", {"@copy", "y"}, "edit")}, false, false, {app, "Edit:Copy,y"}},
      {"nostd and no items: no Edit menu", {menu("", {}, "edit", true)}, false, false, {app}},
      {"only the first edit menu counts",
       {menu("", {"a"}, "edit", true), menu("", {"b"}, "edit")}, false, false,
       {app, "Edit:a"}},
      {"app items go between About and Quit, first app menu only",
       {menu("", {"prefs"}, "app"), menu("", {"other"}, "app")}, false, false,
       {"App:About App,-,prefs,-,Quit App", edit}},
      {"unknown roles build nothing", {menu("Win", {"w"}, "window")}, false, false,
       {app, edit}},
      {"debug adds Develop", {}, true, false, {app, edit, "Develop:Show Web Inspector"}},
      {"help items without a book", {menu("", {"docs"}, "help")}, false, false,
       {app, edit, "Help:docs"}},
      {"a help book", {}, false, true, {app, edit, "Help:App Help"}},
      {"a help book and items", {menu("", {"docs"}, "help")}, false, true,
       {app, edit, "Help:App Help,-,docs"}},
      {"nostd removes only the book", {menu("", {"docs"}, "help", true)}, false, true,
       {app, edit, "Help:docs"}},
      {"an empty help menu without a book is absent", {menu("", {}, "help")}, false, false,
       {app, edit}},
  };
  for (const auto& c : cases) EXPECT_EQ(bar(c.menus, c.debug, c.book), c.want) << c.what;
}

// Plans the same specs twice. With true the standard role unfolds in place into the stock edit
// items; with false it leaves nothing, not even a separator.
TEST(BarPlan, ItemsAndAccelerators) {
  std::vector<MenuItemSpec> specs(4);
  specs[0].id = "a";
  specs[0].label = "A";
  specs[0].key = "shift+a";
  specs[0].checked = true;
  specs[1].separator = true;
  specs[2].role = "standard";
  specs[3].id = "p";
  specs[3].label = "P";
  specs[3].submenu.resize(1);
  specs[3].submenu[0].id = specs[3].submenu[0].label = "c";
  specs[3].submenu[0].disabled = true;

  std::vector<PlannedItem> bar_items, tray_items;
  plan_items(specs, true, bar_items);
  plan_items(specs, false, tray_items);
  EXPECT_EQ(describe(bar_items), "A*,-,Undo,Redo,-,Cut,Copy,Paste,Select All,P{c!}");
  EXPECT_EQ(describe(tray_items), "A*,-,P{c!}");
  // The text shift+a arrives split into key and modifiers, with Command added though the text does
  // not name it.
  EXPECT_EQ(bar_items[0].accel.key, "a");
  EXPECT_EQ(bar_items[0].accel.mods, kModCommand | kModShift);
  // A, the separator and Undo take indexes 0 to 2, so the unfolded Redo stands at 3.
  EXPECT_EQ(bar_items[3].accel.key, "Z");  // Redo: Command with Shift
}

// The id dup is planned three times: in A, inside x and in B. The registry has one entry per id,
// and the item of the last menu must win.
TEST(BarPlan, RegistryKeepsTheItemBuiltLast) {
  std::vector<MenuSpec> menus = {menu("A", {"dup", "x"}), menu("B", {"dup"})};
  // Copies an item of one vector into another one, the submenu of its neighbour, so the growth
  // cannot move the element being copied.
  menus[0].items[1].submenu.push_back(menus[0].items[0]);  // "dup" inside x as well
  // The registry points into this plan, so the plan must outlive it and its vectors must not
  // change while it is in use.
  auto plan = plan_bar(menus, BarContext{"App", false, false});
  PlanRegistry reg;
  register_menus(plan, reg);
  ASSERT_TRUE(reg.count("dup") && reg.count("x"));
  EXPECT_EQ(reg.size(), 2u);  // stock items carry no id
  EXPECT_EQ(reg["dup"], &plan.back().items[0]);
}

// Applies one update to a built item and to a spec, both checked and enabled at the start. An
// empty string leaves its field alone. The two overloads part on an unknown word: enabled set to
// maybe disables the built item but leaves the spec as it was.
TEST(MenuUpdates, BuiltItemsAndContextSpecs) {
  struct Case {
    const char* label;
    const char* checked;
    const char* enabled;
    // built item after: label, checked, disabled; the item record after: the same
    const char* item_label;
    bool item_checked, item_disabled;
    bool spec_checked, spec_disabled;
  } cases[] = {
      {"New", "1", "", "New", true, false, true, false},
      {"", "0", "0", "old", false, true, false, true},
      {"", "", "1", "old", true, false, true, false},
      {"", "", "maybe", "old", true, true, true, false},  // only "1" enables a built item
      {"", "", "", "old", true, false, true, false},       // nothing given: nothing changes
  };
  for (const auto& c : cases) {
    PlannedItem item;
    item.label = "old";
    item.checked = true;
    MenuItemSpec spec;
    spec.label = "old";
    spec.checked = true;
    MenuUpdReq u;
    u.label = c.label, u.checked = c.checked, u.enabled = c.enabled;
    apply_update(item, u);
    apply_update(spec, u);
    EXPECT_EQ(item.label, c.item_label);
    EXPECT_EQ(item.checked, c.item_checked) << c.checked;
    EXPECT_EQ(item.disabled, c.item_disabled) << c.enabled;
    EXPECT_EQ(spec.label, c.item_label);
    EXPECT_EQ(spec.checked, c.spec_checked) << c.checked;
    EXPECT_EQ(spec.disabled, c.spec_disabled) << c.enabled;
  }
}

// A row keeps room for a check mark from the first time it is checked; a
// row that was never checked stays plain whatever else it is told.
TEST(MenuUpdates, CheckSlotOnlyOnceChecked) {
  struct Case {
    bool checked_at_start;
    std::vector<const char*> updates;  // values of `checked`, in order
    // Being checkable outlasts being checked: the values 0, 1, 0, 0 end with the slot kept and the
    // mark gone. The word yes does not check a row and so makes no slot.
    bool checkable, checked;
  } cases[] = {
      {false, {}, false, false},
      {false, {"0"}, false, false},
      {false, {""}, false, false},
      {false, {"yes"}, false, false},
      {false, {"1"}, true, true},
      {false, {"1", "0"}, true, false},
      {false, {"0", "1", "0", "0"}, true, false},
      {true, {}, true, true},
      {true, {"0"}, true, false},
  };
  for (const auto& c : cases) {
    MenuItemSpec spec;
    spec.id = spec.label = "x";
    spec.checked = c.checked_at_start;
    std::vector<PlannedItem> planned;
    // Planning already gives the slot to a spec that starts checked, which is why the row without
    // updates expects it.
    plan_items({spec}, true, planned);
    ASSERT_EQ(planned.size(), 1u);
    // Gathers the values applied, so a failure message shows the whole sequence, such as 0;1;0;0;.
    std::string seen;
    for (const char* v : c.updates) {
      MenuUpdReq u;
      u.checked = v;
      apply_update(planned[0], u);
      seen += std::string(v) + ";";
    }
    EXPECT_EQ(planned[0].checkable, c.checkable) << c.checked_at_start << " " << seen;
    EXPECT_EQ(planned[0].checked, c.checked) << c.checked_at_start << " " << seen;
  }
}

// Covers the parts that answer queries: splitting an item key, finding a spec by id and writing
// the JSON replies.
TEST(MenuQueries, KeysSpecsAndJson) {
  // The scope runs from @ to the first colon, and all that follows is the id, so item@prefs:a:b
  // gives prefs and a:b. A key without a colon keeps its scope and has an empty id.
  struct K {
    const char* key;
    bool ok;
    const char* scope;
    const char* id;
  } keys[] = {
      {"item:save", true, "", "save"},     {"item:", true, "", ""},
      {"item@prefs:a:b", true, "prefs", "a:b"}, {"item@prefs", true, "prefs", ""},
      {"items:x", false, "", ""},          {"traypos", false, "", ""},
  };
  for (const auto& k : keys) {
    auto got = parse_item_key(k.key);
    ASSERT_EQ(got.has_value(), k.ok) << k.key;
    // The assert has already matched this outcome with the row; going on would read an empty
    // optional.
    if (!got) continue;
    EXPECT_EQ(got->scope, k.scope) << k.key;
    EXPECT_EQ(got->id, k.id) << k.key;
  }

  std::vector<MenuItemSpec> specs(2);
  specs[0].id = "a";
  specs[0].submenu.resize(1);
  specs[0].submenu[0].id = "deep";
  specs[1].id = "deep";
  // Two specs have the id deep. The search goes down into the submenu of a before it looks at the
  // next top-level entry, and comparing addresses tells which one was found.
  EXPECT_EQ(find_ctx_spec(specs, "deep"), &specs[0].submenu[0]);
  EXPECT_EQ(find_ctx_spec(specs, "none"), nullptr);

  EXPECT_EQ(item_json(true, "Sa\"ve\t", true, false),
            "{\"exists\":true,\"label\":\"Sa\\\"ve\\t\",\"checked\":true,\"enabled\":false}");
  EXPECT_EQ(item_json(false), "{\"exists\":false}");

  TrayFacts f;
  EXPECT_EQ(tray_debug_json(f), "{\"exists\":false}");
  // The two bytes at the end of the title are one UTF-8 letter, and they must pass into the JSON
  // unescaped.
  f = {true, false, true, true, "T\xC3\xA9"};
  EXPECT_EQ(tray_debug_json(f), "{\"exists\":true,\"menuAttached\":false,\"menuHeld\":true,"
                                "\"icon\":true,\"title\":\"T\xC3\xA9\"}");

  // The separator gets a label to show that none is written for it. The checked field appears for
  // check rows alone, and items for the row that has a submenu.
  std::vector<ShownRow> rows(4);
  rows[0].label = "Pl\"ain";
  rows[1].kind = ShownRow::Kind::Separator;
  rows[1].label = "ignored";
  rows[2].kind = ShownRow::Kind::Check;
  rows[2].label = "On";
  rows[2].checked = true;
  rows[2].enabled = false;
  rows[3].label = "Sub";
  rows[3].submenu.resize(1);
  rows[3].submenu[0].kind = ShownRow::Kind::Check;
  rows[3].submenu[0].label = "Off";
  EXPECT_EQ(shown_rows_json(rows),
            "[{\"kind\":\"item\",\"label\":\"Pl\\\"ain\",\"enabled\":true},"
            "{\"kind\":\"separator\"},"
            "{\"kind\":\"check\",\"label\":\"On\",\"checked\":true,\"enabled\":false},"
            "{\"kind\":\"item\",\"label\":\"Sub\",\"enabled\":true,\"items\":"
            "[{\"kind\":\"check\",\"label\":\"Off\",\"checked\":false,\"enabled\":true}]}]");
  EXPECT_EQ(shown_rows_json({}), "[]");

  EXPECT_EQ(traypos_json(std::nullopt, TrayRect{0, 0, 1280, 800}), "null");
  // The y value is turned from a bottom-left origin to a top-left one: 800 - (776.2 + 22.5) = 1.3,
  // written as 1. Fractions are cut, not rounded, so 100.7 gives 100 and 24.9 gives 24.
  EXPECT_EQ(traypos_json(TrayRect{100.7, 776.2, 24.9, 22.5}, TrayRect{0, 0, 1280, 800}),
            "{\"x\":100,\"y\":1,\"width\":24,\"height\":22}");
}

}  // namespace
}  // namespace kivo
