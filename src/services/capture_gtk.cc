// "CAPTURE" on X11: the monitor's rectangle read from the root window.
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

}  // namespace

bool x11_display_present() {
  GdkDisplay* d = gdk_display_get_default();
  return d && GDK_IS_X11_DISPLAY(d);
}

std::variant<DeviceRect, std::string> display_device_rect(int64_t display) {
  // Wayland and other displays would need the desktop portal's screenshot
  // call; not built.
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

  gchar* buf = nullptr;
  gsize len = 0;
  const bool encoded = gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr);
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  g_object_unref(pb);
  const std::string& dir = private_tmp_dir();
  const std::string path = dir + "/" + shot_file_name(::getpid(), r->qid);
  const bool written = encoded && !dir.empty() && write_private_file(path, std::string_view(buf, len));
  g_free(buf);
  if (!written) return fail("png write failed");
  sock_write_line(got_line(r->qid, image_file_json(path, w, h)));
}

}  // namespace kivo
