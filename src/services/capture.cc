/*
 * The text and arithmetic behind screenshots, text recognition, thumbnails, colour picking and
 * previews. Command lines become requests, results become JSON, and between the two lie the sums
 * that place a display within an image, turn pixel boxes into fractions and fit a thumbnail. No
 * state is kept between calls, so they need no set order. The recorder builds its answers with
 * capture_fail_json and got_line too.
 */
#include "services/capture.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>

#include "core/wire.h"
#include "services/state_query.h"

namespace kivo {

namespace {

// Only the keyword's length counts; its text is not compared. A line shorter than that gives an
// empty view.
std::string_view after_keyword(std::string_view line, std::string_view keyword) {
  return line.substr(std::min(line.size(), keyword.size()));
}

// Leading decimal digits (with a sign) as a number; 0 when there are none.
int64_t leading_int(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  int64_t v = 0;
  const char* b = s.data() + i;
  // from_chars accepts a minus but no plus, so the plus is stepped over.
  if (i < s.size() && s[i] == '+') ++b;
  // Stops at the first non-digit, so "12abc" gives 12. On overflow v keeps its 0.
  std::from_chars(b, s.data() + s.size(), v);
  return v;
}

// The id becomes part of a file name, where a slash would start a directory and a NUL would end a
// C string.
std::string file_safe(std::string_view qid) {
  std::string out(qid);
  for (char& c : out)
    if (c == '/' || c == '\0') c = '_';
  return out;
}

}  // namespace

bool parse_capture(std::string_view line, std::unique_ptr<Req>& out) {
  const std::string_view rest = after_keyword(line, "CAPTURE ");
  auto r = std::make_unique<CaptureReq>();
  const size_t sp = rest.find(' ');
  // With no space, npos makes this the whole rest, and the display keeps its default.
  r->qid = rest.substr(0, sp);
  if (sp != std::string_view::npos) r->display = leading_int(rest.substr(sp + 1));
  out = std::move(r);
  return true;
}

bool parse_ocr(std::string_view line, std::unique_ptr<Req>& out) {
  const std::string_view rest = after_keyword(line, "OCR ");
  const size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  auto r = std::make_unique<OcrReq>();
  r->qid = rest.substr(0, sp);
  r->path = wire_unescape(rest.substr(sp + 1));
  out = std::move(r);
  return true;
}

bool parse_thumb(std::string_view line, std::unique_ptr<Req>& out) {
  const std::string_view rest = after_keyword(line, "THUMB ");
  const size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  auto r = std::make_unique<ThumbReq>();
  r->qid = rest.substr(0, sp);
  const std::vector<std::string> f = split_tabs(rest.substr(sp + 1));
  r->path = wire_unescape(f[0]);
  if (f.size() > 1) {
    const int64_t n = leading_int(f[1]);
    // Holds the size within 0 to 1048576, so the cast and the doubling in thumb_box both fit an
    // int. A negative size becomes 0, which thumb_box takes as 256.
    r->size = n > 1 << 20 ? 1 << 20 : n < 0 ? 0 : static_cast<int>(n);
  }
  out = std::move(r);
  return true;
}

bool parse_pickcolor(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<PickColorReq>();
  // Everything after the keyword is the id, spaces included.
  r->qid = after_keyword(line, "PICKCOLOR ");
  out = std::move(r);
  return true;
}

bool parse_quicklook(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<QLReq>();
  // A line with nothing after its first 10 characters still makes a request, with an empty list.
  if (line.size() > 10)
    for (const std::string& f : split_tabs(line.substr(10)))
      if (!f.empty()) r->paths.push_back(wire_unescape(f));
  out = std::move(r);
  return true;
}

std::string shot_file_name(long pid, std::string_view qid) {
  return "kivojs-shot-" + std::to_string(pid) + "-" + file_safe(qid) + ".png";
}

std::string thumb_file_name(long pid, std::string_view qid) {
  return "kivojs-thumb-" + std::to_string(pid) + "-" + file_safe(qid) + ".png";
}

std::string image_file_json(std::string_view path, long width, long height) {
  return "{\"ok\":true,\"path\":" + json_escape(path) + ",\"width\":" + std::to_string(width) +
         ",\"height\":" + std::to_string(height) + "}";
}

std::string capture_fail_json(std::string_view message) {
  return "{\"ok\":false,\"error\":" + json_escape(message) + "}";
}

std::string got_line(std::string_view qid, std::string_view json) {
  std::string line = "GOT ";
  line += qid;
  line += ' ';
  line += json;
  return line;
}

// Returns a position in `ids`, not an id: for ids 70 and 71, wanted 71 gives 1. Wanted 0 means the
// first display, and -1 means none fits.
int pick_display(const std::vector<long>& ids, int64_t wanted) {
  if (ids.empty()) return -1;
  if (wanted == 0) return 0;
  for (size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == wanted) return static_cast<int>(i);
  return -1;
}

// Scales the union of all frames onto the image. Frames of 1000×500 at x -1000 and 0, in a
// 4000×1000 image, give a factor of 2, so index 1 becomes x 2000, y 0, 2000×1000.
std::optional<PixelBox> display_in_desktop(const std::vector<RootRect>& frames, size_t index,
                                           int img_w, int img_h) {
  if (index >= frames.size() || img_w <= 0 || img_h <= 0) return std::nullopt;
  double left = frames[0].x, top = frames[0].y, right = left + frames[0].w,
         bottom = top + frames[0].h;
  for (const RootRect& f : frames) {
    left = std::min(left, f.x);
    top = std::min(top, f.y);
    right = std::max(right, f.x + f.w);
    bottom = std::max(bottom, f.y + f.h);
  }
  if (right <= left || bottom <= top) return std::nullopt;
  const double kx = img_w / (right - left), ky = img_h / (bottom - top);
  const RootRect& f = frames[index];
  auto at = [](double v, double k, double origin, int whole) {
    return std::clamp(static_cast<int>(std::lround((v - origin) * k)), 0, whole);
  };
  // Both edges are rounded, not the width, so displays that share an edge meet without a gap or
  // overlap.
  const int x0 = at(f.x, kx, left, img_w), x1 = at(f.x + f.w, kx, left, img_w);
  const int y0 = at(f.y, ky, top, img_h), y1 = at(f.y + f.h, ky, top, img_h);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return PixelBox{x0, y0, x1 - x0, y1 - y0};
}

OcrBlock ocr_box(int left, int top, int right, int bottom, int img_w, int img_h) {
  OcrBlock b;
  if (img_w <= 0 || img_h <= 0) return b;
  auto frac = [](int v, int whole) {
    return std::clamp(static_cast<double>(v) / whole, 0.0, 1.0);
  };
  b.x = frac(left, img_w);
  b.y = frac(top, img_h);
  // Each edge is clamped before the subtraction: left -20 and right 100 in a width of 200 give x 0
  // and width 0.5. Reversed edges give 0.
  b.width = std::max(0.0, frac(right, img_w) - b.x);
  b.height = std::max(0.0, frac(bottom, img_h) - b.y);
  return b;
}

std::string ocr_languages(const std::vector<std::string>& user_tags,
                          const std::vector<std::string>& installed) {
  // ISO 639-1 codes to the trained data's names, which are mostly 639-2;
  // Chinese is named by script.
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"ar", "ara"}, {"bg", "bul"}, {"ca", "cat"}, {"cs", "ces"}, {"da", "dan"}, {"de", "deu"},
      {"el", "ell"}, {"es", "spa"}, {"et", "est"}, {"fi", "fin"}, {"fr", "fra"}, {"he", "heb"},
      {"hi", "hin"}, {"hr", "hrv"}, {"hu", "hun"}, {"id", "ind"}, {"it", "ita"}, {"ja", "jpn"},
      {"ko", "kor"}, {"lt", "lit"}, {"lv", "lav"}, {"nb", "nor"}, {"nl", "nld"}, {"no", "nor"},
      {"pl", "pol"}, {"pt", "por"}, {"ro", "ron"}, {"ru", "rus"}, {"sk", "slk"}, {"sl", "slv"},
      {"sr", "srp"}, {"sv", "swe"}, {"th", "tha"}, {"tr", "tur"}, {"uk", "ukr"}, {"vi", "vie"},
  };
  // English comes first and is not looked up in `installed`.
  std::vector<std::string> langs = {"eng"};
  for (const std::string& tag : user_tags) {
    const std::string_view t = tag;
    // "pt-BR" gives "pt"; a tag without a hyphen is taken whole.
    const std::string_view lang = t.substr(0, t.find('-'));
    std::string name;
    if (lang == "zh") {
      const bool traditional = t.find("Hant") != std::string_view::npos ||
                               t.find("-TW") != std::string_view::npos ||
                               t.find("-HK") != std::string_view::npos;
      // A plain "zh" or "zh-CN" ends up as simplified.
      name = traditional ? "chi_tra" : "chi_sim";
    } else {
      for (const auto& [code, trained] : names)
        if (code == lang) name = trained;
    }
    // Skips codes not in the table and names already listed, as when "nb" and "no" both give
    // "nor". With deu installed, the tags de-DE and en-US give "eng+deu".
    if (name.empty() || std::find(langs.begin(), langs.end(), name) != langs.end()) continue;
    if (std::find(installed.begin(), installed.end(), name) != installed.end()) langs.push_back(name);
  }
  std::string out;
  for (const std::string& l : langs) out += (out.empty() ? "" : "+") + l;
  return out;
}

std::string ocr_json(const std::vector<OcrBlock>& blocks) {
  std::string text, list;
  for (const OcrBlock& b : blocks) {
    // Tests the list, not the text: a first block with empty text must still be followed by a
    // separator.
    if (!list.empty()) {
      text += '\n';
      list += ',';
    }
    text += b.text;
    list += "{\"text\":" + json_escape(b.text) + ",\"confidence\":" + fixed(b.confidence, 3) +
            ",\"box\":{\"x\":" + fixed(b.x, 4) + ",\"y\":" + fixed(b.y, 4) +
            ",\"width\":" + fixed(b.width, 4) + ",\"height\":" + fixed(b.height, 4) + "}}";
  }
  return "{\"ok\":true,\"text\":" + json_escape(text) + ",\"blocks\":[" + list + "]}";
}

// Twice the size asked for: 100 gives 200, and 0 gives 512.
int thumb_box(int size) { return 2 * (size < 1 ? 256 : size); }

PixelSize thumb_fit(int w, int h, int box) {
  if (w <= 0 || h <= 0 || box <= 0) return {};
  if (w <= box && h <= box) return {w, h};
  // The tighter side decides: 4000×3000 in a box of 512 scales by 0.128 to 512×384. Smaller images
  // were returned unchanged above, so nothing is enlarged.
  const double scale = std::min(static_cast<double>(box) / w, static_cast<double>(box) / h);
  // A very thin image would round to 0 on one side: 10000×5 in 512 becomes 512×1.
  return {std::max(1, static_cast<int>(std::lround(w * scale))),
          std::max(1, static_cast<int>(std::lround(h * scale)))};
}

std::optional<PixelSize> png_size(std::string_view b) {
  // The explicit length keeps the NUL bytes, at which a plain C string would end.
  static constexpr std::string_view sig("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  if (b.size() < 24 || b.substr(0, 16) != sig) return std::nullopt;
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    // Without the unsigned cast, a byte of 0x80 or more could be sign-extended over the bytes
    // already read.
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
  };
  const uint32_t w = be32(16), h = be32(20);
  // The upper bound lets both values fit the int fields.
  if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX) return std::nullopt;
  return PixelSize{static_cast<int>(w), static_cast<int>(h)};
}

std::string color_hex(double r, double g, double b) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "#";
  for (double c : {r, g, b}) {
    // NaN counts as 0.
    const double v = std::isnan(c) ? 0 : std::clamp(c, 0.0, 1.0);
    // The clamp keeps n within 0 to 255, so both digit lookups stay in range: 0.5 gives 127.5,
    // rounded to 128, written "80".
    const int n = static_cast<int>(std::round(v * 255));
    out += digits[n >> 4];
    out += digits[n & 15];
  }
  return out;
}

// No colour is still a success: ok stays true and color is null.
std::string pick_color_json(const std::optional<std::string>& hex) {
  return "{\"ok\":true,\"color\":" + (hex ? json_escape(*hex) : std::string("null")) + "}";
}

int ql_step(int index, int count, int delta) {
  if (count <= 0) return 0;
  // Stops at either end instead of wrapping: from index 4 of 5, a step of 1 stays at 4.
  return std::clamp(index + delta, 0, count - 1);
}

std::string ql_title(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "/docs/a/" gives "a" and not an empty title.
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace kivo
