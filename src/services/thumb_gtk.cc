// "THUMB": the launcher checks the file and hands the decoding to a
// short-lived copy of itself (kThumbHelperArg) that prints a PNG on its
// standard output, or a failure's text with status 2. A file that crashes
// or hangs a decoder then costs that process only: it is killed at the
// time limit and the backend gets an error object either way.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtk/gtk.h>
#include <poppler.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/link.h"
#include "services/capture.h"
#include "services/services_gtk.h"

namespace kivo {

namespace {

// --- the helper process ------------------------------------------------------

struct Made {
  GdkPixbuf* pb = nullptr;  // owned
  // Text for a failure. Both members can be empty, as when scaling runs out of memory in fit;
  // thumb_helper_main then reports "no thumbnail".
  std::string error;
};

// Scales a decoded picture into the box (never enlarging it).
GdkPixbuf* fit(GdkPixbuf* pb, int box) {
  // Takes over the caller's reference: the result is either the same pixbuf or a new one with the
  // old released, so callers must use only what is returned. A null result is possible if the
  // scaled copy can't be allocated.
  const PixelSize s = thumb_fit(gdk_pixbuf_get_width(pb), gdk_pixbuf_get_height(pb), box);
  if (s.w == gdk_pixbuf_get_width(pb) && s.h == gdk_pixbuf_get_height(pb)) return pb;
  GdkPixbuf* out = gdk_pixbuf_scale_simple(pb, s.w, s.h, GDK_INTERP_BILINEAR);
  g_object_unref(pb);
  return out;
}

// Frees the error, so err must not be used after the call. A null err, or one without a message,
// gives the fallback text.
std::string gerror_text(GError* err, const char* otherwise) {
  std::string t = err && err->message ? err->message : otherwise;
  if (err) g_error_free(err);
  return t;
}

// A fresh entry of the freedesktop thumbnail cache at least as large as
// the box: its "Thumb::MTime" is the file's modification time.
GdkPixbuf* from_cache(const std::string& path, int box) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return nullptr;
  gchar* md5 = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri, -1);
  g_free(uri);
  GdkPixbuf* found = nullptr;
  // Ordered from small to large, so the first match is the least data to decode and scale down. A
  // box of 200 skips "normal" and starts at "large"; a box over 1024 finds nothing here and the
  // file itself is decoded.
  static const std::pair<const char*, int> dirs[] = {
      {"normal", 128}, {"large", 256}, {"x-large", 512}, {"xx-large", 1024}};
  for (const auto& [name, side] : dirs) {
    if (side < box) continue;
    // The cache names an entry by the MD5 of the file's URI, which is why the path is turned into
    // a URI first.
    const std::string file =
        std::string(g_get_user_cache_dir()) + "/thumbnails/" + name + "/" + md5 + ".png";
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (!pb) continue;
    const char* mtime = gdk_pixbuf_get_option(pb, "tEXt::Thumb::MTime");
    // The stored time is decimal text in whole seconds, so it is compared as a string. An entry
    // without the option, or with another time, counts as stale and the next size is tried.
    if (mtime && std::to_string(static_cast<long long>(st.st_mtime)) == mtime) {
      found = pb;
      break;
    }
    g_object_unref(pb);
  }
  g_free(md5);
  return found;
}

Made image_thumb(const std::string& path, int box) {
  GError* err = nullptr;
  int w = 0, h = 0;
  // Reads just enough to learn the picture's size, without decoding it. If that fails, w and h
  // stay 0.
  gdk_pixbuf_get_file_info(path.c_str(), &w, &h);
  const PixelSize s = thumb_fit(w, h, box);
  // The target size already has the right proportions, so the loader is told not to keep the
  // aspect itself. Without a usable size the picture is loaded in full and the last fit call
  // shrinks it.
  GdkPixbuf* pb = s.w > 0 ? gdk_pixbuf_new_from_file_at_scale(path.c_str(), s.w, s.h, FALSE, &err)
                          : gdk_pixbuf_new_from_file(path.c_str(), &err);
  if (!pb) return {nullptr, gerror_text(err, "no thumbnail")};
  // Returns a new reference even when there is nothing to turn, so the old one is released in both
  // cases. A quarter turn swaps width and height, which still suits a square box.
  if (GdkPixbuf* turned = gdk_pixbuf_apply_embedded_orientation(pb)) {
    g_object_unref(pb);
    pb = turned;
  }
  return {fit(pb, box), {}};
}

Made pdf_thumb(const std::string& path, int box) {
  GError* err = nullptr;
  // Either this call or the Poppler one sets err, not both: the document is opened only if the URI
  // was made.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  PopplerDocument* doc = uri ? poppler_document_new_from_file(uri, nullptr, &err) : nullptr;
  g_free(uri);
  if (!doc) return {nullptr, gerror_text(err, "no thumbnail")};
  PopplerPage* page = poppler_document_get_n_pages(doc) > 0 ? poppler_document_get_page(doc, 0) : nullptr;
  if (!page) {
    g_object_unref(doc);
    return {nullptr, "no thumbnail"};
  }
  double pw = 0, ph = 0;
  poppler_page_get_size(page, &pw, &ph);
  // A page is drawn to fill the box whatever its size in points.
  const double scale = pw > 0 && ph > 0 ? std::min(box / pw, box / ph) : 1;
  // Rounds to the nearest pixel and keeps at least one, so a very long, thin page still gets a
  // valid surface. A 612 by 792 page in a box of 256 has scale 0.323 and becomes 198 by 256.
  const int w = std::max(1, static_cast<int>(pw * scale + 0.5)),
            h = std::max(1, static_cast<int>(ph * scale + 0.5));
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surf);
  // Poppler draws only the page's own marks, so without this white ground the paper would come out
  // transparent.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_scale(cr, scale, scale);
  poppler_page_render(page, cr);
  cairo_destroy(cr);
  GdkPixbuf* pb = gdk_pixbuf_get_from_surface(surf, 0, 0, w, h);
  cairo_surface_destroy(surf);
  g_object_unref(page);
  g_object_unref(doc);
  if (!pb) return {nullptr, "no thumbnail"};
  return {pb, {}};
}

// Prerolls a pipeline in the paused state, where the sink holds one decoded frame without playing,
// then copies that frame into a pixbuf. The caps force packed RGB, which matches the pixbuf's
// layout, and square pixels, so anamorphic video isn't squeezed.
Made video_thumb(const std::string& path, int box) {
  if (!gst_init_check(nullptr, nullptr, nullptr)) return {nullptr, "no thumbnail"};
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  const std::string desc = std::string("uridecodebin uri=\"") + (uri ? uri : "") +
                           "\" ! videoconvert ! videoscale"
                           " ! video/x-raw,format=RGB,pixel-aspect-ratio=1/1 ! appsink name=sink";
  g_free(uri);
  GError* err = nullptr;
  GstElement* p = gst_parse_launch(desc.c_str(), &err);
  if (!p || err) {
    if (p) gst_object_unref(p);
    return {nullptr, gerror_text(err, "no thumbnail")};
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "sink");
  GstBus* bus = gst_element_get_bus(p);
  // Takes the first error posted on the bus as the text. A plain timeout posts none, so the
  // default stays.
  auto bus_error = [&]() {
    GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    std::string text = "no thumbnail";
    if (m) {
      GError* e = nullptr;
      gst_message_parse_error(m, &e, nullptr);
      text = gerror_text(e, "no thumbnail");
      gst_message_unref(m);
    }
    return text;
  };
  Made made;
  const GstClockTime wait = 10 * GST_SECOND;
  // The state change usually finishes asynchronously, so the second call waits for the preroll.
  // Anything but success within the wait, including a timeout, is a failure.
  if (gst_element_set_state(p, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE ||
      gst_element_get_state(p, nullptr, nullptr, wait) != GST_STATE_CHANGE_SUCCESS) {
    made.error = bus_error();
  } else {
    // A frame a little way in says more than the first, often black, one.
    gint64 dur = 0;
    if (gst_element_query_duration(p, GST_FORMAT_TIME, &dur) && dur > 0) {
      // Seeks to a third of the duration but at most one second in: a 90 s clip uses 1 s, a 1.5 s
      // clip 0.5 s. The flush drops the first prerolled frame, and the key unit flag snaps to a
      // keyframe.
      gst_element_seek_simple(p, GST_FORMAT_TIME,
                              GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                              std::min<gint64>(dur / 3, GST_SECOND));
      // The flushing seek starts a new preroll; its result isn't checked, because the pull below
      // has its own wait and reports a missing frame.
      gst_element_get_state(p, nullptr, nullptr, wait);
    }
    GstSample* sample = gst_app_sink_try_pull_preroll(GST_APP_SINK(sink), wait);
    GstVideoInfo info;
    GstMapInfo map;
    if (!sample) {
      made.error = bus_error();
    } else if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) ||
               !gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ)) {
      made.error = "no thumbnail";
    } else {
      GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, info.width, info.height);
      const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
      // Rows are copied one at a time since both sides may pad them differently: 5 pixels are 15
      // bytes, but a row can take 16. Only the pixel bytes are copied.
      for (int y = 0; pb && y < info.height; ++y)
        std::memcpy(gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb),
                    map.data + static_cast<size_t>(y) * stride, static_cast<size_t>(info.width) * 3);
      gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
      if (pb) made.pb = fit(pb, box);
      else made.error = "no thumbnail";
    }
    if (sample) gst_sample_unref(sample);
  }
  // An element must be back in the null state before its last reference goes, so this comes ahead
  // of the unrefs on success and failure alike.
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(sink);
  gst_object_unref(p);
  return made;
}

// Any other file: its content type's icon from the icon theme.
Made icon_thumb(const char* content_type, int box) {
  GIcon* icon = g_content_type_get_icon(content_type);
  GtkIconTheme* theme = gtk_icon_theme_new();
  // The forced size makes the theme scale the icon to the box, so the result isn't passed through
  // fit.
  GtkIconInfo* info = icon ? gtk_icon_theme_lookup_by_gicon(theme, icon, box, GTK_ICON_LOOKUP_FORCE_SIZE)
                           : nullptr;
  GError* err = nullptr;
  GdkPixbuf* pb = info ? gtk_icon_info_load_icon(info, &err) : nullptr;
  if (info) g_object_unref(info);
  g_object_unref(theme);
  if (icon) g_object_unref(icon);
  if (!pb) return {nullptr, gerror_text(err, "no thumbnail")};
  return {pb, {}};
}

// Tries the cheapest source first: the cache, then a decoder picked by type, then the icon. Images
// are recognised by whether gdk-pixbuf can read the header rather than by MIME type, so any format
// with an installed loader works.
Made make_thumb(const std::string& path, int box) {
  if (GdkPixbuf* cached = from_cache(path, box)) return {fit(cached, box), {}};
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* fi = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                    G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  g_object_unref(file);
  // Copied into a string because the text belongs to fi, which is released next. A failed query
  // falls back to the generic binary type.
  const std::string type = fi && g_file_info_get_content_type(fi) ? g_file_info_get_content_type(fi)
                                                                   : "application/octet-stream";
  if (fi) g_object_unref(fi);
  gchar* mime = g_content_type_get_mime_type(type.c_str());
  const std::string m = mime ? mime : "";
  g_free(mime);
  if (m == "application/pdf") return pdf_thumb(path, box);
  if (m.rfind("video/", 0) == 0) return video_thumb(path, box);
  if (gdk_pixbuf_get_file_info(path.c_str(), nullptr, nullptr)) return image_thumb(path, box);
  return icon_thumb(type.c_str(), box);
}

// --- the launcher's side -----------------------------------------------------

struct ThumbJob {
  // One job lives from make_thumbnail until thumb_done deletes it, and the timer holds a bare
  // pointer to it meanwhile.
  ThumbDone done;
  GSubprocess* proc = nullptr;
  guint timer = 0;
  bool timed_out = false;
};

void thumb_done(GObject* src, GAsyncResult* res, gpointer data) {
  std::unique_ptr<ThumbJob> job(static_cast<ThumbJob*>(data));
  // The timer must go before the job is freed, or it would fire on a dead pointer. Zero means it
  // has already fired and removed itself.
  if (job->timer) g_source_remove(job->timer);
  GBytes* out = nullptr;
  g_subprocess_communicate_finish(G_SUBPROCESS(src), res, &out, nullptr, nullptr);
  std::string bytes;
  if (out) {
    gsize n = 0;
    const auto* d = static_cast<const char*>(g_bytes_get_data(out, &n));
    bytes.assign(d ? d : "", n);
    g_bytes_unref(out);
  }
  const bool exited = g_subprocess_get_if_exited(job->proc);
  // A helper ended by a signal has no exit status; -1 stands for that and leads to the "could not
  // be read" text.
  const int status = exited ? g_subprocess_get_exit_status(job->proc) : -1;
  g_object_unref(job->proc);
  // Checked first, since the forced exit would otherwise look like a crash.
  if (job->timed_out) return job->done({}, "no thumbnail (the file took too long to read)");
  if (status == 2 && !bytes.empty()) return job->done({}, bytes);
  if (status != 0 || !png_size(bytes)) return job->done({}, "no thumbnail (the file could not be read)");
  job->done(bytes, {});
}

}  // namespace

int thumb_helper_main(int argc, char** argv) {
  if (argc < 4) return 2;
  // Belt and braces: the launcher kills it at the limit too.
  alarm(kThumbLimitMs / 1000 + 1);
  // URIs need an absolute path.
  gchar* abs = g_canonicalize_filename(argv[2], nullptr);
  const std::string path = abs;
  g_free(abs);
  // Text that isn't a number gives 0, and then, as for a negative value, thumb_box(0) supplies the
  // size.
  const int box = std::atoi(argv[3]);
  Made made = make_thumb(path, box > 0 ? box : thumb_box(0));
  gchar* buf = nullptr;
  gsize len = 0;
  if (made.pb && !gdk_pixbuf_save_to_buffer(made.pb, &buf, &len, "png", nullptr, nullptr))
    made.error = "png write failed";
  if (made.pb) g_object_unref(made.pb);
  if (made.error.empty() && !buf) made.error = "no thumbnail";
  if (!made.error.empty()) {
    std::fwrite(made.error.data(), 1, made.error.size(), stdout);
    g_free(buf);
    return 2;
  }
  std::fwrite(buf, 1, len, stdout);
  g_free(buf);
  return std::fflush(stdout) == 0 ? 0 : 2;
}

void make_thumbnail(const std::string& path, int box, ThumbDone done) {
  char exe[4096];
  // readlink adds no terminator, so one byte is kept free for the zero written below.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return done({}, "no thumbnail");
  exe[n] = 0;
  const std::string box_arg = std::to_string(box);
  // The decoders' own complaints stay out of the launcher's diagnostics.
  GError* err = nullptr;
  // Arguments go straight to the new process with no shell between, so spaces or quotes in the
  // path need no escaping.
  GSubprocess* proc = g_subprocess_new(
      GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), &err,
      exe, kThumbHelperArg, path.c_str(), box_arg.c_str(), nullptr);
  // Here, as when readlink fails, done runs before this function returns; otherwise it runs later
  // from the main loop.
  if (!proc) return done({}, gerror_text(err, "no thumbnail"));
  auto* job = new ThumbJob{std::move(done), proc};
  job->timer = g_timeout_add(kThumbLimitMs, [](gpointer d) -> gboolean {
    auto* j = static_cast<ThumbJob*>(d);
    // Returning G_SOURCE_REMOVE destroys the source, so the id is cleared to keep thumb_done from
    // removing it again. Killing the process makes the pending communicate call finish, and
    // thumb_done does the rest.
    j->timer = 0;
    j->timed_out = true;
    g_subprocess_force_exit(j->proc);
    return G_SOURCE_REMOVE;
  }, job);
  g_subprocess_communicate_async(proc, nullptr, nullptr, thumb_done, job);
}

void do_thumb(webview_t, std::unique_ptr<Req> req) {
  auto* r = static_cast<ThumbReq*>(req.get());
  const std::string qid = r->qid;
  if (!g_file_test(r->path.c_str(), G_FILE_TEST_EXISTS))
    return sock_write_line(got_line(qid, capture_fail_json("no such file: " + r->path)));
  // Captures a copy of qid, because the request is freed when do_thumb returns, usually before the
  // answer arrives.
  make_thumbnail(r->path, thumb_box(r->size), [qid](const std::string& png, const std::string& error) {
    auto reply = [&](const std::string& json) { sock_write_line(got_line(qid, json)); };
    if (png.empty()) return reply(capture_fail_json(error));
    // Has a value here: thumb_done passes on bytes only after png_size accepted them.
    const auto size = png_size(png);
    const std::string& dir = private_tmp_dir();
    const std::string path = dir + "/" + thumb_file_name(::getpid(), qid);
    // The empty directory is tested first, so nothing is written to a path that would start at the
    // root.
    if (dir.empty() || !write_private_file(path, png)) return reply(capture_fail_json("png write failed"));
    reply(image_file_json(path, size->w, size->h));
  });
}

}  // namespace kivo
