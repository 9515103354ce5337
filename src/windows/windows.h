// The first window and the window lookups other features use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "core/bridge_gtk.h"
#include "core/dispatch.h"
#include "windows/state_events.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace kivo {

// A window the launcher built for the backend ("WINOPEN") or for a page.
// The first window is not one of these: it comes from the web view library.
struct KivoWindow {
  GtkWindow* window = nullptr;
  WebKitWebView* webview = nullptr;
  // The material of the translucent backing painted behind a vibrant page.
  std::optional<int> effect_view;
  bool transparent = false;
  std::string parent;  // a child window follows and closes with its parent
};

// Every window holds its web view at the end of a vertical box (under the
// chrome's overlay); a menu bar goes at its start. Null for a window laid
// out otherwise.
GtkWidget* content_box_of(GtkWindow* window);

// Registered windows by id, in byte order of the ids.
extern std::map<std::string, KivoWindow> g_windows;

// The id of a window: registry first, then the first window, else "".
std::string winid_for_nswindow(GtkWindow* window);
// The same with the first window tried first.
std::string winid_for_window(GtkWindow* window);
// The id of a web view's window; "main" for one the registry does not know.
std::string kivo_winid_for_webview(WebKitWebView* view);
// The vibrancy backing and transparency flag of a window; null for an
// unknown id.
std::optional<int>* effect_slot_for(std::string_view id);
bool* transparent_slot_for(std::string_view id);

// Closing the first window only hides it (set by a window operation);
// otherwise closing it ends the app.
extern bool g_hide_on_close;

// Confines local pages to their read-access roots through the web content
// process extension beside the executable (<exe_dir>/webext). Call before
// the first web view exists. False, with a diagnostic, when it is missing.
bool install_read_access_guard(const std::string& exe_dir);

// Lets the page of `view` read files below `root` and nowhere else; an
// empty root lets it read no file at all. Other views keep their own.
void grant_read_access(WebKitWebView* view, const std::string& root);

// Wire coordinates (points from the top-left of the primary display, y
// downwards) to the screen coordinates GTK places windows in. The one place
// where the two meet.
void screen_point_for_wire(int x, int y, int& sx, int& sy);

// The largest window to ask the toolkit for, from the monitors now.
struct SizeBounds;
SizeBounds window_size_bounds();

// Windows are brought back on screen when the displays change.
extern bool g_rescue_on;
// Moves a window that cannot be reached any more back onto a screen.
void rescue_offscreen(GtkWindow* window);
void do_winop(webview_t w, std::unique_ptr<Req> req);
// Remembers the left-button press in a page that window drags and edge
// resizes start from.
void track_presses(WebKitWebView* view);
void do_dragwin(webview_t w, std::unique_ptr<Req> req);
void do_resizewin(webview_t w, std::unique_ptr<Req> req);

// Whether the desktop is in its dark appearance now: the portal's colour
// scheme where there is one, else the toolkit's settings.
bool theme_dark_now();

// The user's languages, region and time zone, as the locale event reports
// them.
LocaleFacts current_locale();

// Reports the window's state changes as "WINSTATE".
void watch_window_state(GtkWindow* window);

// Start-up installs these once the first window exists (or windowless
// set-up is done), before the first page loads: "WINSTATE" for windows made
// later, and the theme, sleep/wake, locale and display-change events.
void install_winstate_observers();
void install_system_observers();

// What every web view gets: file access for local pages, WebGPU, developer
// tools in debug mode, the custom user agent and the page bridge.
void configure_web_view(WebKitWebView* view, const std::string& win_id);

// Loads a local page with read access below its read-access root; `suffix`
// (a query, a fragment) is added to its file URL as it is.
void load_local_page(WebKitWebView* view, const std::string& path,
                     const std::string& suffix = "");

void do_winopen(webview_t w, std::unique_ptr<Req> req);
void do_winclose(webview_t w, std::unique_ptr<Req> req);
// A registered window closes like those of "WINOPEN": its children with it,
// "WINCLOSED" once, out of the registry.
void watch_window_closing(GtkWindow* window);

// Creates the first window through the web view library into g_w.
// `bundle_chrome` is the bundle's chrome key, when it has one.
bool initialize_main_window(const std::string& title, int width, int height,
                            const std::optional<std::string>& bundle_chrome);

// Loads a local page with its read-access root; false when it cannot be read.
bool load_html_file(webview_t w, const std::string& path);

// The first window when `id` is "" or "main"; null for anything else.
GtkWindow* window_for_id(webview_t w, std::string_view id);
WebKitWebView* webview_for_id(webview_t w, std::string_view id);

// Calls `fn` with the web view of every registered window, in id order
// (the first window is not registered).
void for_each_registered_webview(const std::function<void(WebKitWebView*)>& fn);

// Resizes so the content (the web view) measures width x height, keeping
// the window's top-left corner where it is.
void resize_content_keep_top_left(GtkWindow* window, int width, int height);

// The size of the window's page now: its web view once that is laid out,
// else the window's own size.
void page_size_of(GtkWindow* window, int& width, int& height);

// Shows and raises a window, unless start-up is holding windows back.
void order_front(GtkWindow* window);

void open_inspector(WebKitWebView* view);
// Opens the inspector as soon as the page's first load has begun.
void open_inspector_once_loading(WebKitWebView* view);

// ---- Chrome ----
struct ChromeReq;

// Gives a new window (before it is realized) what its chrome needs later:
// an RGBA visual, its own backing and the strip of controls over the page.
void prepare_chrome(GtkWindow* window);
void apply_chrome_fields(GtkWindow* window, WebKitWebView* view, std::optional<int>* effect_slot,
                         bool first_window, const ChromeReq& r);
void webview_draws_background(WebKitWebView* view, bool draws);
// Puts the controls back at the window's custom position, if it has one.
void apply_traffic_pos(GtkWindow* window, const std::string& id);
void do_chrome(webview_t w, std::unique_ptr<Req> req);
// Whether the click that activates a window also reaches its page.
void set_accepts_first_mouse(WebKitWebView* view, bool accepts);
bool get_accepts_first_mouse(WebKitWebView* view);
void watch_first_mouse(WebKitWebView* view);

// The window is in full screen now, as far as the toolkit knows.
bool is_fullscreen(GtkWindow* window);
// What full screen a window was last asked for, or last went to.
void remember_fullscreen(GtkWindow* window, bool on);

// Leaves accessories out of the taskbar and window cycling.
void apply_expose_policy(GtkWindow* window);

void do_title(webview_t w, std::unique_ptr<Req> req);
void do_title_win(webview_t w, std::unique_ptr<Req> req);
void do_size(webview_t w, std::unique_ptr<Req> req);

}  // namespace kivo
