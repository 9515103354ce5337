// "KEYSTROKE": a key combination typed into whatever has the focus, through
// the X server's XTEST extension.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <vector>

#include "core/link.h"
#include "services/keys.h"

namespace kivo {

namespace {

Display* x_display() {
  GdkDisplay* d = gdk_display_get_default();
  return d && GDK_IS_X11_DISPLAY(d) ? GDK_DISPLAY_XDISPLAY(d) : nullptr;
}

// X11 lets any client synthesise input once the server has XTEST; without
// X11 (or without the extension) nothing is trusted to take it.
bool xtest_available(Display* dpy) {
  int ev, err, major, minor;
  return dpy && XTestQueryExtension(dpy, &ev, &err, &major, &minor);
}

}  // namespace

void do_keystroke(webview_t, std::unique_ptr<Req> req) {
  auto* r = static_cast<KeystrokeReq*>(req.get());
  Display* dpy = x_display();
  const bool trusted = xtest_available(dpy);
  const Combo c = parse_combo(r->combo);
  const uint32_t sym = keysym_for(c.key);
  KeyCode code = 0;
  if (trusted && sym) code = XKeysymToKeycode(dpy, sym);
  if (code) {
    const unsigned mods = x_modifiers(c);
    std::vector<KeyCode> held;
    if (mods & kXControl) held.push_back(XKeysymToKeycode(dpy, 0xffe3 /* Control_L */));
    if (mods & kXAlt) held.push_back(XKeysymToKeycode(dpy, 0xffe9 /* Alt_L */));
    if (mods & kXShift) held.push_back(XKeysymToKeycode(dpy, 0xffe1 /* Shift_L */));
    // Everything pressed is released in the same flush, so no modifier is
    // left down whatever happens to the key in between.
    for (KeyCode m : held)
      if (m) XTestFakeKeyEvent(dpy, m, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    for (auto it = held.rbegin(); it != held.rend(); ++it)
      if (*it) XTestFakeKeyEvent(dpy, *it, False, CurrentTime);
    XFlush(dpy);
  }
  sock_write_line("GOT " + r->qid + " " + keystroke_json(code != 0, trusted));
}

}  // namespace kivo
