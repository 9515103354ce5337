// Image services: screenshots ("CAPTURE"), text recognition ("OCR"),
// thumbnails ("THUMB"), colour picking ("PICKCOLOR") and file previews
// ("QUICKLOOK"): their records, parsers, file names, box arithmetic and
// replies. The X11, tesseract and decoder sides are the *_gtk.cc files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"
#include "services/state_query.h"

namespace kivo {

// "CAPTURE " qid [" " display]: no space after the query id means display 0.
struct CaptureReq : Req {
  std::string qid;
  int64_t display = 0;
};
bool parse_capture(std::string_view line, std::unique_ptr<Req>& out);

// "OCR " qid " " path (wire-unescaped); dropped without the space.
struct OcrReq : Req {
  std::string qid, path;
};
bool parse_ocr(std::string_view line, std::unique_ptr<Req>& out);

// "THUMB " qid " " path TAB size; size 0 when missing or no number.
struct ThumbReq : Req {
  std::string qid, path;
  int size = 0;
};
bool parse_thumb(std::string_view line, std::unique_ptr<Req>& out);

// "PICKCOLOR " qid.
struct PickColorReq : Req {
  std::string qid;
};
bool parse_pickcolor(std::string_view line, std::unique_ptr<Req>& out);

// "QUICKLOOK" or "QUICKLOOK " path {TAB path}; empty fields skipped.
struct QLReq : Req {
  std::vector<std::string> paths;
};
bool parse_quicklook(std::string_view line, std::unique_ptr<Req>& out);

// The files the backend is pointed at, inside the launcher's private
// temporary directory. A "/" in the query id would reach outside the
// directory, so it (and NUL) is written "_".
std::string shot_file_name(long pid, std::string_view qid);
std::string thumb_file_name(long pid, std::string_view qid);

// {"ok":true,"path":..,"width":..,"height":..}
std::string image_file_json(std::string_view path, long width, long height);
// {"ok":false,"error":..}: every failure of the image services and of the
// recorder.
std::string capture_fail_json(std::string_view message);
// "GOT " qid " " json.
std::string got_line(std::string_view qid, std::string_view json);

// Which display a capture takes: the index in `ids` (primary first) of
// the one with that id, the first for 0; -1 when there is none.
int pick_display(const std::vector<long>& ids, int64_t wanted);

// A box of an image's pixels, top-left origin.
struct PixelBox {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const PixelBox&) const = default;
};
// The desktop portal's screenshot shows all displays at once, in whatever
// pixels the compositor keeps: the part of such a picture (`img_w` ×
// `img_h`) that shows display `index` of `frames` (the displays in
// application pixels), each axis scaled by the picture's size over the
// displays' bounding box. Nothing when that part is empty.
std::optional<PixelBox> display_in_desktop(const std::vector<RootRect>& frames, size_t index,
                                           int img_w, int img_h);

// One recognised line: its text, confidence in 0..1 and box as fractions
// of the image, origin top-left.
struct OcrBlock {
  std::string text;
  double confidence = 0;
  double x = 0, y = 0, width = 0, height = 0;
};
// A pixel box (left, top, right, bottom, top-left origin) of an image of
// `img_w` × `img_h` pixels as fractions of it, clamped to the image.
OcrBlock ocr_box(int left, int top, int right, int bottom, int img_w, int img_h);
// The recogniser's languages: English, then each of the user's languages
// (BCP 47 tags, best first) whose trained data is installed, joined by
// "+" ("eng+deu").
std::string ocr_languages(const std::vector<std::string>& user_tags,
                          const std::vector<std::string>& installed);
// {"ok":true,"text":lines joined by LF,"blocks":[...]}
std::string ocr_json(const std::vector<OcrBlock>& blocks);

// A thumbnail's pixel box is twice the asked size (below 1: 256) on each
// side. An image is fitted into it with its aspect kept and never enlarged.
int thumb_box(int size);
struct PixelSize {
  int w = 0, h = 0;
};
PixelSize thumb_fit(int w, int h, int box);

// The pixel size in a PNG's header; nothing when the bytes are no PNG.
std::optional<PixelSize> png_size(std::string_view bytes);

// The thumbnail maker runs as this program again, with these arguments
// first: a broken or hostile file can crash or hang only that process.
inline constexpr const char* kThumbHelperArg = "--kivo-thumbnail";
int thumb_helper_main(int argc, char** argv);
// How long it may take before it is killed.
inline constexpr unsigned kThumbLimitMs = 10000;

// "#rrggbb" from components in 0..1 (rounded half away from zero,
// clamped).
std::string color_hex(double r, double g, double b);
// {"ok":true,"color":"#rrggbb"} or, when the person cancelled, null.
std::string pick_color_json(const std::optional<std::string>& hex);

// The preview window's place in its list after Left (-1) or Right (+1):
// it stops at either end.
int ql_step(int index, int count, int delta);
// The window's title: the file name of the path.
std::string ql_title(std::string_view path);

void do_capture(webview_t w, std::unique_ptr<Req> req);    // "CAPTURE "
void do_ocr(webview_t w, std::unique_ptr<Req> req);        // "OCR "
void do_thumb(webview_t w, std::unique_ptr<Req> req);      // "THUMB "
void do_pickcolor(webview_t w, std::unique_ptr<Req> req);  // "PICKCOLOR "
void do_quicklook(webview_t w, std::unique_ptr<Req> req);  // "QUICKLOOK"

}  // namespace kivo
