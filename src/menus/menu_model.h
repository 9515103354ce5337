// The menu model shared by menu bars, the tray menu and context menus: the
// item records, the block grammar the reader thread runs, accelerators, the
// plan a bar is built from, item updates and the JSON of item and tray
// queries. Nothing here touches the toolkit.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"
#include "core/reader.h"

namespace kivo {

struct MenuItemSpec {
  std::string id;
  std::string label;
  std::string key;  // accelerator text as the wire gave it
  bool separator = false;
  bool checked = false;
  bool disabled = false;
  std::vector<MenuItemSpec> submenu;
  std::string role;  // non-empty: stands for stock items, nothing else counts
};

struct MenuSpec {
  std::string title;
  std::vector<MenuItemSpec> items;
  std::string role;  // "", "app", "edit", "help"; others build nothing
  bool nostd = false;
};

// A finished "MENUBEGIN" block: the application bar when `target` is "".
struct MenuBlockReq : Req {
  std::string target;
  std::vector<MenuSpec> menus;
};

struct MenuResetReq : Req {
  std::string win;
};

struct TraySpec : Req {
  std::string title;
  std::string icon;  // "sf:" + symbol name, an image file, or ""
  std::string tooltip;
  bool is_template = true;
  bool primaryAction = false;
  std::vector<MenuItemSpec> items;
  bool remove = false;
};

struct CtxReq : Req {
  std::vector<MenuItemSpec> items;
  bool active = false;
};

struct CtxSuppressReq : Req {
  bool value = false;
};

// One in-place item change; "" leaves a property as it is.
struct MenuUpdReq : Req {
  std::string win, id, label, checked, enabled;
};

// A state query: the reply is "GOT " + qid + " " + JSON.
struct GetReq : Req {
  std::string qid, key;
};

// Stored by the reader thread ("ABOUTHOOK "), read when About is chosen.
extern std::atomic<bool> g_about_to_app;

// The reader thread's state for menu, tray and context blocks. All three
// kinds share the item stack, so a block that opens inside another simply
// takes it over. Each end line gives the record to hand over (or null).
//
// Item trees are copied, planned and built recursively (here, on the UI
// thread and over D-Bus), so their depth is bounded: a "SUB" line that
// would open a submenu deeper than kMaxMenuDepth is ignored, its items go
// to the deepest submenu open, and its "SUBEND" closes nothing.
class MenuParser : public BlockParser {
 public:
  static constexpr size_t kMaxMenuDepth = 64;

  MenuParser() { reset_stack(); }

  BlockState blocks;

  const BlockState& state() const override { return blocks; }
  std::unique_ptr<Req> take(Cmd cmd, std::string_view line) override;

  void menu_begin(std::string_view line);
  void menu(std::string_view line);       // "MENU " + title
  void menu_role(std::string_view line);  // "MENUROLE " + fields
  void role_item(std::string_view line);
  void item(std::string_view line);
  void sep();
  void sub(std::string_view line);
  void sub_end();
  std::unique_ptr<MenuBlockReq> menu_end();
  void tray_begin(std::string_view line);
  std::unique_ptr<TraySpec> tray_end();
  void ctx_begin();
  std::unique_ptr<CtxReq> ctx_end();

  size_t depth() const { return stack_.size(); }

 private:
  void close_submenus();
  std::vector<MenuItemSpec> take_items();
  void flush_menu();
  void reset_stack();
  std::vector<MenuItemSpec>& top() { return stack_.back(); }

  std::string target_;
  std::vector<MenuSpec> menus_;
  std::vector<std::vector<MenuItemSpec>> stack_;
  std::vector<MenuItemSpec> parents_;
  size_t ignored_subs_ = 0;  // "SUB" lines past the bound still open
  TraySpec tray_;
};

// Line parsers of the commands that are not block lines.
bool parse_menureset(std::string_view line, std::unique_ptr<Req>& out);
bool parse_trayremove(std::string_view line, std::unique_ptr<Req>& out);
bool parse_ctxclear(std::string_view line, std::unique_ptr<Req>& out);
bool parse_ctxsuppress(std::string_view line, std::unique_ptr<Req>& out);
// Takes effect here, on the reader thread; nothing is handed over.
bool parse_abouthook(std::string_view line, std::unique_ptr<Req>& out);
bool parse_menuupd(std::string_view line, std::unique_ptr<Req>& out);
bool parse_get(std::string_view line, std::unique_ptr<Req>& out);

// Modifier set of an accelerator.
enum : unsigned {
  kModShift = 1u << 0,
  kModControl = 1u << 1,
  kModOption = 1u << 2,
  kModCommand = 1u << 3,
};

struct Accel {
  std::string key;  // empty: no key equivalent
  unsigned mods = kModCommand;
};

// Modifier words joined by "+" in front of the key; Command is always in.
Accel split_accel(std::string_view text);

// What a built item does when chosen.
enum class ItemAction : uint8_t {
  Item,       // reports its id ("MENU ", "TRAY " or "CTX ")
  About,
  Quit,
  DevTools,
  HelpBook,
  Undo, Redo, Cut, Copy, Paste, SelectAll,
};

// One native item to build: the toolkit side renders these one to one.
struct PlannedItem {
  ItemAction action = ItemAction::Item;
  std::string id, label;
  Accel accel;
  bool separator = false;
  bool checked = false;
  bool checkable = false;  // has a check mark slot: checked at the start or since
  bool disabled = false;
  std::vector<PlannedItem> submenu;
};

struct PlannedMenu {
  std::string title;
  std::vector<PlannedItem> items;
  bool help = false;
};

// Items of a list of item records. Role entries become stock editing items unless
// `stock_roles` is false (tray menus), where they produce nothing.
void plan_items(const std::vector<MenuItemSpec>& specs, bool stock_roles,
                std::vector<PlannedItem>& out);
void add_stock_items(std::vector<PlannedItem>& out, std::string_view role);

struct BarContext {
  std::string app_name;
  bool debug = false;
  bool help_book = false;  // the bundle names a help book
};

// The top-level menus of a bar in order: application menu, Edit, the app's
// menus, Develop, Help.
std::vector<PlannedMenu> plan_bar(const std::vector<MenuSpec>& menus, const BarContext& ctx);

// Item id to the planned item built last under it, parents after their
// children (the order a builder meets them).
using PlanRegistry = std::map<std::string, PlannedItem*>;
void register_items(std::vector<PlannedItem>& items, PlanRegistry& reg);
void register_menus(std::vector<PlannedMenu>& menus, PlanRegistry& reg);

// An update applied to a built item and to a context spec.
void apply_update(PlannedItem& item, const MenuUpdReq& u);
void apply_update(MenuItemSpec& spec, const MenuUpdReq& u);

// Depth first in list order; null when absent.
MenuItemSpec* find_ctx_spec(std::vector<MenuItemSpec>& specs, std::string_view id);

// "item:" + id (scope "") or "item@" + window + ":" + id.
struct ItemKey {
  std::string scope, id;
};
std::optional<ItemKey> parse_item_key(std::string_view key);

std::string item_json(bool exists, std::string_view label = {}, bool checked = false,
                      bool enabled = false);

// A menu as it is shown, read back from its widgets: what the user sees
// row by row.
struct ShownRow {
  enum class Kind : uint8_t { Item, Check, Separator };
  Kind kind = Kind::Item;
  std::string label;
  bool checked = false;  // check rows only
  bool enabled = true;
  std::vector<ShownRow> submenu;
};
std::string shown_rows_json(const std::vector<ShownRow>& rows);

struct TrayFacts {
  bool exists = false;
  bool menu_attached = false;
  bool menu_held = false;
  bool icon = false;
  std::string title;
};
std::string tray_debug_json(const TrayFacts& f);

// Rectangles in bottom-left-origin coordinates; the reply is in wire
// coordinates (top-left of the first screen, y down), truncated.
struct TrayRect {
  double x = 0, y = 0, width = 0, height = 0;
};
std::string traypos_json(const std::optional<TrayRect>& button, const TrayRect& first_screen);

}  // namespace kivo
