// Other apps' windows on X11, as the state queries and the window mover
// read them. Include after every non-X11 header: Xlib's macros (None,
// Status) clash with names elsewhere.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/state_query.h"

namespace kivo {

// The display when the toolkit runs on X11, else null.
Display* xdisplay();
Atom atom(const char* name);
// A property's 32-bit items (as longs); empty when absent.
std::vector<unsigned long> prop_longs(Display* dpy, Window w, const char* name, Atom type);
std::optional<std::string> prop_bytes(Display* dpy, Window w, const char* name, Atom type);
// _NET_WM_PID.
std::optional<long> window_pid(Display* dpy, Window w);
std::pair<std::string, std::string> wm_class(Display* dpy, Window w);
std::string window_title(Display* dpy, Window w);
// The outer frame of a client window (its _NET_FRAME_EXTENTS added), root
// coordinates.
std::optional<RootRect> client_frame(Display* dpy, Window w);

}  // namespace kivo
