// The clipboard on GTK/X11 (the CLIPBOARD selection).
//
// X11 keeps no change counter, so the launcher counts ownership changes
// (XFixes selection notify, GTK's "owner-change") from its start; nothing
// polls the content. Reads ask the owner asynchronously under a held
// command queue (see AsyncReply): gtk_clipboard_wait_* would run a nested
// loop that runs later commands first, and would wait 30 s on a stalled
// owner. A snapshot is kept per change count, so re-reading an unchanged
// clipboard (a large image, say) asks the owner nothing.
#include <gdk/gdkx.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "core/link.h"
#include "services/clipboard.h"
#include "services/services_gtk.h"

namespace kivo {

namespace {

GtkClipboard* g_clipboard = nullptr;
ClipCounter g_clip;
ClipWatchState g_clip_watch;
guint g_clip_timer = 0;

// The source of the change last noted.
int64_t g_clip_src_count = -1;
std::string g_clip_src_json = "null";

// The PNG of the latest image snapshot, in a directory of our own: a
// predictable name in the shared temporary directory could be planted.
std::string g_clip_dir;
int64_t g_clip_png_count = -1;
std::string g_clip_png_path;
int64_t g_clip_png_w = 0, g_clip_png_h = 0;

// The last complete snapshot and the count it belongs to.
int64_t g_clip_cache_count = -1;
ClipFacts g_clip_cache;

void on_owner_change(GtkClipboard*, GdkEventOwnerChange* ev, gpointer) {
  // The new owner is ours when it is one of our own windows (GTK's
  // clipboard widget), not a foreign one.
  const bool ours =
      ev && ev->owner && gdk_window_get_window_type(ev->owner) != GDK_WINDOW_FOREIGN;
  g_clip.owner_changed(ours);
}

GtkClipboard* clipboard() {
  if (!g_clipboard) {
    g_clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    g_signal_connect(g_clipboard, "owner-change", G_CALLBACK(on_owner_change), nullptr);
  }
  return g_clipboard;
}

void clip_note_source(int64_t n) {
  if (n == g_clip_src_count) return;
  const std::optional<AppFacts> app = n == g_clip.self ? this_app() : frontmost_app();
  g_clip_src_json = app ? clip_source_json(app->name, app->bundle_id) : clip_source_json({}, {});
  g_clip_src_count = n;
}

bool ensure_dir() {
  if (g_clip_dir.empty()) g_clip_dir = private_tmp_dir();
  return !g_clip_dir.empty();
}

// Decodes an image; its PNG form (the bytes themselves when they are PNG)
// and pixel size, or nothing when it does not decode.
struct Png {
  std::string bytes;
  int w = 0, h = 0;
};
std::optional<Png> to_png(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                          bytes.size(), nullptr) &&
                  gdk_pixbuf_loader_close(loader, nullptr);
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<Png> out;
  if (pb) {
    Png p;
    p.w = gdk_pixbuf_get_width(pb);
    p.h = gdk_pixbuf_get_height(pb);
    if (is_png(bytes)) {
      p.bytes = bytes;
      out = std::move(p);
    } else {
      gchar* buf = nullptr;
      gsize len = 0;
      if (gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr)) {
        p.bytes.assign(buf, len);
        out = std::move(p);
      }
      g_free(buf);
    }
  }
  g_object_unref(loader);
  return out;
}

// Writes the snapshot file of change `n` from image bytes of any kind.
void store_png(int64_t n, const std::string& bytes) {
  if (n == g_clip_png_count) return;
  auto png = to_png(bytes);
  if (!png || !ensure_dir()) return;
  if (!g_clip_png_path.empty()) g_unlink(g_clip_png_path.c_str());
  g_clip_png_path.clear();
  g_clip_png_count = -1;
  const std::string path = g_clip_dir + "/" + clip_png_name(::getpid(), n);
  if (write_private_file(path, png->bytes)) {
    g_clip_png_path = path;
    g_clip_png_count = n;
    g_clip_png_w = png->w;
    g_clip_png_h = png->h;
  }
}

// The image/* targets gdk-pixbuf can read.
const std::set<std::string>& loadable_images() {
  static const std::set<std::string> types = [] {
    std::set<std::string> s;
    GSList* formats = gdk_pixbuf_get_formats();
    for (GSList* f = formats; f; f = f->next) {
      gchar** mimes = gdk_pixbuf_format_get_mime_types(static_cast<GdkPixbufFormat*>(f->data));
      for (gchar** m = mimes; m && *m; ++m) s.insert(*m);
      g_strfreev(mimes);
    }
    g_slist_free(formats);
    return s;
  }();
  return types;
}

std::string selection_bytes(GtkSelectionData* sd) {
  const gint n = sd ? gtk_selection_data_get_length(sd) : -1;
  if (n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(gtk_selection_data_get_data(sd)), size_t(n));
}

// HTML from some browsers comes as UTF-16 with a byte order mark.
std::string html_text(std::string bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    gchar* u = g_convert(bytes.data() + 2, bytes.size() - 2, "UTF-8", "UTF-16LE", nullptr,
                         nullptr, nullptr);
    std::string out = u ? u : "";
    g_free(u);
    return out;
  }
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  return bytes;
}

// Asks the owner for one target as a part of the reply.
void request(GtkClipboard* cb, const AsyncRef& r, const char* target,
             std::function<void(GtkSelectionData*)> done) {
  struct Ask {
    AsyncRef reply;
    std::function<void(GtkSelectionData*)> done;
  };
  async_part_begin(r);
  gtk_clipboard_request_contents(
      cb, gdk_atom_intern(target, FALSE),
      +[](GtkClipboard*, GtkSelectionData* sd, gpointer data) {
        std::unique_ptr<Ask> a(static_cast<Ask*>(data));
        if (!a->reply->done) a->done(sd);
        async_part_end(a->reply);
      },
      new Ask{r, std::move(done)});
}

struct Step {
  std::string target;
  std::function<void(GtkSelectionData*)> done;
};

void run_steps(GtkClipboard* cb, const AsyncRef& r, std::shared_ptr<std::vector<Step>> steps,
               size_t i) {
  if (i >= steps->size() || r->done) return;
  Step& step = (*steps)[i];
  request(cb, r, step.target.c_str(), [cb, r, steps, i](GtkSelectionData* sd) {
    (*steps)[i].done(sd);
    run_steps(cb, r, steps, i + 1);
  });
}

void read_snapshot(const std::string& qid, int64_t n) {
  GtkClipboard* cb = clipboard();
  auto facts = std::make_shared<ClipFacts>();
  facts->count = n;
  AsyncRef r = async_reply_start(qid, [facts, n](bool timed_out) {
    if (g_clip_png_count == n) {
      facts->image_path = g_clip_png_path;
      facts->image_w = g_clip_png_w;
      facts->image_h = g_clip_png_h;
    }
    clip_note_source(n);
    facts->source_json = g_clip_src_json;
    // A snapshot cut short by a stalled owner is not kept.
    if (!timed_out && g_clip.count == n) {
      g_clip_cache = *facts;
      g_clip_cache_count = n;
    }
    return clipboard_json(*facts);
  });
  request(cb, r, "TARGETS", [cb, r, facts, n](GtkSelectionData* sd) {
    // The targets are asked for one after the other: GTK loses an answer
    // now and then when several conversions of one selection overlap.
    auto steps = std::make_shared<std::vector<Step>>();
    auto ask = [steps](const char* target, std::function<void(GtkSelectionData*)> done) {
      steps->push_back({target, std::move(done)});
    };
    GdkAtom* atoms = nullptr;
    gint count = 0;
    if (!sd || !gtk_selection_data_get_targets(sd, &atoms, &count)) return;
    std::set<std::string> targets;
    for (gint i = 0; i < count; ++i) {
      gchar* name = gdk_atom_name(atoms[i]);
      targets.insert(name);
      g_free(name);
    }
    g_free(atoms);
    auto has = [&](const char* t) { return targets.count(t) > 0; };
    for (const std::string& t : targets)
      if (is_concealed_target(t)) facts->concealed = true;
    if (has("text/uri-list"))
      ask("text/uri-list", [facts](GtkSelectionData* d) {
        facts->paths = paths_from_uri_list(selection_bytes(d));
      });
    if (has("UTF8_STRING") || has("STRING") || has("TEXT") ||
        has("text/plain;charset=utf-8")) {
      const char* t = has("UTF8_STRING") ? "UTF8_STRING"
                      : has("text/plain;charset=utf-8") ? "text/plain;charset=utf-8"
                      : has("STRING") ? "STRING" : "TEXT";
      ask(t, [facts](GtkSelectionData* d) {
        if (!d || gtk_selection_data_get_length(d) < 0) return;
        guchar* text = gtk_selection_data_get_text(d);  // converts STRING's Latin-1
        if (text) facts->text = reinterpret_cast<char*>(text);
        g_free(text);
      });
    }
    if (has("text/html"))
      ask("text/html", [facts](GtkSelectionData* d) {
        facts->html = html_text(selection_bytes(d));
      });
    if (has("application/x-color"))
      ask("application/x-color", [facts](GtkSelectionData* d) {
        facts->color = color_text_from_rgba16(selection_bytes(d));
      });
    for (const char* t : {"chromium/x-source-url", "text/x-moz-url-priv"}) {
      if (!has(t)) continue;
      ask(t, [facts](GtkSelectionData* d) {
        std::string url = html_text(selection_bytes(d));
        const size_t nl = url.find_first_of("\r\n");
        if (nl != std::string::npos) url.resize(nl);
        facts->source_url = url;
      });
      break;
    }
    // The image: PNG when offered, else any kind gdk-pixbuf reads; fetched
    // once per change.
    if (g_clip_png_count != n) {
      std::string image;
      if (has("image/png")) {
        image = "image/png";
      } else {
        for (const std::string& t : targets)
          if (t.rfind("image/", 0) == 0 && loadable_images().count(t)) {
            image = t;
            break;
          }
      }
      if (!image.empty())
        ask(image.c_str(), [n](GtkSelectionData* d) {
          const std::string bytes = selection_bytes(d);
          if (!bytes.empty()) store_png(n, bytes);
        });
    }
    run_steps(cb, r, steps, 0);
  });
  async_settle(r);
}

// What a write offers, kept by the clipboard until another owner takes it.
struct Offer {
  std::string text, html, uri_list, gnome_files, png, color;
};

enum Info : guint { kText = 1, kHtml, kUris, kGnomeFiles, kPng, kColor };

void offer_get(GtkClipboard*, GtkSelectionData* sd, guint info, gpointer data) {
  const Offer& o = *static_cast<Offer*>(data);
  auto set = [&](const std::string& bytes, int format = 8) {
    gtk_selection_data_set(sd, gtk_selection_data_get_target(sd), format,
                           reinterpret_cast<const guchar*>(bytes.data()),
                           static_cast<gint>(bytes.size()));
  };
  switch (info) {
    case kText: gtk_selection_data_set_text(sd, o.text.data(), static_cast<gint>(o.text.size())); break;
    case kHtml: set(o.html); break;
    case kUris: set(o.uri_list); break;
    case kGnomeFiles: set(o.gnome_files); break;
    case kPng: set(o.png); break;
    case kColor: set(o.color, 16); break;
  }
}

}  // namespace

void clipboard_get(const std::string& qid, bool count_only) {
  clipboard();
  const int64_t n = g_clip.count;
  if (count_only) {
    sock_write_line("GOT " + qid + " " + clipboard_count_json(n));
    return;
  }
  if (n == g_clip_cache_count) {
    sock_write_line("GOT " + qid + " " + clipboard_json(g_clip_cache));
    return;
  }
  read_snapshot(qid, n);
}

void selected_text_get(const std::string& qid) {
  auto text = std::make_shared<std::optional<std::string>>();
  AsyncRef r = async_reply_start(qid, [text](bool) { return selected_text_json(*text); });
  async_part_begin(r);
  struct Ask {
    AsyncRef reply;
    std::shared_ptr<std::optional<std::string>> text;
  };
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_PRIMARY),
      +[](GtkClipboard*, const gchar* t, gpointer data) {
        std::unique_ptr<Ask> a(static_cast<Ask*>(data));
        if (t && !a->reply->done) *a->text = t;
        async_part_end(a->reply);
      },
      new Ask{r, text});
  async_settle(r);
}

void do_clip_write(webview_t, std::unique_ptr<Req> req) {
  auto& r = static_cast<ClipWriteReq&>(*req);
  GtkClipboard* cb = clipboard();
  auto* offer = new Offer;
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  if (!r.paths.empty()) {
    offer->uri_list = uri_list_for_paths(r.paths);
    offer->gnome_files = gnome_copied_files(r.paths);
    gtk_target_list_add(list, gdk_atom_intern_static_string("text/uri-list"), 0, kUris);
    gtk_target_list_add(list, gdk_atom_intern_static_string("x-special/gnome-copied-files"), 0,
                        kGnomeFiles);
  }
  const char* home = g_get_home_dir();
  if (auto bytes = decode_image_field(r.image, home ? home : "")) {
    // Only PNG is offered as image/png: other formats that decode are
    // converted, the rest dropped.
    if (auto png = to_png(*bytes)) {
      offer->png = std::move(png->bytes);
      gtk_target_list_add(list, gdk_atom_intern_static_string("image/png"), 0, kPng);
    }
  }
  if (!r.text.empty()) {
    offer->text = r.text;
    gtk_target_list_add_text_targets(list, kText);
  }
  if (!r.html.empty()) {
    offer->html = r.html;
    gtk_target_list_add(list, gdk_atom_intern_static_string("text/html"), 0, kHtml);
  }
  if (auto c = r.color.empty() ? std::nullopt : parse_hex_color(r.color)) {
    offer->color = rgba16_bytes(*c);
    gtk_target_list_add(list, gdk_atom_intern_static_string("application/x-color"), 0, kColor);
  }
  gint n = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
  bool taken = false;
  if (n > 0) {
    taken = gtk_clipboard_set_with_data(
        cb, targets, static_cast<guint>(n), offer_get,
        [](GtkClipboard*, gpointer data) { delete static_cast<Offer*>(data); }, offer);
    // A clipboard manager, where one runs, keeps the copy once we exit.
    if (taken) gtk_clipboard_set_can_store(cb, nullptr, 0);
  } else {
    // All empty: the clipboard is taken with nothing on it, which GtkClipboard
    // cannot do; a widget of ours owns the selection and offers no target.
    delete offer;
    static GtkWidget* const empty_owner = [] {
      GtkWidget* w = gtk_invisible_new();
      gtk_widget_realize(w);
      return w;
    }();
    gtk_clipboard_clear(cb);
    taken = gtk_selection_owner_set(empty_owner, GDK_SELECTION_CLIPBOARD, GDK_CURRENT_TIME);
    offer = nullptr;
  }
  if (taken)
    g_clip.own_write();
  else
    delete offer;
  gtk_target_table_free(targets, n);
  gtk_target_list_unref(list);
  clip_note_source(g_clip.count);
}

void do_clip_watch(webview_t, std::unique_ptr<Req> req) {
  const int interval = static_cast<ClipWatchReq&>(*req).interval;
  clipboard();
  if (g_clip_timer) {
    g_source_remove(g_clip_timer);
    g_clip_timer = 0;
  }
  if (interval < 1) return;
  g_clip_watch.seen = g_clip.count;
  g_clip_timer = g_timeout_add(static_cast<guint>(clip_watch_period(interval)), [](gpointer) -> gboolean {
    const int64_t n = g_clip.count;
    if (auto line = g_clip_watch.tick(n, g_clip.self)) {
      clip_note_source(n);
      sock_write_line(*line);
    }
    return G_SOURCE_CONTINUE;
  }, nullptr);
}

const std::string& private_tmp_dir() {
  static std::string dir;
  if (dir.empty()) {
    gchar* tmpl = g_build_filename(g_get_tmp_dir(), "kivojs-XXXXXX", nullptr);
    if (g_mkdtemp_full(tmpl, 0700)) dir = tmpl;
    g_free(tmpl);
  }
  return dir;
}

bool write_private_file(const std::string& path, std::string_view bytes) {
  // Written to a temporary name and renamed, so a reader never sees half.
  return g_file_set_contents_full(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr);
}

void clipboard_at_exit() {
  if (!g_clip_png_path.empty()) g_unlink(g_clip_png_path.c_str());
  if (!g_clip_dir.empty()) g_rmdir(g_clip_dir.c_str());
}

}  // namespace kivo
