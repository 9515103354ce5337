/*
 * Turns the backend's menu lines into requests, the requests' specs into planned rows, and shown
 * menus back into JSON, without calling a toolkit. MenuParser collects the lines between a begin
 * and an end line and hands over one request at the end; the parse_ functions handle commands of a
 * single line. plan_items and plan_bar then expand roles into stock rows, and register_menus
 * indexes the finished plan by id so that apply_update can change single rows. Menu bar, tray and
 * context blocks share one parser stack, so a begin line discards the entries of a block still
 * open.
 */
#include "menus/menu_model.h"

#include <cstdio>

#include "core/wire.h"

namespace kivo {

// Set straight from parse_abouthook without a request, and atomic so that another thread can read
// it.
std::atomic<bool> g_about_to_app{false};

namespace {

// n counts the command word and the space after it: 5 for "menu File" gives "File". A line that
// ends earlier gives an empty view, where substr alone would throw.
std::string_view rest_after(std::string_view line, size_t n) {
  return line.size() > n ? line.substr(n) : std::string_view();
}

// Only A to Z change, whatever the locale; the bytes of UTF-8 letters pass through untouched.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// --- block grammar ---------------------------------------------------------

void MenuParser::reset_stack() {
  // stack_ always keeps its root level, and parents_ holds one entry for each level above it.
  // take_items and sub_end rely on both.
  stack_.clear();
  stack_.emplace_back();
  // A parent without its level would later swallow the wrong level.
  parents_.clear();
  ignored_subs_ = 0;
}

void MenuParser::close_submenus() {
  // Refused submenus have no level of their own, so dropping the count is enough. The loop ends
  // because each sub_end pops one level, which needs a parent for every open level.
  ignored_subs_ = 0;
  while (stack_.size() > 1) sub_end();
}

// Submenus left open are folded into their parents first, so a block without all its end lines
// keeps its entries.
std::vector<MenuItemSpec> MenuParser::take_items() {
  close_submenus();
  std::vector<MenuItemSpec> items = std::move(stack_.front());
  reset_stack();
  return items;
}

void MenuParser::flush_menu() {
  if (menus_.empty()) {
    reset_stack();  // entries before the first menu of a block are dropped
    return;
  }
  // The entries collected so far belong to the menu begun last, so this must run before another
  // menu is added.
  menus_.back().items = take_items();
}

// Lines inside a block only change the parser's state and give null; only an end line can give a
// request. Lines must arrive in their original order.
std::unique_ptr<Req> MenuParser::take(Cmd cmd, std::string_view line) {
  switch (cmd) {
    case Cmd::MenuBegin: menu_begin(line); break;
    case Cmd::Menu: menu(line); break;
    case Cmd::MenuRole: menu_role(line); break;
    case Cmd::RoleItem: role_item(line); break;
    case Cmd::Item: item(line); break;
    case Cmd::Sep: sep(); break;
    case Cmd::Sub: sub(line); break;
    case Cmd::SubEnd: sub_end(); break;
    case Cmd::MenuEnd: return menu_end();
    case Cmd::TrayBegin: tray_begin(line); break;
    case Cmd::TrayEnd: return tray_end();
    case Cmd::CtxBegin: ctx_begin(); break;
    case Cmd::CtxEnd: return ctx_end();
    default: break;
  }
  return nullptr;
}

// The target is what follows the tenth character; a shorter line gives an empty one. The menus of
// the last block are dropped here, not at its end.
void MenuParser::menu_begin(std::string_view line) {
  target_ = line.size() < 11 ? std::string() : std::string(line.substr(10));
  menus_.clear();
  close_submenus();
  reset_stack();
  blocks.menu = true;
}

void MenuParser::menu(std::string_view line) {
  flush_menu();
  MenuSpec m;
  m.title = std::string(rest_after(line, 5));
  menus_.push_back(std::move(m));
  reset_stack();
}

void MenuParser::menu_role(std::string_view line) {
  flush_menu();
  const auto f = split_tabs(rest_after(line, 9));
  MenuSpec m;
  // split_tabs is relied on to give at least one field, even for an empty text, as f[0] is read
  // without a test.
  m.role = f[0];
  m.nostd = f.size() > 1 && f[1] == "nostd";
  menus_.push_back(std::move(m));
  reset_stack();
}

// Only the role's name is kept; plan_items and add_stock_items decide later which rows it becomes.
void MenuParser::role_item(std::string_view line) {
  MenuItemSpec s;
  s.role = std::string(rest_after(line, 9));
  top().push_back(std::move(s));
}

void MenuParser::item(std::string_view line) {
  // The fields are id, label, key and flags, all but the id optional. "save", tab, "Save", tab,
  // "s", tab, "cd" gives a row both checked and disabled; "save" alone uses the id as its label
  // too.
  const auto f = split_tabs(rest_after(line, 5));
  MenuItemSpec s;
  s.id = f[0];
  s.label = f.size() > 1 ? f[1] : f[0];
  if (f.size() > 2) s.key = f[2];
  if (f.size() > 3) {
    s.checked = f[3].find('c') != std::string::npos;
    s.disabled = f[3].find('d') != std::string::npos;
  }
  top().push_back(std::move(s));
}

void MenuParser::sep() {
  MenuItemSpec s;
  s.separator = true;
  top().push_back(std::move(s));
}

void MenuParser::sub(std::string_view line) {
  // The root level counts in stack_, so kMaxMenuDepth submenus can be nested before one is
  // refused. The refused one is counted so that its end line does not close an accepted level; its
  // entries join the deepest open level.
  if (stack_.size() > kMaxMenuDepth) {
    ++ignored_subs_;
    return;
  }
  const auto f = split_tabs(rest_after(line, 4));
  MenuItemSpec parent;
  parent.id = f[0];
  parent.label = f.size() > 1 ? f[1] : f[0];
  parents_.push_back(std::move(parent));
  stack_.emplace_back();
}

void MenuParser::sub_end() {
  // Refused submenus are the innermost ones, so the first end lines belong to them.
  if (ignored_subs_ > 0) {
    --ignored_subs_;
    return;
  }
  // An end line with no open submenu is ignored; popping the root level would leave the stack
  // empty.
  if (stack_.size() < 2 || parents_.empty()) return;
  MenuItemSpec parent = std::move(parents_.back());
  parents_.pop_back();
  // The finished level moves into its parent, and only then is the parent added one level down, so
  // it stands where its sub line was.
  parent.submenu = std::move(stack_.back());
  stack_.pop_back();
  stack_.back().push_back(std::move(parent));
}

// An end line outside its block would hand over the last block again with
// its items emptied (they were taken when it ended), so it is ignored.
std::unique_ptr<MenuBlockReq> MenuParser::menu_end() {
  if (!blocks.menu) return nullptr;
  // The last menu has no following menu line to store its entries, so it is done here before the
  // menus are copied.
  flush_menu();
  blocks.menu = false;
  auto r = std::make_unique<MenuBlockReq>();
  r->target = target_;
  r->menus = menus_;  // kept until the next block starts
  return r;
}

void MenuParser::tray_begin(std::string_view line) {
  tray_ = TraySpec();
  // Fields are title, icon, template flag, tooltip and primary action. The template flag is on
  // unless it is exactly "0", the primary action off unless exactly "1"; without any fields
  // TraySpec's defaults stand.
  if (line.size() > 10) {
    const auto f = split_tabs(line.substr(10));
    tray_.title = f[0];
    if (f.size() > 1) tray_.icon = f[1];
    tray_.is_template = !(f.size() > 2 && f[2] == "0");
    if (f.size() > 3) tray_.tooltip = f[3];
    tray_.primaryAction = f.size() > 4 && f[4] == "1";
  }
  close_submenus();
  reset_stack();
  blocks.tray = true;
}

std::unique_ptr<TraySpec> MenuParser::tray_end() {
  if (!blocks.tray) return nullptr;
  blocks.tray = false;
  tray_.items = take_items();
  auto r = std::make_unique<TraySpec>();
  // remove is not copied and keeps its default; only parse_trayremove sets it.
  r->title = tray_.title;
  r->icon = tray_.icon;
  r->tooltip = tray_.tooltip;
  r->is_template = tray_.is_template;
  r->primaryAction = tray_.primaryAction;
  r->items = tray_.items;
  return r;
}

void MenuParser::ctx_begin() {
  close_submenus();
  reset_stack();
  blocks.ctx = true;
}

std::unique_ptr<CtxReq> MenuParser::ctx_end() {
  // Without this test a stray end line would replace the context menu with whatever is on the
  // stack.
  if (!blocks.ctx) return nullptr;
  blocks.ctx = false;
  auto r = std::make_unique<CtxReq>();
  r->items = take_items();
  r->active = true;
  return r;
}

// --- other menu commands ---------------------------------------------------

bool parse_menureset(std::string_view line, std::unique_ptr<Req>& out) {
  // The parse_ functions here return true when they have put a request in out, and false when
  // there is none to pass on.
  auto r = std::make_unique<MenuResetReq>();
  r->win = std::string(rest_after(line, 10));
  out = std::move(r);
  return true;
}

bool parse_trayremove(std::string_view, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<TraySpec>();
  r->remove = true;
  out = std::move(r);
  return true;
}

bool parse_ctxclear(std::string_view, std::unique_ptr<Req>& out) {
  out = std::make_unique<CtxReq>();
  return true;
}

bool parse_ctxsuppress(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<CtxSuppressReq>();
  r->value = rest_after(line, 12) == "1";
  out = std::move(r);
  return true;
}

bool parse_abouthook(std::string_view line, std::unique_ptr<Req>&) {
  g_about_to_app.store(rest_after(line, 10) == "1");
  // False although the line was valid: the flag is already stored, so there is no request to hand
  // over.
  return false;
}

bool parse_menuupd(std::string_view line, std::unique_ptr<Req>& out) {
  if (line.size() < 8) return false;
  auto r = std::make_unique<MenuUpdReq>();
  std::string_view fields;
  // A space at index 7 means no window is named. Otherwise the name runs from index 8 to the next
  // space: in "menuupd@w1 save" that space is at 10, so win is "w1" and the fields start at 11.
  if (line[7] == ' ') {
    fields = line.substr(8);
  } else {
    const size_t sp = line.find(' ', 8);
    if (sp == std::string_view::npos) return false;
    r->win = std::string(line.substr(8, sp - 8));
    fields = line.substr(sp + 1);
  }
  const auto f = split_tabs(fields);
  r->id = f[0];
  // Missing fields stay empty, which apply_update reads as no change.
  if (f.size() > 1) r->label = f[1];
  if (f.size() > 2) r->checked = f[2];
  if (f.size() > 3) r->enabled = f[3];
  out = std::move(r);
  return true;
}

bool parse_get(std::string_view line, std::unique_ptr<Req>& out) {
  const std::string_view rest = rest_after(line, 4);
  // Only the first space splits, so the key may hold spaces itself: "get 7 debug:x a b" gives qid
  // "7" and key "debug:x a b". Without a space there is no key and the line is refused.
  const size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  auto r = std::make_unique<GetReq>();
  r->qid = std::string(rest.substr(0, sp));
  r->key = std::string(rest.substr(sp + 1));
  out = std::move(r);
  return true;
}

// --- accelerators ----------------------------------------------------------

Accel split_accel(std::string_view text) {
  Accel a;
  for (;;) {
    // Modifier words are taken off the front one by one: "ctrl+shift+s" gives both bits and the
    // key "s". A plus at the very start is the key itself, so "cmd++" leaves "+".
    const size_t plus = text.find('+');
    if (plus == std::string_view::npos || plus == 0) break;
    const std::string word = lower_ascii(text.substr(0, plus));
    if (word == "alt" || word == "opt" || word == "option")
      a.mods |= kModOption;
    else if (word == "ctrl" || word == "control")
      a.mods |= kModControl;
    else if (word == "shift")
      a.mods |= kModShift;
    else if (word != "cmd" && word != "command" && word != "meta" && word != "super")
      break;
    // Reached only for a known modifier; the words for cmd, meta and super are accepted but add no
    // bit. An unknown word ends the loop, so "foo+x" stays whole as the key.
    text.remove_prefix(plus + 1);
  }
  a.key = std::string(text);
  return a;
}

// --- plans -----------------------------------------------------------------

namespace {

// Leaves id unset, so register_items passes over stock rows and updates by id cannot reach them.
PlannedItem stock(ItemAction action, const char* label, const char* key) {
  PlannedItem p;
  p.action = action;
  p.label = label;
  p.accel.key = key;
  return p;
}

PlannedItem separator() {
  PlannedItem p;
  p.separator = true;
  return p;
}

}  // namespace

// The "standard" role calls this function again for each role it lists, one level deep. An unknown
// role adds nothing.
void add_stock_items(std::vector<PlannedItem>& out, std::string_view role) {
  if (role == "standard") {
    for (const char* r : {"undo", "redo", "", "cut", "copy", "paste", "selectAll"}) {
      if (*r)
        add_stock_items(out, r);
      else
        out.push_back(separator());
    }
  } else if (role == "undo") {
    out.push_back(stock(ItemAction::Undo, "Undo", "z"));
  } else if (role == "redo") {
    out.push_back(stock(ItemAction::Redo, "Redo", "Z"));
  } else if (role == "cut") {
    out.push_back(stock(ItemAction::Cut, "Cut", "x"));
  } else if (role == "copy") {
    out.push_back(stock(ItemAction::Copy, "Copy", "c"));
  } else if (role == "paste") {
    out.push_back(stock(ItemAction::Paste, "Paste", "v"));
  } else if (role == "selectAll") {
    out.push_back(stock(ItemAction::SelectAll, "Select All", "a"));
  }
}

void plan_items(const std::vector<MenuItemSpec>& specs, bool stock_roles,
                std::vector<PlannedItem>& out) {
  for (const auto& s : specs) {
    // The role is tested first, so an entry with a role is either expanded or, without
    // stock_roles, left out; its other fields are not looked at.
    if (!s.role.empty()) {
      if (stock_roles) add_stock_items(out, s.role);
      continue;
    }
    if (s.separator) {
      out.push_back(separator());
      continue;
    }
    PlannedItem p;
    p.id = s.id;
    p.label = s.label;
    if (!s.key.empty()) p.accel = split_accel(s.key);
    // A spec has no flag of its own for being checkable, so a row that starts unchecked is planned
    // as a plain one.
    p.checked = p.checkable = s.checked;
    p.disabled = s.disabled;
    plan_items(s.submenu, stock_roles, p.submenu);
    out.push_back(std::move(p));
  }
}

// The order is app menu, then a standard Edit menu if the backend gave none, the backend's menus
// in their order, Develop, and Help last.
std::vector<PlannedMenu> plan_bar(const std::vector<MenuSpec>& menus, const BarContext& ctx) {
  std::vector<PlannedMenu> bar;
  // Returns a pointer into menus, which the loop below compares by address. When a role is given
  // twice, only the first menu counts.
  auto first_with_role = [&](std::string_view role) -> const MenuSpec* {
    for (const auto& m : menus)
      if (m.role == role) return &m;
    return nullptr;
  };

  PlannedMenu app;
  app.title = ctx.app_name;
  PlannedItem about = stock(ItemAction::About, "", "");
  about.label = "About " + ctx.app_name;
  app.items.push_back(std::move(about));
  app.items.push_back(separator());
  // The app's entries stand between two separators; with no entries the second one is left out, so
  // two never meet.
  if (const MenuSpec* a = first_with_role("app"); a && !a->items.empty()) {
    plan_items(a->items, true, app.items);
    app.items.push_back(separator());
  }
  PlannedItem quit = stock(ItemAction::Quit, "", "q");
  quit.label = "Quit " + ctx.app_name;
  app.items.push_back(std::move(quit));
  bar.push_back(std::move(app));

  // The standard rows come first unless the menu has nostd or a role entry of its own at top
  // level. No menu gives the standard rows alone; plain items follow them after a separator; nostd
  // without items gives no Edit menu at all.
  auto add_edit = [&](const MenuSpec* e) {
    std::vector<MenuItemSpec> entries;
    bool own_roles = false;
    if (e)
      for (const auto& it : e->items) own_roles = own_roles || !it.role.empty();
    if (!e || (!own_roles && !e->nostd)) {
      MenuItemSpec standard;
      standard.role = "standard";
      entries.push_back(std::move(standard));
      if (e && !e->items.empty()) {
        MenuItemSpec sep;
        sep.separator = true;
        entries.push_back(std::move(sep));
      }
    }
    if (e) entries.insert(entries.end(), e->items.begin(), e->items.end());
    if (entries.empty()) return;
    PlannedMenu edit;
    edit.title = "Edit";
    plan_items(entries, true, edit.items);
    bar.push_back(std::move(edit));
  };

  const MenuSpec* edit = first_with_role("edit");
  if (!edit) add_edit(nullptr);
  for (const auto& m : menus) {
    if (m.role.empty()) {
      PlannedMenu pm;
      pm.title = m.title;
      plan_items(m.items, true, pm.items);
      bar.push_back(std::move(pm));
    } else if (&m == edit) {
      add_edit(edit);
    }
  }

  if (ctx.debug) {
    PlannedMenu dev;
    dev.title = "Develop";
    PlannedItem inspector = stock(ItemAction::DevTools, "Show Web Inspector", "i");
    inspector.accel.mods |= kModOption;
    dev.items.push_back(std::move(inspector));
    bar.push_back(std::move(dev));
  }

  const MenuSpec* help = first_with_role("help");
  // nostd on the help menu drops the book row but keeps the backend's items. With neither book nor
  // items there is no Help menu.
  const bool book = ctx.help_book && !(help && help->nostd);
  const bool help_items = help && !help->items.empty();
  if (book || help_items) {
    PlannedMenu h;
    h.title = "Help";
    h.help = true;
    if (book) {
      h.items.push_back(stock(ItemAction::HelpBook, "", "?"));
      h.items.back().label = ctx.app_name + " Help";
      // Only between the book and the app's items; a menu never opens
      // with a separator.
      if (help_items) h.items.push_back(separator());
    }
    if (help_items) plan_items(help->items, true, h.items);
    bar.push_back(std::move(h));
  }
  return bar;
}

// The registry keeps pointers into the vectors, so it must be filled after the plan has its final
// place, and filled again when rows are added or copied.
void register_items(std::vector<PlannedItem>& items, PlanRegistry& reg) {
  for (auto& it : items) {
    // Submenus go first and later entries overwrite, so with a repeated id the parent wins over
    // its children, and a later row over an earlier one.
    register_items(it.submenu, reg);
    if (it.action == ItemAction::Item && !it.separator && !it.id.empty()) reg[it.id] = &it;
  }
}

void register_menus(std::vector<PlannedMenu>& menus, PlanRegistry& reg) {
  for (auto& m : menus) register_items(m.items, reg);
}

// --- updates and queries ---------------------------------------------------

void apply_update(PlannedItem& item, const MenuUpdReq& u) {
  // An empty field means no change, so a label cannot be set to empty by an update.
  if (!u.label.empty()) item.label = u.label;
  if (!u.checked.empty()) {
    item.checked = u.checked == "1";
    // Once checked, a row keeps the place of its mark; a row that never
    // was stays plain.
    item.checkable = item.checkable || item.checked;
  }
  if (!u.enabled.empty()) item.disabled = u.enabled != "1";
}

void apply_update(MenuItemSpec& spec, const MenuUpdReq& u) {
  if (!u.label.empty()) spec.label = u.label;
  if (!u.checked.empty()) spec.checked = u.checked == "1";
  if (!u.enabled.empty()) spec.disabled = u.enabled == "0";
}

MenuItemSpec* find_ctx_spec(std::vector<MenuItemSpec>& specs, std::string_view id) {
  // Depth first, each row before its submenu, and the first match wins. The pointer holds only
  // until the specs are changed or replaced.
  for (auto& s : specs) {
    if (s.id == id) return &s;
    if (MenuItemSpec* found = find_ctx_spec(s.submenu, id)) return found;
  }
  return nullptr;
}

std::optional<ItemKey> parse_item_key(std::string_view key) {
  ItemKey k;
  // "item:save" gives the id "save" and leaves scope unset.
  if (key.substr(0, 5) == "item:") {
    k.id = std::string(key.substr(5));
    return k;
  }
  if (key.substr(0, 5) != "item@") return std::nullopt;
  const std::string_view rest = key.substr(5);
  // Only the first colon splits: "item@w1:a:b" gives scope "w1" and id "a:b". Without a colon the
  // whole rest is the scope and the id stays empty.
  const size_t colon = rest.find(':');
  k.scope = std::string(rest.substr(0, colon));
  if (colon != std::string_view::npos) k.id = std::string(rest.substr(colon + 1));
  return k;
}

namespace {
const char* tf(bool b) { return b ? "true" : "false"; }
}  // namespace

std::string item_json(bool exists, std::string_view label, bool checked, bool enabled) {
  if (!exists) return "{\"exists\":false}";
  // No quotes are put around the label here, so json_escape has to supply them.
  return std::string("{\"exists\":true,\"label\":") + json_escape(label) + ",\"checked\":" +
         tf(checked) + ",\"enabled\":" + tf(enabled) + "}";
}

std::string shown_rows_json(const std::vector<ShownRow>& rows) {
  std::string out = "[";
  for (const auto& r : rows) {
    // out holds just the opening bracket before the first row, so a longer text means a comma is
    // due.
    if (out.size() > 1) out += ",";
    if (r.kind == ShownRow::Kind::Separator) {
      out += "{\"kind\":\"separator\"}";
      continue;
    }
    out += r.kind == ShownRow::Kind::Check ? "{\"kind\":\"check\"" : "{\"kind\":\"item\"";
    out += ",\"label\":" + json_escape(r.label);
    if (r.kind == ShownRow::Kind::Check) out += std::string(",\"checked\":") + tf(r.checked);
    out += std::string(",\"enabled\":") + tf(r.enabled);
    // "items" is written only for a row that has some, so a plain row and one with an empty
    // submenu look the same.
    if (!r.submenu.empty()) out += ",\"items\":" + shown_rows_json(r.submenu);
    out += "}";
  }
  return out + "]";
}

std::string tray_debug_json(const TrayFacts& f) {
  if (!f.exists) return "{\"exists\":false}";
  return std::string("{\"exists\":true,\"menuAttached\":") + tf(f.menu_attached) +
         ",\"menuHeld\":" + tf(f.menu_held) + ",\"icon\":" + tf(f.icon) +
         ",\"title\":" + json_escape(f.title) + "}";
}

std::string traypos_json(const std::optional<TrayRect>& button, const TrayRect& first_screen) {
  if (!button) return "null";
  const TrayRect& f = *button;
  // Turns a y measured upwards from the bottom into one measured down from the top of the first
  // screen. With a screen at y 0 and height 1080, a button at y 1050 with height 22 gives 1080 -
  // 1072 = 8.
  const double top = (first_screen.y + first_screen.height) - (f.y + f.height);
  // The fixed text takes 30 characters and four ints at most 11 each, so 74 plus the terminating
  // zero fit. The casts drop fractions.
  char buf[128];
  std::snprintf(buf, sizeof buf, "{\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d}",
                static_cast<int>(f.x), static_cast<int>(top), static_cast<int>(f.width),
                static_cast<int>(f.height));
  return buf;
}

}  // namespace kivo
