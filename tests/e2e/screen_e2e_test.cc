// Screenshots and screen recordings of the test display, with one launcher
// showing a page of known colours, words and a block that changes colour
// every frame. What the files hold is read back with gdk-pixbuf and
// GStreamer's own tools, not taken from the launcher's word.
#include <gtest/gtest.h>
#include <cairo-pdf.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "fixture.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kivo::test {
namespace {

using nlohmann::json;

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>screen</title><style>
  html, body { margin: 0; background: #ffffff; }
  #words { position: absolute; left: 8px; top: 4px; font: bold 48px sans-serif; color: #000; }
  #pick { position: absolute; left: 600px; top: 100px; width: 120px; height: 120px; background: #3a7bd5; }
  #anim { position: absolute; left: 0; top: 240px; width: 100%; height: 400px; }
</style></head><body>
<div id="words">KIVO SCREEN TEST</div><div id="pick"></div><div id="anim"></div>
<script>
  let n = 0;
  (function step() {
    n = (n + 7) % 360;
    if (!window.held)
      document.getElementById('anim').style.background = 'hsl(' + n + ',80%,' + (30 + n / 9) + '%)';
    requestAnimationFrame(step);
  })();
</script></body></html>)";

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command; its standard output, or nothing when it failed.
std::optional<std::string> shell(const std::string& cmd) {
  const std::string out = make_temp_dir() + "/out";
  Process p({"/bin/sh", "-c", cmd + " > " + out + " 2>&1"}, {});
  if (p.wait_exit(60s) != 0) return std::nullopt;
  return read_all(out);
}

struct Rgb {
  int r = -1, g = -1, b = -1;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Rgb& c) {
  return o << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

struct Image {
  std::shared_ptr<GdkPixbuf> pb;
  int w() const { return pb ? gdk_pixbuf_get_width(pb.get()) : 0; }
  int h() const { return pb ? gdk_pixbuf_get_height(pb.get()) : 0; }
  Rgb at(int x, int y) const {
    if (!pb || x < 0 || y < 0 || x >= w() || y >= h()) return {};
    const guchar* p = gdk_pixbuf_get_pixels(pb.get()) + y * gdk_pixbuf_get_rowstride(pb.get()) +
                      x * gdk_pixbuf_get_n_channels(pb.get());
    return {p[0], p[1], p[2]};
  }
};
Image load_image(const std::string& path) {
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  return {std::shared_ptr<GdkPixbuf>(pb, [](GdkPixbuf* p) { if (p) g_object_unref(p); })};
}

// The colour of one pixel of the screen.
Rgb screen_pixel(int x, int y) {
  ::Display* d = display();
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return {};
  const unsigned long p = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  return {int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255)};
}

class Screen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(make_temp_dir());
    write_file(*dir_ + "/screen.html", kPage);
    b_ = new Backend();
    ASSERT_TRUE(b_->start(*dir_ + "/screen.html", {"screen", "1000x700"},
                          {{"XDG_CACHE_HOME", *dir_ + "/cache"}}));
    ASSERT_TRUE(b_->wait_page_ready());
    auto win = wait_window(b_->launcher().pid(), [](const XWindowInfo& w) { return w.viewable; });
    ASSERT_TRUE(win);
    win_ = new XWindowInfo(*win);
    // The page is on the screen once its blue block is.
    ASSERT_TRUE(poll_until([] { return screen_pixel(sx(660), sy(160)) == Rgb{0x3a, 0x7b, 0xd5}; }, 30s))
        << "the page was not drawn";
  }
  static void TearDownTestSuite() {
    delete b_;
    delete win_;
    delete dir_;
    b_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(win_, nullptr) << "no launcher"; }
  void TearDown() override {
    if (HasFailure())
      std::fprintf(stderr, "launcher said:\n%s\n", b_->launcher().stderr_text().c_str());
  }

  // Sends `line` (with "%q" standing for a fresh query id) and waits for
  // its answer.
  static json ask(const std::string& cmd, std::chrono::milliseconds within = 30s) {
    const std::string qid = "q" + std::to_string(++qn_);
    b_->send(std::regex_replace(cmd, std::regex("%q"), qid));
    return answers({qid}, within)[qid];
  }
  // Waits for the answers of every query id in `qids`, in whatever order.
  static std::map<std::string, json> answers(const std::set<std::string>& qids,
                                             std::chrono::milliseconds within = 30s) {
    std::map<std::string, json> got;
    while (got.size() < qids.size()) {
      auto line = b_->read_line(within);
      if (!line) break;
      if (line->rfind("GOT ", 0) != 0) continue;
      const size_t sp = line->find(' ', 4);
      const std::string qid = line->substr(4, sp - 4);
      if (!qids.count(qid)) continue;
      EXPECT_FALSE(got.count(qid)) << "answered twice: " << *line;
      got[qid] = json::parse(line->substr(sp + 1), nullptr, false);
    }
    for (const std::string& q : qids)
      if (!got.count(q)) got[q] = "<no answer>";
    return got;
  }
  static std::string next_qid() { return "q" + std::to_string(++qn_); }

  // Where the page's (x, y) is on the screen.
  static int sx(int x) { return win_->x + x; }
  static int sy(int y) { return win_->y + kMenuBarHeight + y; }

  static Backend* b_;
  static XWindowInfo* win_;
  static std::string* dir_;
  static int qn_;
};
Backend* Screen::b_ = nullptr;
XWindowInfo* Screen::win_ = nullptr;
std::string* Screen::dir_ = nullptr;
int Screen::qn_ = 0;

TEST_F(Screen, CaptureWritesTheWholeDisplayWithThePageInPlace) {
  const std::string qid = next_qid();
  b_->send("CAPTURE " + qid);
  json a = answers({qid})[qid];
  ASSERT_EQ(a.value("ok", false), true) << a.dump();
  const std::string path = a["path"];
  EXPECT_EQ(a["width"], 1280);
  EXPECT_EQ(a["height"], 800);
  EXPECT_NE(path.find("/kivojs-shot-" + std::to_string(b_->launcher().pid()) + "-" + qid + ".png"),
            std::string::npos) << path;
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Image img = load_image(path);
  ASSERT_EQ(img.w(), 1280);
  ASSERT_EQ(img.h(), 800);
  EXPECT_EQ(img.at(sx(660), sy(160)), (Rgb{0x3a, 0x7b, 0xd5}));
  EXPECT_EQ(img.at(sx(900), sy(150)), (Rgb{255, 255, 255}));
  EXPECT_NE(img.at(sx(400), sy(400)), (Rgb{255, 255, 255}));  // the animated block
}

TEST_F(Screen, CaptureFilesAreOnePerQueryIdAndUnknownDisplaysFail) {
  const std::string q1 = next_qid(), q2 = next_qid();
  b_->send("CAPTURE " + q1 + " 0");
  b_->send("CAPTURE " + q2);
  auto a = answers({q1, q2});
  ASSERT_TRUE(a[q1].value("ok", false)) << a[q1].dump();
  ASSERT_TRUE(a[q2].value("ok", false)) << a[q2].dump();
  const std::string p1 = a[q1]["path"], p2 = a[q2]["path"];
  EXPECT_NE(p1, p2);
  EXPECT_TRUE(path_exists(p1));
  EXPECT_TRUE(path_exists(p2));

  // The same query id again writes the same file anew.
  write_file(p1, "stale");
  b_->send("CAPTURE " + q1);
  json again = answers({q1})[q1];
  EXPECT_EQ(again.value("path", ""), p1);
  EXPECT_EQ(load_image(p1).w(), 1280);

  // The display ids are those "GET screens" gives.
  json screens = ask("GET %q screens");
  ASSERT_TRUE(screens.is_array() && !screens.empty()) << screens.dump();
  const long id = screens[0].value("id", 0L);
  if (id != 0) {
    json by_id = ask("CAPTURE %q " + std::to_string(id));
    EXPECT_EQ(by_id.value("width", 0), 1280) << by_id.dump();
  }
  EXPECT_EQ(ask("CAPTURE %q 987654"), json::parse(R"({"ok":false,"error":"no such display"})"));
}

TEST_F(Screen, OcrReadsTheWordsOfAScreenshotInPlace) {
  json shot = ask("CAPTURE %q");
  ASSERT_TRUE(shot.value("ok", false)) << shot.dump();
  const std::string png = shot["path"];
  const std::string text_file = *dir_ + "/notes.txt";
  write_file(text_file, "just some words, no image\n");

  // Two at once are both answered, each with its own result.
  const std::string q1 = next_qid(), q2 = next_qid(), q3 = next_qid();
  b_->send("OCR " + q1 + " " + png);
  b_->send("OCR " + q2 + " " + png);
  b_->send("OCR " + q3 + " " + text_file);
  auto a = answers({q1, q2, q3}, 120s);
  for (const std::string& q : {q1, q2}) {
    SCOPED_TRACE(q);
    const json& r = a[q];
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    const std::string text = r["text"];
    EXPECT_NE(text.find("KIVO SCREEN TEST"), std::string::npos) << text;
    bool found = false;
    for (const json& block : r["blocks"]) {
      if (block["text"].get<std::string>().find("KIVO SCREEN") == std::string::npos) continue;
      found = true;
      // The line's box is where the page puts the words (its top may
      // take in the menu bar above), as fractions of the whole screen,
      // top-left origin.
      const json& box = block["box"];
      const double top = box["y"], bottom = top + box["height"].get<double>();
      EXPECT_NEAR(box["x"].get<double>(), sx(8) / 1280.0, 0.02) << block.dump();
      EXPECT_GE(top, win_->y / 800.0 - 0.01) << block.dump();
      EXPECT_LE(top, sy(20) / 800.0) << block.dump();
      EXPECT_NEAR(bottom, sy(56) / 800.0, 0.02) << block.dump();
      EXPECT_GT(block["confidence"].get<double>(), 0.5) << block.dump();
      EXPECT_LE(block["confidence"].get<double>(), 1.0) << block.dump();
    }
    EXPECT_TRUE(found) << r.dump();
  }
  EXPECT_EQ(a[q3].value("ok", true), false) << a[q3].dump();
  EXPECT_TRUE(a[q3]["error"].is_string()) << a[q3].dump();
  EXPECT_EQ(ask("OCR %q " + *dir_ + "/missing.png").value("ok", true), false);
}

// A one-colour PNG.
void write_png(const std::string& path, int w, int h, Rgb c,
               const std::vector<std::pair<std::string, std::string>>& text = {}) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  gdk_pixbuf_fill(pb, static_cast<guint32>(c.r) << 24 | c.g << 16 | c.b << 8 | 0xff);
  std::vector<char*> keys, values;
  for (const auto& [k, v] : text) {
    keys.push_back(const_cast<char*>(k.c_str()));
    values.push_back(const_cast<char*>(v.c_str()));
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  gdk_pixbuf_savev(pb, path.c_str(), "png", keys.data(), values.data(), nullptr);
  g_object_unref(pb);
}

// A PDF whose first page is 200×100 points of red.
void write_pdf(const std::string& path) {
  cairo_surface_t* s = cairo_pdf_surface_create(path.c_str(), 200, 100);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_paint(cr);
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

void write_prefix(const std::string& from, const std::string& to, double fraction) {
  const std::string all = read_all(from);
  write_file(to, all.substr(0, static_cast<size_t>(all.size() * fraction)));
}

// How many different colours a picture has.
size_t colours(const Image& img) {
  std::set<std::tuple<int, int, int>> seen;
  for (int y = 0; y < img.h(); y += 2)
    for (int x = 0; x < img.w(); x += 2) {
      const Rgb c = img.at(x, y);
      seen.insert({c.r, c.g, c.b});
    }
  return seen.size();
}

TEST_F(Screen, ThumbnailsOfImagesPdfsVideosAndOtherFiles) {
  const std::string d = *dir_;
  write_png(d + "/wide.png", 1000, 500, {20, 200, 40});
  write_png(d + "/small.png", 50, 30, {20, 200, 40});
  write_pdf(d + "/doc.pdf");
  write_prefix(d + "/doc.pdf", d + "/cut.pdf", 0.5);
  ASSERT_TRUE(shell("gst-launch-1.0 -q videotestsrc num-buffers=45 ! video/x-raw,width=320,height=240"
                    " ! x264enc ! mp4mux ! filesink location=" + d + "/clip.mp4"));
  write_prefix(d + "/clip.mp4", d + "/cut.mp4", 0.3);
  write_file(d + "/notes.txt", "some text\n");
  // A named pipe nobody writes to: whatever reads it waits for ever. The
  // helper is killed at its time limit; the other thumbnails do not wait.
  ASSERT_EQ(::mkfifo((d + "/stuck.png").c_str(), 0600), 0);
  const std::string stuck = next_qid();
  b_->send("THUMB " + stuck + " " + d + "/stuck.png\t64");

  struct Case {
    std::string file;
    int size;
    int w, h;  // of the thumbnail; 0: only at most the box
    std::optional<Rgb> middle;
  } good[] = {
      {"wide.png", 64, 128, 64, Rgb{20, 200, 40}},
      {"wide.png", 0, 512, 256, Rgb{20, 200, 40}},
      {"small.png", 64, 50, 30, Rgb{20, 200, 40}},  // not enlarged
      {"doc.pdf", 64, 128, 64, Rgb{255, 0, 0}},
      {"clip.mp4", 100, 200, 150, std::nullopt},
      {"notes.txt", 32, 0, 0, std::nullopt},      // its type's icon
  };
  std::map<std::string, const Case*> by_qid;
  for (const Case& c : good) {
    const std::string qid = next_qid();
    by_qid[qid] = &c;
    b_->send("THUMB " + qid + " " + d + "/" + c.file + "\t" + std::to_string(c.size));
  }
  std::set<std::string> qids;
  for (const auto& [q, c] : by_qid) qids.insert(q);
  auto a = answers(qids, 60s);
  for (const auto& [q, c] : by_qid) {
    SCOPED_TRACE(c->file + " at " + std::to_string(c->size));
    const json& r = a[q];
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    const std::string path = r["path"];
    EXPECT_NE(path.find("/kivojs-thumb-" + std::to_string(b_->launcher().pid()) + "-" + q + ".png"),
              std::string::npos);
    const Image img = load_image(path);
    EXPECT_EQ(img.w(), r["width"].get<int>());
    EXPECT_EQ(img.h(), r["height"].get<int>());
    if (c->w) {
      EXPECT_EQ(img.w(), c->w);
      EXPECT_EQ(img.h(), c->h);
    } else {
      EXPECT_GT(img.w(), 0);
      EXPECT_LE(img.w(), 2 * c->size);
      EXPECT_LE(img.h(), 2 * c->size);
    }
    if (c->middle) EXPECT_EQ(img.at(img.w() / 2, img.h() / 2), *c->middle);
    if (c->file == "clip.mp4") EXPECT_GT(colours(img), 4u);
  }

  // Broken files give an error object, missing ones their own text, and
  // the launcher goes on answering.
  for (const char* broken : {"cut.pdf", "cut.mp4"}) {
    json r = ask("THUMB %q " + d + "/" + broken + "\t64");
    EXPECT_EQ(r.value("ok", true), false) << broken << ": " << r.dump();
    EXPECT_TRUE(r["error"].is_string()) << r.dump();
  }
  const json late = answers({stuck}, 60s)[stuck];
  EXPECT_EQ(late.value("ok", true), false) << late.dump();
  EXPECT_NE(late.value("error", "").find("too long"), std::string::npos) << late.dump();
  const json missing = {{"ok", false}, {"error", "no such file: " + d + "/none \"here\".png"}};
  EXPECT_EQ(ask("THUMB %q " + d + "/none \"here\".png\t64"), missing);
  EXPECT_TRUE(ask("THUMB %q " + d + "/small.png").value("ok", false));
}

TEST_F(Screen, AFreshThumbnailCacheEntryIsUsed) {
  const std::string file = *dir_ + "/cached.png";
  write_png(file, 400, 200, {20, 200, 40});
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  gchar* md5 = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri, -1);
  const std::string cache = *dir_ + "/cache/thumbnails/large";
  ASSERT_TRUE(shell("mkdir -p " + cache));
  write_png(cache + "/" + md5 + ".png", 256, 128, {250, 0, 250},
            {{"tEXt::Thumb::URI", uri}, {"tEXt::Thumb::MTime", std::to_string(st.st_mtime)}});
  g_free(uri);
  g_free(md5);

  json r = ask("THUMB %q " + file + "\t64");
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  Image img = load_image(r["path"]);
  EXPECT_EQ(img.w(), 128);
  EXPECT_EQ(img.at(64, 32), (Rgb{250, 0, 250}));

  // Once the file changes, the entry is stale and the file itself is read.
  write_png(file, 400, 200, {20, 200, 41});
  struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtime + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  r = ask("THUMB %q " + file + "\t64");
  img = load_image(r.value("path", ""));
  EXPECT_EQ(img.at(64, 32), (Rgb{20, 200, 41}));
}

// Whether another client holds the pointer (the sampler's grab): our own
// grab is then refused.
bool pointer_grabbed() {
  ::Display* d = display();
  const int r = XGrabPointer(d, DefaultRootWindow(d), False, ButtonPressMask, GrabModeAsync,
                             GrabModeAsync, None, None, CurrentTime);
  if (r == GrabSuccess) XUngrabPointer(d, CurrentTime);
  XSync(d, False);
  return r == AlreadyGrabbed;
}

TEST_F(Screen, PickColorSamplesAClickedPixelAndCancelsOnEscapeOrRightClick) {
  struct Case {
    std::string act;  // xdotool, once the sampler holds the pointer
    json color;
  } cases[] = {
      {"mousemove " + std::to_string(sx(660)) + " " + std::to_string(sy(160)) + " click 1",
       "#3a7bd5"},
      {"mousemove " + std::to_string(sx(900)) + " " + std::to_string(sy(150)) + " click 1",
       "#ffffff"},
      {"key Escape", nullptr},
      {"mousemove " + std::to_string(sx(660)) + " " + std::to_string(sy(160)) + " click 3",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.act);
    const std::string qid = next_qid();
    b_->send("PICKCOLOR " + qid);
    ASSERT_TRUE(poll_until(pointer_grabbed, 20s));
    ASSERT_TRUE(xdotool(c.act));
    EXPECT_EQ(answers({qid})[qid], (json{{"ok", true}, {"color", c.color}}));
    EXPECT_TRUE(poll_until([] { return !pointer_grabbed(); }, 20s));
  }
}

// Whether the keyboard focus is in `window` (or a window inside it).
bool has_focus(unsigned long window) {
  ::Display* d = display();
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  for (Window w = focus; w && w != DefaultRootWindow(d);) {
    if (w == window) return true;
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return false;
    if (kids) XFree(kids);
    w = parent;
  }
  return false;
}

TEST_F(Screen, QuickLookPreviewsFilesInAWindowOfItsOwn) {
  const std::string d = *dir_;
  write_png(d + "/green.png", 300, 200, {20, 200, 40});
  write_png(d + "/red.png", 300, 200, {220, 10, 10});
  const pid_t pid = b_->launcher().pid();
  auto middle = [](const XWindowInfo& w) { return screen_pixel(w.x + w.width / 2, w.y + w.height / 2); };

  b_->send("QUICKLOOK " + d + "/green.png\t" + d + "/red.png\t" + d + "/gone.png");
  auto win = wait_window_titled(pid, "green.png", [&](const XWindowInfo& w) {
    return w.viewable && middle(w) == Rgb{20, 200, 40};
  });
  ASSERT_TRUE(win && win->viewable);
  EXPECT_EQ(middle(*win), (Rgb{20, 200, 40}));
  EXPECT_TRUE(poll_until([&] { return has_focus(win->id); }, 20s));

  // Right shows the next file, Left the one before; the ends stay put.
  struct Step {
    const char* key;
    const char* title;
    std::optional<Rgb> colour;
  } steps[] = {
      {"Left", "green.png", Rgb{20, 200, 40}},
      {"Right", "red.png", Rgb{220, 10, 10}},
      {"Right", "gone.png", std::nullopt},  // a placeholder
      {"Right", "gone.png", std::nullopt},
      {"Left", "red.png", Rgb{220, 10, 10}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " to " + s.title);
    ASSERT_TRUE(xdotool(std::string("key ") + s.key));
    auto now = wait_window_titled(pid, s.title, [&](const XWindowInfo& w) {
      return w.viewable && (!s.colour || middle(w) == *s.colour);
    });
    ASSERT_TRUE(now && now->title == s.title);
    if (s.colour) EXPECT_EQ(middle(*now), *s.colour);
  }

  // Alone it closes the window; alone again it does nothing.
  b_->send("QUICKLOOK");
  EXPECT_TRUE(poll_until([&] {
    for (const XWindowInfo& w : list_windows(pid))
      if (w.id == win->id && w.viewable) return false;
    return true;
  }, 20s));
  b_->send("QUICKLOOK");
  EXPECT_TRUE(ask("GET %q screens").is_array());
}

TEST(ScreenQuit, QuitWhileRecordingEndsTheApp) {
  Backend b;
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(b.wait_page_ready());
  b.send("RECORD r1 start 0\t" + b.dir() + "/cut.mp4");
  b.send("OCR o1 " + b.dir() + "/none.png");
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0) << b.launcher().stderr_text();
}

// gst-discoverer-1.0's view of a video file.
struct VideoFacts {
  bool h264 = false, mp4 = false;
  int width = 0, height = 0;
  double duration = -1;
  std::string text;
};
VideoFacts discover(const std::string& path) {
  VideoFacts f;
  auto out = shell("gst-discoverer-1.0 -v '" + path + "'");
  if (!out) return f;
  f.text = *out;
  f.h264 = out->find("video/x-h264") != std::string::npos;
  f.mp4 = out->find("video/quicktime") != std::string::npos;
  std::smatch m;
  if (std::regex_search(*out, m, std::regex("Width: (\\d+)"))) f.width = std::stoi(m[1]);
  if (std::regex_search(*out, m, std::regex("Height: (\\d+)"))) f.height = std::stoi(m[1]);
  if (std::regex_search(*out, m, std::regex("Duration: (\\d+):(\\d+):([0-9.]+)")))
    f.duration = std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stod(m[3]);
  return f;
}

// Every frame of a video shrunk to 64×40 grey pixels.
std::vector<std::string> small_frames(const std::string& path) {
  const std::string raw = make_temp_dir() + "/frames.raw";
  auto ok = shell("gst-launch-1.0 -q filesrc location='" + path +
                  "' ! qtdemux ! h264parse ! avdec_h264 ! videoconvert ! videoscale"
                  " ! video/x-raw,format=GRAY8,width=64,height=40 ! filesink location=" + raw);
  std::vector<std::string> frames;
  if (!ok) return frames;
  const std::string all = read_all(raw);
  for (size_t i = 0; i + 2560 <= all.size(); i += 2560) frames.push_back(all.substr(i, 2560));
  return frames;
}

TEST_F(Screen, RecordingWritesAPlayableH264Mp4OfTheDisplay) {
  const std::string path = *dir_ + "/rec \"one\".mp4";
  json started = ask("RECORD %q start 0\t" + path);
  ASSERT_EQ(started, json::parse(R"({"ok":true,"error":null})"));
  // While it runs, a second start is refused and the first goes on.
  EXPECT_EQ(ask("RECORD %q start 0\t" + *dir_ + "/other.mp4"),
            json::parse(R"({"ok":false,"error":"already recording"})"));
  // Halfway the page turns the moving block black: on a busy machine its
  // animation alone may not move within the recording.
  std::this_thread::sleep_for(1s);
  b_->send(eval("window.held = true; document.getElementById('anim').style.background = '#000'"));
  std::this_thread::sleep_for(1s);
  json stopped = ask("RECORD %q stop");
  b_->send(eval("window.held = false"));
  ASSERT_EQ(stopped.value("ok", false), true) << stopped.dump();
  EXPECT_EQ(stopped["path"], path);
  EXPECT_TRUE(stopped["error"].is_null());
  const double duration = stopped["duration"];
  EXPECT_GT(duration, 1.0);
  EXPECT_FALSE(path_exists(*dir_ + "/other.mp4"));

  const VideoFacts v = discover(path);
  EXPECT_TRUE(v.h264) << v.text;
  EXPECT_TRUE(v.mp4) << v.text;
  EXPECT_EQ(v.width, 1280) << v.text;
  EXPECT_EQ(v.height, 800) << v.text;
  EXPECT_NEAR(v.duration, duration, 2.0 / 30) << v.text;

  const std::vector<std::string> frames = small_frames(path);
  ASSERT_GE(frames.size(), 10u);
  EXPECT_NE(frames.front(), frames.back());
}

// Ending the app, asked for or by the backend going away, while a
// recording runs still leaves a file a player can open.
TEST(ScreenQuit, EndingTheAppFinishesTheRecordingFirst) {
  struct Case {
    const char* how;
    void (*end)(Backend&);
  } cases[] = {
      {"QUIT", [](Backend& b) { b.send("QUIT"); }},
      {"the link closes", [](Backend& b) { b.close_link(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Backend b;
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.wait_page_ready());
    const std::string path = b.dir() + "/ended.mp4";
    b.send("RECORD r1 start 0\t" + path);
    std::optional<std::string> line;
    while ((line = b.read_line(30s)) && line->rfind("GOT r1 ", 0) != 0) {
    }
    ASSERT_TRUE(line) << b.launcher().stderr_text();
    ASSERT_EQ(json::parse(line->substr(7)), json::parse(R"({"ok":true,"error":null})"));
    std::this_thread::sleep_for(1s);
    c.end(b);
    ASSERT_EQ(b.wait_exit(30s), 0) << b.launcher().stderr_text();

    const VideoFacts v = discover(path);
    EXPECT_TRUE(v.h264) << v.text;
    EXPECT_TRUE(v.mp4) << v.text;
    EXPECT_GT(v.duration, 0) << v.text;
  }
}

TEST_F(Screen, RecorderAnswersEveryRequestInEveryState) {
  EXPECT_EQ(ask("RECORD %q stop"), json::parse(R"({"ok":false,"error":"not recording"})"));

  // A stop right behind the start waits for it; the recorder is idle after.
  const std::string s1 = next_qid(), e1 = next_qid();
  b_->send("RECORD " + s1 + " start 0\t" + *dir_ + "/quick.mp4");
  b_->send("RECORD " + e1 + " stop");
  auto a = answers({s1, e1});
  EXPECT_EQ(a[s1], json::parse(R"({"ok":true,"error":null})"));
  EXPECT_NE(a[e1], "<no answer>");
  if (!a[e1].value("ok", false))
    EXPECT_EQ(a[e1]["error"], "no frames captured");
  EXPECT_EQ(ask("RECORD %q stop"), json::parse(R"({"ok":false,"error":"not recording"})"));

  // A path that cannot be written fails the start, and nothing runs after.
  json bad = ask("RECORD %q start 0\t/nonexistent-dir/x.mp4");
  EXPECT_EQ(bad.value("ok", true), false) << bad.dump();
  EXPECT_TRUE(bad["error"].is_string()) << bad.dump();
  EXPECT_EQ(ask("RECORD %q stop"), json::parse(R"({"ok":false,"error":"not recording"})"));
  EXPECT_EQ(ask("RECORD %q start 987654\t" + *dir_ + "/x.mp4"),
            json::parse(R"({"ok":false,"error":"no such display"})"));

  // A fresh start after all that works.
  EXPECT_EQ(ask("RECORD %q start 0\t" + *dir_ + "/fresh.mp4"),
            json::parse(R"({"ok":true,"error":null})"));
  std::this_thread::sleep_for(500ms);
  json last = ask("RECORD %q stop");
  EXPECT_EQ(last.value("ok", false), true) << last.dump();
  EXPECT_TRUE(discover(*dir_ + "/fresh.mp4").h264);
}

}  // namespace
}  // namespace kivo::test
