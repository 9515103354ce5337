// Menu bars, the tray and context menus on the UI thread: start-up hooks,
// window hooks and the command handlers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"
#include "menus/menu_model.h"

namespace kivo {

// Start-up, after the first window exists (or windowless set-up).
void install_stock_key_fallback();
void install_devtools_key_monitor();  // debug mode only
// The application bar with only its stock menus, before any block arrives.
void install_default_menu_bar(webview_t w);
void install_key_window_observer();

// What the app bundle says about Help and About (absent outside bundles).
void set_bundle_menu_info(const std::string* help_book, const std::string* attribution);

// A registered window was created / is being destroyed (still registered).
void menus_window_opened(const std::string& id);
void menus_window_closed(const std::string& id);

// Command handlers.
void do_menu_block(webview_t w, std::unique_ptr<Req> req);   // "MENUEND"
void do_menureset(webview_t w, std::unique_ptr<Req> req);    // "MENURESET@"
void do_tray(webview_t w, std::unique_ptr<Req> req);         // "TRAYEND", "TRAYREMOVE"
void do_ctx(webview_t w, std::unique_ptr<Req> req);          // "CTXEND", "CTXCLEAR"
void do_ctx_suppress(webview_t w, std::unique_ptr<Req> req); // "CTXSUPPRESS "
void do_menu_update(webview_t w, std::unique_ptr<Req> req);  // "MENUUPD"

// The JSON of the menu keys of a state query ("item:", "item@", "traypos",
// "debug:tray"); nothing for any other key.
std::optional<std::string> menu_query_json(std::string_view key);

// --- shared between the menu files ---------------------------------------

void apply_menus(std::vector<MenuSpec> menus);
void apply_win_menu(const std::string& id, std::vector<MenuSpec> menus, bool set);
void install_bar_for(const std::string& win, bool force);
void reinstall_current_bar();

void apply_tray(std::unique_ptr<TraySpec> spec);
// Tray side of an update and a query (scope "" only).
void tray_update(const MenuUpdReq& u);
std::optional<std::string> tray_item_json(const std::string& id);
std::string tray_debug_json_now();
std::string traypos_json_now();

void install_ctx_hook();
// The open context menu read back from its widgets ("debug:popuptree",
// "debug:popuprect:" + a row's label); nothing for any other key.
std::optional<std::string> popup_query_json(std::string_view key);
extern std::vector<MenuItemSpec> g_ctx_items;
extern bool g_ctx_active;
extern bool g_ctx_suppress;

}  // namespace kivo
