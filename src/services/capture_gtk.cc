// "CAPTURE": on X11 the monitor's rectangle read from the root window;
// elsewhere the desktop portal's picture of the whole desktop, cut to the
// monitor.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "core/link.h"
#include "services/capture.h"
#include "services/services_gtk.h"

namespace kivo {

namespace {

// One channel of a pixel, by its mask, as 8 bits.
int channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  const unsigned long max = mask >> shift;
  return static_cast<int>((((pixel & mask) >> shift) * 255 + max / 2) / max);
}

// An XImage as an RGB pixbuf. 32-bit TrueColor pixels (what every X
// server today gives) are read in place; anything else through XGetPixel.
GdkPixbuf* pixbuf_from_ximage(XImage* img) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, img->width, img->height);
  if (!pb) return nullptr;
  guchar* out = gdk_pixbuf_get_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const bool fast = img->bits_per_pixel == 32 && img->red_mask == 0xff0000 &&
                    img->green_mask == 0xff00 && img->blue_mask == 0xff;
  const bool lsb = img->byte_order == LSBFirst;
  for (int y = 0; y < img->height; ++y) {
    guchar* row = out + static_cast<size_t>(y) * stride;
    const auto* src =
        reinterpret_cast<const unsigned char*>(img->data) + static_cast<size_t>(y) * img->bytes_per_line;
    for (int x = 0; x < img->width; ++x) {
      if (fast) {
        const unsigned char* p = src + 4 * x;
        row[3 * x] = lsb ? p[2] : p[1];
        row[3 * x + 1] = lsb ? p[1] : p[2];
        row[3 * x + 2] = lsb ? p[0] : p[3];
      } else {
        const unsigned long px = XGetPixel(img, x, y);
        row[3 * x] = static_cast<guchar>(channel(px, img->red_mask));
        row[3 * x + 1] = static_cast<guchar>(channel(px, img->green_mask));
        row[3 * x + 2] = static_cast<guchar>(channel(px, img->blue_mask));
      }
    }
  }
  return pb;
}

// Encodes `pb` as PNG into the private directory and answers with it.
void answer_with_png(const std::string& qid, GdkPixbuf* pb) {
  auto fail = [&](const std::string& msg) { sock_write_line(got_line(qid, capture_fail_json(msg))); };
  gchar* buf = nullptr;
  gsize len = 0;
  const bool encoded = gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr);
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const std::string& dir = private_tmp_dir();
  const std::string path = dir + "/" + shot_file_name(::getpid(), qid);
  const bool written = encoded && !dir.empty() && write_private_file(path, std::string_view(buf, len));
  g_free(buf);
  if (!written) return fail("png write failed");
  sock_write_line(got_line(qid, image_file_json(path, w, h)));
}

// --- the desktop portal, where X11's root window cannot be read ----------

// Lives until both the request is answered and the call has returned: a
// portal can send the request's Response before its reply to the call,
// and a portal gone meanwhile turns that reply into an error.
struct PortalShot {
  std::string qid;
  std::vector<RootRect> frames;  // every display, application pixels
  size_t index = 0;              // the one asked for
  GDBusConnection* bus = nullptr;
  guint signal = 0;
  bool answered = false, call_done = false;
};

void portal_shot_free(PortalShot* p) {
  g_object_unref(p->bus);
  delete p;
}

// Answers once and lets the commands behind it run.
void portal_shot_end(PortalShot* p, GdkPixbuf* whole, const char* error) {
  if (p->answered) return;
  p->answered = true;
  if (p->signal) g_dbus_connection_signal_unsubscribe(p->bus, p->signal);
  p->signal = 0;
  std::optional<PixelBox> box;
  if (whole)
    box = display_in_desktop(p->frames, p->index, gdk_pixbuf_get_width(whole),
                             gdk_pixbuf_get_height(whole));
  if (whole && box) {
    GdkPixbuf* part = gdk_pixbuf_new_subpixbuf(whole, box->x, box->y, box->w, box->h);
    answer_with_png(p->qid, part);
    g_object_unref(part);
  } else {
    sock_write_line(got_line(p->qid, capture_fail_json(error ? error : "capture failed")));
  }
  release_commands();
  if (p->call_done) portal_shot_free(p);
}

void portal_shot_response(GDBusConnection*, const char*, const char*, const char*, const char*,
                          GVariant* params, gpointer data) {
  auto* p = static_cast<PortalShot*>(data);
  guint32 code = 2;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &code, &results);
  const char* uri = nullptr;
  if (results) g_variant_lookup(results, "uri", "&s", &uri);
  // A refusal (by the person or by the desktop's rules) is the missing
  // permission; a picture that cannot be read is a failed capture.
  if (code != 0 || !uri) {
    if (results) g_variant_unref(results);
    return portal_shot_end(p, nullptr, kNoShareableContent);
  }
  gchar* file = g_filename_from_uri(uri, nullptr, nullptr);
  if (results) g_variant_unref(results);
  GdkPixbuf* whole = file ? gdk_pixbuf_new_from_file(file, nullptr) : nullptr;
  g_free(file);
  // The picture is the portal's, kept where it put it: only our own copy
  // goes to the private directory.
  portal_shot_end(p, whole, nullptr);
  if (whole) g_object_unref(whole);
}

// Asks the portal (started on demand) for a picture of the whole desktop,
// without its dialog; the answer waits for the request's Response, and the
// commands behind it wait with it so that answers keep their order.
void capture_with_portal(PortalShot* p) {
  hold_commands();
  p->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!p->bus) {
    // Without a bus there is no portal.
    sock_write_line(got_line(p->qid, capture_fail_json(kNoShareableContent)));
    delete p;
    release_commands();
    return;
  }
  static unsigned counter = 0;
  const std::string token = "kivo_shot" + std::to_string(++counter);
  std::string sender = g_dbus_connection_get_unique_name(p->bus) + 1;  // without ':'
  for (char& c : sender)
    if (c == '.') c = '_';
  const std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
  // Subscribed before the call, so a quick answer is not missed.
  p->signal = g_dbus_connection_signal_subscribe(
      p->bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response",
      handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, portal_shot_response, p, nullptr);
  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&opts, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  g_dbus_connection_call(
      p->bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Screenshot", "Screenshot", g_variant_new("(sa{sv})", "", &opts),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* p = static_cast<PortalShot*>(data);
        GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
        p->call_done = true;
        if (p->answered) {
          if (v) g_variant_unref(v);
          return portal_shot_free(p);
        }
        // Otherwise the answer comes as the request's Response.
        if (v) return g_variant_unref(v);
        portal_shot_end(p, nullptr, kNoShareableContent);
      },
      p);
}

}  // namespace

bool x11_display_present() {
  GdkDisplay* d = gdk_display_get_default();
  return d && GDK_IS_X11_DISPLAY(d);
}

std::variant<DeviceRect, std::string> display_device_rect(int64_t display) {
  // Elsewhere the screen is the compositor's to give: capture goes through
  // the desktop portal, recording has no way.
  if (!x11_display_present()) return std::string(kNoShareableContent);
  const std::vector<ScreenFacts> screens = screen_list();
  std::vector<long> ids;
  for (const ScreenFacts& s : screens) ids.push_back(s.id);
  const int i = pick_display(ids, display);
  if (i < 0) return std::string("no such display");
  // GDK gives monitors in application pixels; the root window has device
  // pixels.
  const ScreenFacts& s = screens[static_cast<size_t>(i)];
  return DeviceRect{static_cast<int>(s.frame.x * s.scale), static_cast<int>(s.frame.y * s.scale),
                    static_cast<int>(s.frame.w * s.scale), static_cast<int>(s.frame.h * s.scale)};
}

std::optional<std::array<int, 3>> root_pixel(int x, int y) {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return std::nullopt;
  Display* dpy = GDK_DISPLAY_XDISPLAY(d);
  gdk_x11_display_error_trap_push(d);
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
  gdk_x11_display_error_trap_pop_ignored(d);
  if (!img) return std::nullopt;
  const unsigned long px = XGetPixel(img, 0, 0);
  std::array<int, 3> rgb = {channel(px, img->red_mask), channel(px, img->green_mask),
                            channel(px, img->blue_mask)};
  XDestroyImage(img);
  return rgb;
}

void do_capture(webview_t, std::unique_ptr<Req> req) {
  auto* r = static_cast<CaptureReq*>(req.get());
  auto fail = [&](const std::string& msg) { sock_write_line(got_line(r->qid, capture_fail_json(msg))); };
  if (!x11_display_present()) {
    const std::vector<ScreenFacts> screens = screen_list();
    std::vector<long> ids;
    auto* shot = new PortalShot{r->qid};
    for (const ScreenFacts& s : screens) {
      ids.push_back(s.id);
      shot->frames.push_back(s.frame);
    }
    const int i = pick_display(ids, r->display);
    if (i < 0) {
      delete shot;
      return fail("no such display");
    }
    shot->index = static_cast<size_t>(i);
    return capture_with_portal(shot);
  }
  auto where = display_device_rect(r->display);
  if (auto* msg = std::get_if<std::string>(&where)) return fail(*msg);
  const DeviceRect rect = std::get<DeviceRect>(where);

  GdkDisplay* d = gdk_display_get_default();
  Display* dpy = GDK_DISPLAY_XDISPLAY(d);
  // The root window's image has no pointer in it: X draws the cursor
  // apart from the windows' contents.
  gdk_x11_display_error_trap_push(d);
  XImage* img = rect.w > 0 && rect.h > 0
                    ? XGetImage(dpy, DefaultRootWindow(dpy), rect.x, rect.y,
                                static_cast<unsigned>(rect.w), static_cast<unsigned>(rect.h),
                                AllPlanes, ZPixmap)
                    : nullptr;
  gdk_x11_display_error_trap_pop_ignored(d);
  if (!img) return fail("capture failed");
  GdkPixbuf* pb = pixbuf_from_ximage(img);
  XDestroyImage(img);
  if (!pb) return fail("capture failed");
  answer_with_png(r->qid, pb);
  g_object_unref(pb);
}

}  // namespace kivo
