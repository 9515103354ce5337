/*
 * Checks the helpers behind the image commands in two ways. Request lines go through parse_line,
 * and the record that comes back is cast to its own type and compared field by field. File names,
 * JSON replies, boxes, sizes, colors and steps come from plain functions called with fixed values.
 * Many tests walk a local table of cases, with the row printed when a check fails. The tests share
 * no state, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <cmath>

#include "core/reader.h"
#include "services/capture.h"
#include "parse_line.h"

namespace kivo {
namespace {

// A display that is not a whole int64 falls back to 0, the same value as leaving it out: both the
// word screen and 99999999999999999999 end there, while 9223372036854775807, the largest int64,
// comes through intact. An empty id still yields a request.
TEST(ImageServices, CaptureLines) {
  struct Case {
    const char* line;
    const char* qid;
    int64_t display;
  } cases[] = {
      {"CAPTURE q1", "q1", 0},
      {"CAPTURE q2 725", "q2", 725},
      {"CAPTURE q3 0", "q3", 0},
      {"CAPTURE q4 screen", "q4", 0},
      {"CAPTURE q5 9223372036854775807", "q5", INT64_MAX},
      {"CAPTURE q6 99999999999999999999", "q6", 0},  // out of range: no display
      {"CAPTURE ", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto req = parse_line(c.line);
    auto* r = dynamic_cast<CaptureReq*>(req.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->qid, c.qid);
    EXPECT_EQ(r->display, c.display);
  }
}

// The line is split at real tabs before the path is unescaped, so a backslash followed by t stays
// inside the path and turns into a tab there. In the q6 row the path becomes a, tab, b.png, and
// the -3 behind the real tab counts as no size, 0. Spaces belong to the path. With no path at all
// there is no request.
TEST(ImageServices, OcrAndThumbLines) {
  struct Case {
    const char* line;
    bool taken;
    const char* qid;
    const char* path;
    int size;
  } cases[] = {
      {"OCR q1 /tmp/a b.png", true, "q1", "/tmp/a b.png", 0},
      {"OCR q2 /tmp/x\\ty\\\\z", true, "q2", "/tmp/x\ty\\z", 0},
      {"OCR q3", false, "", "", 0},
      {"THUMB q4 /tmp/a b.pdf\t64", true, "q4", "/tmp/a b.pdf", 64},
      {"THUMB q5 /tmp/a.png", true, "q5", "/tmp/a.png", 0},
      {"THUMB q6 /tmp/a\\tb.png\t-3", true, "q6", "/tmp/a\tb.png", 0},
      {"THUMB q7 /tmp/a.png\tbig", true, "q7", "/tmp/a.png", 0},
      {"THUMB q8", false, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto req = parse_line(c.line);
    ASSERT_EQ(req != nullptr, c.taken);
    if (!c.taken) continue;
    // The size is compared for THUMB only; the 0 in the OCR rows is filler.
    if (auto* o = dynamic_cast<OcrReq*>(req.get())) {
      EXPECT_EQ(o->qid, c.qid);
      EXPECT_EQ(o->path, c.path);
    } else {
      auto* t = dynamic_cast<ThumbReq*>(req.get());
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->qid, c.qid);
      EXPECT_EQ(t->path, c.path);
      EXPECT_EQ(t->size, c.size);
    }
  }
}

TEST(ImageServices, PickColorAndQuickLookLines) {
  auto pick = parse_line("PICKCOLOR q9");
  // This has to stop the test on a null result, because the next line dereferences the pointer
  // unchecked.
  ASSERT_NE(dynamic_cast<PickColorReq*>(pick.get()), nullptr);
  EXPECT_EQ(static_cast<PickColorReq*>(pick.get())->qid, "q9");

  // Unlike OCR and THUMB, QUICKLOOK with nothing behind it is still a request, with an empty list.
  // Empty pieces between or after tabs are dropped, so the fourth row gives two paths and not
  // four.
  struct Case {
    const char* line;
    std::vector<std::string> paths;
  } cases[] = {
      {"QUICKLOOK", {}},
      {"QUICKLOOK ", {}},
      {"QUICKLOOK /a.png", {"/a.png"}},
      {"QUICKLOOK /a.png\t\t/b c.pdf\t", {"/a.png", "/b c.pdf"}},
      {"QUICKLOOK /tab\\there", {"/tab\there"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto req = parse_line(c.line);
    auto* q = dynamic_cast<QLReq*>(req.get());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->paths, c.paths);
  }
}

// Each slash in the id becomes an underscore while dots stay, so ../../etc/x turns into
// .._.._etc_x. Without a separator the dots are ordinary characters of one file name.
TEST(ImageServices, FileNamesStayInTheirDirectory) {
  EXPECT_EQ(shot_file_name(42, "q1"), "kivojs-shot-42-q1.png");
  EXPECT_EQ(thumb_file_name(42, "q1"), "kivojs-thumb-42-q1.png");
  EXPECT_EQ(shot_file_name(7, "../../etc/x"), "kivojs-shot-7-.._.._etc_x.png");
}

// Confidence is written with three decimals and box values with four: 0.91234 gives 0.912,
// 0.123456 gives 0.1235 and 0.00004 gives 0.0000. The text member joins the blocks with a newline,
// which the raw strings show in its JSON form, a backslash and n. A pick without a color is still
// ok, with null as the color.
TEST(ImageServices, Replies) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {image_file_json("/tmp/a\"b.png", 1280, 800),
       R"({"ok":true,"path":"/tmp/a\"b.png","width":1280,"height":800})"},
      {capture_fail_json("no such file: /x\"y"), R"({"ok":false,"error":"no such file: /x\"y"})"},
      {pick_color_json("#3a7bd5"), R"({"ok":true,"color":"#3a7bd5"})"},
      {pick_color_json(std::nullopt), R"({"ok":true,"color":null})"},
      {ocr_json({}), R"({"ok":true,"text":"","blocks":[]})"},
      {ocr_json({{"Hello \"you\"", 0.91234, 0.05, 0, 0.5, 0.2},
                 {"line 2", 1, 0.123456, 0.99999, 0.00004, 0.5}}),
       R"({"ok":true,"text":"Hello \"you\"\nline 2","blocks":[)"
       R"({"text":"Hello \"you\"","confidence":0.912,"box":{"x":0.0500,"y":0.0000,"width":0.5000,"height":0.2000}},)"
       R"({"text":"line 2","confidence":1.000,"box":{"x":0.1235,"y":1.0000,"width":0.0000,"height":0.5000}}]})"},
      {got_line("q7", "null"), "GOT q7 null"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Edges in pixels become fractions of the image: left 10 and right 110 in a width of 200 give x
// 0.05 and width 0.5. Clamping comes before the size is taken, so -5 to 50 in 100 is 0.5 wide, not
// 0.55. An image size of zero gives an all-zero box instead of a division by zero.
TEST(ImageServices, OcrBoxes) {
  struct Case {
    int l, t, r, b, w, h;
    double x, y, width, height;
  } cases[] = {
      {10, 0, 110, 20, 200, 100, 0.05, 0, 0.5, 0.2},
      {0, 0, 1280, 800, 1280, 800, 0, 0, 1, 1},
      {-5, -5, 50, 50, 100, 100, 0, 0, 0.5, 0.5},     // clamped to the image
      {90, 90, 150, 150, 100, 100, 0.9, 0.9, 0.1, 0.1},
      {1, 1, 2, 2, 0, 0, 0, 0, 0, 0},                  // no image size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.l << "," << c.t << "," << c.r << "," << c.b);
    const OcrBlock b = ocr_box(c.l, c.t, c.r, c.b, c.w, c.h);
    EXPECT_DOUBLE_EQ(b.x, c.x);
    EXPECT_DOUBLE_EQ(b.y, c.y);
    // Sizes get an absolute tolerance because a difference such as 1.0 - 0.9 is not exactly 0.1 in
    // binary.
    EXPECT_NEAR(b.width, c.width, 1e-12);
    EXPECT_NEAR(b.height, c.height, 1e-12);
  }
}

TEST(ImageServices, ADisplaysPartOfTheWholeDesktop) {
  // Two displays side by side, the second lower; the picture twice as big
  // as the application pixels (a compositor at scale 2).
  const std::vector<RootRect> pair = {{0, 0, 1280, 800}, {1280, 100, 1024, 768}};
  // The frames together span the desktop, here 1280 + 1024 = 2304 by 100 + 768 = 868, and the
  // picture is measured against that. A picture 4608 wide has scale 2, so the second display
  // starts at 2560,200. Positions count from the top left corner of the span: with a display at
  // -800,-600, the one at 0,0 starts at 800,600. A bad index, an empty picture or no frames gives
  // no box.
  struct Case {
    std::vector<RootRect> frames;
    size_t index;
    int img_w, img_h;
    std::optional<PixelBox> box;
  } cases[] = {
      {{{0, 0, 1280, 800}}, 0, 1280, 800, PixelBox{0, 0, 1280, 800}},
      {pair, 0, 2304, 868, PixelBox{0, 0, 1280, 800}},
      {pair, 1, 2304, 868, PixelBox{1280, 100, 1024, 768}},
      {pair, 1, 4608, 1736, PixelBox{2560, 200, 2048, 1536}},
      // Displays left of and above the origin.
      {{{0, 0, 800, 600}, {-800, -600, 800, 600}}, 0, 1600, 1200, PixelBox{800, 600, 800, 600}},
      {pair, 2, 2304, 868, std::nullopt},
      {pair, 0, 0, 868, std::nullopt},
      {{}, 0, 100, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.index << " of " << c.frames.size() << " in " << c.img_w
                                    << "x" << c.img_h);
    const auto box = display_in_desktop(c.frames, c.index, c.img_w, c.img_h);
    // Once both sides agree, a box in hand means that c.box holds one too, so the reads below are
    // valid.
    ASSERT_EQ(box.has_value(), c.box.has_value());
    if (box) {
      EXPECT_EQ(box->x, c.box->x);
      EXPECT_EQ(box->y, c.box->y);
      EXPECT_EQ(box->w, c.box->w);
      EXPECT_EQ(box->h, c.box->h);
    }
  }
}

// English comes first even when nothing is reported as installed, then the user's languages in the
// order of their tags, each once. Chinese depends on the region: zh-TW asks for chi_tra and zh-CN
// for chi_sim.
TEST(ImageServices, OcrLanguagesAreEnglishAndTheUsersInstalledOnes) {
  struct Case {
    std::vector<std::string> tags, installed;
    const char* want;
  } cases[] = {
      {{"en-US"}, {"eng", "osd"}, "eng"},
      {{"de-AT", "fr-FR"}, {"eng", "deu", "fra"}, "eng+deu+fra"},
      {{"de-AT", "de-DE"}, {"eng", "deu"}, "eng+deu"},
      {{"pl-PL"}, {"eng"}, "eng"},  // not installed
      {{"zh-TW", "zh-CN"}, {"eng", "chi_sim", "chi_tra"}, "eng+chi_tra+chi_sim"},
      {{"xx"}, {"eng"}, "eng"},
      {{}, {}, "eng"},
  };
  for (const Case& c : cases) EXPECT_EQ(ocr_languages(c.tags, c.installed), c.want);
}

TEST(ImageServices, ThumbnailBoxes) {
  EXPECT_EQ(thumb_box(0), 512);
  EXPECT_EQ(thumb_box(-4), 512);
  EXPECT_EQ(thumb_box(64), 128);
  // The longer side is brought down to the box and the other follows in proportion: 1001x333 in
  // 512 gives 333 * 512 / 1001 = 170.3, so 170. For 3x1000 in 20 the width would be 0.06 and is
  // raised to 1. A picture without a width has no size at all, 0x0.
  struct Case {
    int w, h, box, fw, fh;
  } cases[] = {
      {1000, 500, 128, 128, 64},
      {500, 1000, 128, 64, 128},
      {100, 50, 128, 100, 50},    // small images stay as they are
      {128, 128, 128, 128, 128},
      {3, 1000, 20, 1, 20},       // never below one pixel
      {1001, 333, 512, 512, 170},
      {0, 10, 128, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " in " << c.box);
    const PixelSize s = thumb_fit(c.w, c.h, c.box);
    EXPECT_EQ(s.w, c.fw);
    EXPECT_EQ(s.h, c.fh);
  }
}

TEST(ImageServices, PngHeaders) {
  // The explicit lengths matter, since a std::string built from the bare literal would end at its
  // first NUL byte. The 16 bytes are the signature, the chunk length and the chunk name; width and
  // height follow in big-endian order, 0x03e8 = 1000 and 0x01f4 = 500.
  const std::string head("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  const std::string size1000x500("\0\0\x03\xe8\0\0\x01\xf4", 8);
  auto s = png_size(head + size1000x500 + "rest");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->w, 1000);
  EXPECT_EQ(s->h, 500);
  EXPECT_FALSE(png_size(head + size1000x500.substr(0, 7)));        // cut short
  EXPECT_FALSE(png_size("GIF89a" + std::string(30, '\0')));         // no PNG
  EXPECT_FALSE(png_size(head + std::string(8, '\0')));              // no size
  // A width of 0xffffffff is over the PNG limit of 2^31 - 1 and does not fit a signed 32-bit int.
  EXPECT_FALSE(png_size(head + std::string("\xff\xff\xff\xff\0\0\0\1", 8)));
}

// Channels are clamped to 0..1 and NaN counts as 0. The green value 0.5 / 255 is the telling one:
// rounding halves to even would give 00, while 127.5 and 1.5 go to 128 and 2 either way.
TEST(ImageServices, HexRounding) {
  struct Case {
    double r, g, b;
    const char* hex;
  } cases[] = {
      {0x3a / 255.0, 0x7b / 255.0, 0xd5 / 255.0, "#3a7bd5"},
      {0.5, 0.5 / 255, 1.5 / 255, "#800102"},  // halves go away from zero
      {1, 0, 0.0019, "#ff0000"},
      {1.2, -0.1, std::nan(""), "#ff0000"},
  };
  for (const Case& c : cases) EXPECT_EQ(color_hex(c.r, c.g, c.b), c.hex);
}

// An id of 0 picks the first display and an unknown id gives -1, as does an empty list even for 0.
// Preview steps stop at both ends instead of wrapping round, and an empty list stays at 0.
TEST(ImageServices, DisplayChoiceAndPreviewSteps) {
  const std::vector<long> ids = {725, 80, 81};
  EXPECT_EQ(pick_display(ids, 0), 0);
  EXPECT_EQ(pick_display(ids, 81), 2);
  EXPECT_EQ(pick_display(ids, 1), -1);
  EXPECT_EQ(pick_display({}, 0), -1);

  EXPECT_EQ(ql_step(0, 3, +1), 1);
  EXPECT_EQ(ql_step(2, 3, +1), 2);
  EXPECT_EQ(ql_step(0, 3, -1), 0);
  EXPECT_EQ(ql_step(0, 0, +1), 0);
  EXPECT_EQ(ql_title("/tmp/dir/a b.png"), "a b.png");
  EXPECT_EQ(ql_title("/tmp/dir/"), "dir");
  EXPECT_EQ(ql_title("plain"), "plain");
}

}  // namespace
}  // namespace kivo
