// Hot keys as passive key grabs on the X root window. Plain Xlib rather
// than a binding library: each grab's own result is needed, and a second
// id must be refused on a combination this launcher already holds.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <map>
#include <vector>
#include <string>

#include "core/link.h"
#include "services/hotkey.h"
#include "services/keys.h"

namespace kivo {

namespace {

struct Grab {
  int keycode;
  unsigned mods;
};

// The registered hot keys, by the backend's id.
std::map<std::string, Grab> g_hotkeys;
bool g_hotkey_filter_installed = false;

// Only the modifiers a combination can name take part in a match; Caps
// Lock, Num Lock and the rest are ignored.
constexpr unsigned kMatchMods = kXShift | kXControl | kXAlt;

Display* x_display() {
  GdkDisplay* d = gdk_display_get_default();
  return d && GDK_IS_X11_DISPLAY(d) ? GDK_DISPLAY_XDISPLAY(d) : nullptr;
}

// The modifier bit Num Lock sits on in the current keymap (Mod2 as a rule).
unsigned num_lock_mask(Display* dpy) {
  const KeyCode nl = XKeysymToKeycode(dpy, 0xff7f /* Num_Lock */);
  if (!nl) return 0;
  unsigned mask = 0;
  XModifierKeymap* map = XGetModifierMapping(dpy);
  for (int m = 0; m < 8 && !mask; ++m)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[m * map->max_keypermod + k] == nl) {
        mask = 1u << m;
        break;
      }
  XFreeModifiermap(map);
  return mask;
}

// Every variant of the lock keys, so the hot key fires whatever their state.
std::vector<unsigned> lock_variants(Display* dpy) {
  const unsigned nl = num_lock_mask(dpy);
  std::vector<unsigned> v{0, LockMask};
  if (nl) v.insert(v.end(), {nl, nl | LockMask});
  return v;
}

void ungrab(Display* dpy, const Grab& g) {
  const Window root = DefaultRootWindow(dpy);
  GdkDisplay* d = gdk_display_get_default();
  gdk_x11_display_error_trap_push(d);
  for (unsigned v : lock_variants(dpy)) XUngrabKey(dpy, g.keycode, g.mods | v, root);
  XSync(dpy, False);
  gdk_x11_display_error_trap_pop_ignored(d);
}

// False when the server refused any variant (another client holds the
// combination): the variants taken are given back.
bool grab(Display* dpy, const Grab& g) {
  const Window root = DefaultRootWindow(dpy);
  GdkDisplay* d = gdk_display_get_default();
  gdk_x11_display_error_trap_push(d);
  for (unsigned v : lock_variants(dpy))
    XGrabKey(dpy, g.keycode, g.mods | v, root, False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  if (gdk_x11_display_error_trap_pop(d) == 0) return true;
  ungrab(dpy, g);
  return false;
}

GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
  const XEvent* ev = static_cast<const XEvent*>(xevent);
  if (ev->type != KeyPress) return GDK_FILTER_CONTINUE;
  const int code = static_cast<int>(ev->xkey.keycode);
  const unsigned mods = ev->xkey.state & kMatchMods;
  for (const auto& [id, g] : g_hotkeys)
    if (g.keycode == code && g.mods == mods) {
      sock_write_line("HOTKEY " + id);
      return GDK_FILTER_REMOVE;
    }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

void do_hotkey(webview_t, std::unique_ptr<Req> req) {
  auto* r = static_cast<HotkeyReq*>(req.get());
  Display* dpy = x_display();
  if (!dpy) return;
  // The old registration goes first, so an id re-registered with a
  // combination that fails is left with none.
  if (auto it = g_hotkeys.find(r->id); it != g_hotkeys.end()) {
    ungrab(dpy, it->second);
    g_hotkeys.erase(it);
  }
  if (r->combo.empty()) return;
  const Combo c = parse_combo(r->combo);
  const uint32_t sym = keysym_for(c.key);
  if (!sym) return;
  const KeyCode code = XKeysymToKeycode(dpy, sym);
  if (!code) return;  // no key of the current keymap carries that label
  const Grab g{code, x_modifiers(c)};
  // X would let this client grab its own combination again, and both ids
  // would then compete for one key.
  for (const auto& [id, held] : g_hotkeys)
    if (held.keycode == g.keycode && held.mods == g.mods) return;
  if (!g_hotkey_filter_installed) {
    gdk_window_add_filter(gdk_get_default_root_window(), on_root_event, nullptr);
    g_hotkey_filter_installed = true;
  }
  if (grab(dpy, g)) g_hotkeys[r->id] = g;
}

}  // namespace kivo
