// "WINCTRL" on X11: the window of a process is asked to move through the
// window manager (EWMH), or moved directly when there is none; the answer
// comes once the window is seen where it was sent, or once the wait for it
// is over. Commands behind it wait meanwhile; the UI does not.
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "core/dispatch.h"
#include "core/link.h"
#include "services/winctrl.h"

// Last: Xlib's macros.
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <gdk/gdkx.h>

#include "services/x11_windows_gtk.h"

namespace kivo {

namespace {

// How long the window is given to get there, and how often it is looked at.
constexpr unsigned kArriveWaitMs = 1500;
constexpr unsigned kArrivePollMs = 20;

// A window manager that says so (EWMH) and is still there.
bool window_manager_present(Display* dpy) {
  auto check = prop_longs(dpy, DefaultRootWindow(dpy), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (check.empty() || !check[0]) return false;
  auto again = prop_longs(dpy, Window(check[0]), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  return !again.empty() && again[0] == check[0];
}

// The process behind a window: _NET_WM_PID, else what the X server knows
// of the client that made it.
std::optional<long> pid_of(Display* dpy, Window w) {
  if (auto pid = window_pid(dpy, w)) return pid;
  int ev = 0, err = 0;
  if (!XResQueryExtension(dpy, &ev, &err)) return std::nullopt;
  XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
  long n = 0;
  XResClientIdValue* values = nullptr;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  const Status rc = XResQueryClientIds(dpy, 1, &spec, &n, &values);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  std::optional<long> out;
  if (rc == Success)
    for (long i = 0; i < n && !out; ++i)
      if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
        const pid_t p = XResGetClientPid(&values[i]);
        if (p > 0) out = p;
      }
  if (values) XResClientIdsDestroy(n, values);
  return out;
}

bool viewable(Display* dpy, Window w) {
  XWindowAttributes a;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  const Status ok = XGetWindowAttributes(dpy, w, &a);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  return ok && a.map_state == IsViewable && !a.override_redirect;
}

// The window of `pid`: the active one when it is that process's, else its
// first managed one; without a window manager its first shown top-level.
Window window_of_pid(Display* dpy, long pid, bool managed) {
  const Window root = DefaultRootWindow(dpy);
  if (managed) {
    auto active = prop_longs(dpy, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active.empty() && active[0] && pid_of(dpy, Window(active[0])) == pid)
      return Window(active[0]);
    for (unsigned long c : prop_longs(dpy, root, "_NET_CLIENT_LIST", XA_WINDOW))
      if (pid_of(dpy, Window(c)) == pid) return Window(c);
    return 0;
  }
  Window parent = 0, root_ret = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(dpy, root, &root_ret, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !found; ++i)
      if (viewable(dpy, kids[i]) && pid_of(dpy, kids[i]) == pid) found = kids[i];
    if (kids) XFree(kids);
  }
  return found;
}

SizeHints size_hints(Display* dpy, Window w) {
  SizeHints h;
  XSizeHints x{};
  long supplied = 0;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  const Status ok = XGetWMNormalHints(dpy, w, &x, &supplied);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  if (!ok) return h;
  if (x.flags & PMinSize) {
    h.min_w = x.min_width;
    h.min_h = x.min_height;
  }
  if (x.flags & PMaxSize) {
    h.max_w = x.max_width;
    h.max_h = x.max_height;
  }
  if (x.flags & PResizeInc) {
    h.inc_w = x.width_inc;
    h.inc_h = x.height_inc;
  }
  return h;
}

FrameExtents frame_extents(Display* dpy, Window w) {
  auto v = prop_longs(dpy, w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  if (v.size() != 4) return {};
  return {long(v[0]), long(v[1]), long(v[2]), long(v[3])};
}

// The client's top-left in root coordinates and its size.
bool client_geometry_now(Display* dpy, Window w, long& x, long& y, long& width, long& height) {
  XWindowAttributes a;
  int rx = 0, ry = 0;
  Window child;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  Status ok = XGetWindowAttributes(dpy, w, &a);
  if (ok) ok = XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &rx, &ry, &child);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  if (!ok) return false;
  x = rx;
  y = ry;
  width = a.width;
  height = a.height;
  return true;
}

struct Move {
  std::string qid;
  Window window = 0;
  ClientGeometry want;
  SizeHints hints;
  bool managed = false;
  unsigned waited = 0;
};

void answer(const std::string& qid, std::string_view error) {
  sock_write_line("GOT " + qid + " " + winctrl_json(error));
}

gboolean look(gpointer data) {
  auto* m = static_cast<Move*>(data);
  Display* dpy = xdisplay();
  long x = 0, y = 0, w = 0, h = 0;
  // The frame is the window manager's: read it each time, it may come late.
  const FrameExtents ext = m->managed ? frame_extents(dpy, m->window) : FrameExtents{};
  const bool there = client_geometry_now(dpy, m->window, x, y, w, h) &&
                     arrived(m->want, ext, m->hints, x, y, w, h);
  m->waited += kArrivePollMs;
  if (!there && m->waited < kArriveWaitMs) return G_SOURCE_CONTINUE;
  answer(m->qid, there ? std::string_view() : kNoMovableWindow);
  delete m;
  release_commands();
  return G_SOURCE_REMOVE;
}

}  // namespace

void do_winctrl(webview_t, std::unique_ptr<Req> req) {
  auto* r = static_cast<WinCtrlReq*>(req.get());
  Display* dpy = xdisplay();
  if (!dpy) {
    // Other apps' windows are out of reach of an app on Wayland.
    answer(r->qid, kNeedsAccessibility);
    return;
  }
  const bool managed = window_manager_present(dpy);
  const Window win = r->pid > 0 ? window_of_pid(dpy, long(r->pid), managed) : 0;
  if (!win) {
    answer(r->qid, kNoMovableWindow);
    return;
  }
  const FrameExtents ext = managed ? frame_extents(dpy, win) : FrameExtents{};
  const RootRect primary = [] {
    GdkRectangle g{0, 0, 0, 0};
    GdkDisplay* d = gdk_display_get_default();
    if (GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr)
      gdk_monitor_get_geometry(m, &g);
    else if (GdkMonitor* first = d ? gdk_display_get_monitor(d, 0) : nullptr)
      gdk_monitor_get_geometry(first, &g);
    return RootRect{double(g.x), double(g.y), double(g.width), double(g.height)};
  }();
  const auto want = client_geometry(*r, long(primary.x), long(primary.y), ext);
  const SizeHints hints = size_hints(dpy, win);
  // A window that cannot take the size refuses the whole change.
  if (!want || !size_allowed(hints, want->width, want->height)) {
    answer(r->qid, kNoMovableWindow);
    return;
  }
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  if (managed) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = win;
    e.xclient.message_type = atom("_NET_MOVERESIZE_WINDOW");
    e.xclient.format = 32;
    // North-west gravity, x, y, width and height given, from a pager or
    // other tool acting for the user (source 2).
    e.xclient.data.l[0] = NorthWestGravity | (0xF << 8) | (2 << 12);
    e.xclient.data.l[1] = want->frame_x;
    e.xclient.data.l[2] = want->frame_y;
    e.xclient.data.l[3] = want->width;
    e.xclient.data.l[4] = want->height;
    XSendEvent(dpy, DefaultRootWindow(dpy), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
  } else {
    XMoveResizeWindow(dpy, win, int(want->frame_x), int(want->frame_y), unsigned(want->width),
                      unsigned(want->height));
  }
  XFlush(dpy);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  auto* m = new Move{r->qid, win, *want, hints, managed, 0};
  hold_commands();
  g_timeout_add(kArrivePollMs, look, m);
}

}  // namespace kivo
