/* A bare Xlib client whose window other apps move.
 *
 *   xwin_helper READY_FILE [--no-pid] [--fixed]
 *
 * Shows a 200x150 window titled "xwin helper" at (40, 40). --no-pid leaves
 * out _NET_WM_PID (the X server still knows the client's process); --fixed
 * says the window takes no other size. Writes the window's id in decimal
 * to READY_FILE once it is shown, then serves events until killed. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int set_pid = 1, fixed = 0;
  for (int i = 2; i < argc; ++i) {
    if (!strcmp(argv[i], "--no-pid")) set_pid = 0;
    if (!strcmp(argv[i], "--fixed")) fixed = 1;
  }
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) return 1;
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 40, 40, 200, 150, 0, 0,
                                 WhitePixel(dpy, DefaultScreen(dpy)));
  XStoreName(dpy, w, "xwin helper");
  const char* title = "xwin helper";
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False),
                  XInternAtom(dpy, "UTF8_STRING", False), 8, PropModeReplace,
                  (const unsigned char*)title, (int)strlen(title));
  if (set_pid) {
    long pid = getpid();
    XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, (unsigned char*)&pid, 1);
  }
  XSizeHints* hints = XAllocSizeHints();
  hints->flags = PPosition | PSize;
  hints->x = 40;
  hints->y = 40;
  hints->width = 200;
  hints->height = 150;
  if (fixed) {
    hints->flags |= PMinSize | PMaxSize;
    hints->min_width = hints->max_width = 200;
    hints->min_height = hints->max_height = 150;
  }
  XSetWMNormalHints(dpy, w, hints);
  XFree(hints);
  XSelectInput(dpy, w, StructureNotifyMask);
  XMapWindow(dpy, w);
  for (;;) {
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type == MapNotify) {
      char tmp[4096];
      snprintf(tmp, sizeof tmp, "%s.tmp", argv[1]);
      FILE* f = fopen(tmp, "w");
      if (!f) return 1;
      fprintf(f, "%lu\n", (unsigned long)w);
      fclose(f);
      rename(tmp, argv[1]);
    }
  }
}
