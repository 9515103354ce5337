/*
 * Parses clipboard commands, renders snapshot facts as JSON, and converts paths, images and
 * colours between their clipboard formats and plain strings. Nothing here calls X11 or GTK:
 * callers pass in what they found and get back strings or records. The only state kept between
 * calls is in ClipCounter and ClipWatchState; the first numbers the changes, and the second
 * compares that number with the last one it reported. The parsers accept short or odd input and
 * leave defaults in the record, while the decoders return nothing when they cannot produce a
 * value.
 */
#include "services/clipboard.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/numbers.h"
#include "core/percent.h"
#include "core/wire.h"
#include "services/state_query.h"

namespace kivo {

bool parse_clipwrite(std::string_view line, std::unique_ptr<Req>& out) {
  constexpr std::string_view kw = "CLIPWRITE ";
  auto r = std::make_unique<ClipWriteReq>();
  // The std::min keeps substr from throwing when the line is shorter than the keyword. Splitting
  // comes before unescaping, so a tab that unescaping produces stays inside its field.
  std::vector<std::string> f = split_tabs(line.substr(std::min(line.size(), kw.size())));
  for (size_t i = 0; i < f.size(); ++i) {
    std::string v = wire_unescape(f[i]);
    switch (i) {
      case 0: r->text = std::move(v); break;
      case 1: r->html = std::move(v); break;
      case 2: r->image = std::move(v); break;
      case 3: r->color = std::move(v); break;
      default:
        if (!v.empty()) r->paths.push_back(std::move(v));
    }
  }
  out = std::move(r);
  return true;
}

bool parse_clipwatch(std::string_view line, std::unique_ptr<Req>& out) {
  constexpr std::string_view kw = "CLIPWATCH ";
  std::string_view rest = line.substr(std::min(line.size(), kw.size()));
  auto r = std::make_unique<ClipWatchReq>();
  int32_t v = 0;
  // On failure the interval stays 0, which clip_watch_period later raises to 100.
  if (scan_int(rest, v)) r->interval = v;
  out = std::move(r);
  return true;
}

int clip_watch_period(int interval) { return std::max(interval, 100); }

// The order matters because one copy can offer several formats at once: files that also come with
// text are reported as "files".
std::string clip_kind(const ClipFacts& f) {
  if (!f.paths.empty()) return "files";
  if (f.image_path) return "image";
  if (f.color) return "color";
  if (!f.text.empty() || !f.html.empty()) return "text";
  return "empty";
}

std::string clipboard_json(const ClipFacts& f) {
  auto str_or_null = [](const std::string& s) {
    return s.empty() ? std::string("null") : json_escape(text_as_utf8(s));
  };
  std::string paths = "[";
  for (size_t i = 0; i < f.paths.size(); ++i) {
    if (i) paths += ',';
    paths += json_escape(text_as_utf8(f.paths[i]));
  }
  paths += ']';
  std::string size = "null";
  // The size is given only along with an image path and a width of at least 1; otherwise it stays
  // null.
  if (f.image_path && f.image_w >= 1)
    size = "{\"width\":" + std::to_string(f.image_w) + ",\"height\":" + std::to_string(f.image_h) +
           "}";
  // source_json goes in verbatim, so it must already be valid JSON, such as the result of
  // clip_source_json or the default "null".
  return "{\"kind\":\"" + clip_kind(f) + "\",\"changeCount\":" + std::to_string(f.count) +
         ",\"text\":" + str_or_null(f.text) + ",\"html\":" + str_or_null(f.html) +
         ",\"paths\":" + paths +
         ",\"image\":" + (f.image_path ? json_escape(*f.image_path) : "null") +
         ",\"imageSize\":" + size + ",\"color\":" + (f.color ? json_escape(*f.color) : "null") +
         ",\"concealed\":" + (f.concealed ? "true" : "false") + ",\"sourceApp\":" +
         f.source_json + ",\"sourceURL\":" + str_or_null(f.source_url) + "}";
}

std::string clipboard_count_json(int64_t count) {
  return "{\"changeCount\":" + std::to_string(count) + "}";
}

std::string clip_source_json(const std::optional<std::string>& name,
                             const std::optional<std::string>& bundle_id) {
  auto field = [](const std::optional<std::string>& v) {
    return v && !v->empty() ? json_escape(text_as_utf8(*v)) : std::string("null");
  };
  return "{\"name\":" + field(name) + ",\"bundleId\":" + field(bundle_id) + "}";
}

// With count 7, a write makes count and self 8 and leaves one change pending. The matching
// owner_changed(true) uses that up and returns false, so count stays 8.
int64_t ClipCounter::own_write() {
  ++pending_self;
  self = ++count;
  return count;
}

bool ClipCounter::owner_changed(bool ours) {
  // A change by another program counts even while one of ours is pending, and leaves pending_self
  // alone. Our own change with nothing pending counts too.
  if (ours && pending_self > 0) {
    --pending_self;
    return false;
  }
  ++count;
  return true;
}

std::optional<std::string> ClipWatchState::tick(int64_t count, int64_t self) {
  // Several changes between two ticks give one line, with the latest count. As seen starts at -1,
  // the first tick reports even a count of 0.
  if (count == seen) return std::nullopt;
  seen = count;
  return "CLIPCHANGE " + std::to_string(count) + (count == self ? " 1" : " 0");
}

std::vector<std::string> paths_from_uri_list(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    // Without a newline the rest of the list was the last line, so the list is emptied to end the
    // loop.
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 5) != "file:") continue;
    line.remove_prefix(5);
    // file:///path or file://localhost/path; file:/path as some apps write it.
    if (line.substr(0, 2) == "//") {
      line.remove_prefix(2);
      const size_t slash = line.find('/');
      if (slash == std::string_view::npos) continue;
      const std::string_view host = line.substr(0, slash);
      if (!host.empty() && host != "localhost") continue;
      line.remove_prefix(slash);
    }
    if (line.empty() || line.front() != '/') continue;
    // Decoding comes last, so an encoded slash cannot be mistaken for the end of the host.
    out.push_back(percent_decode(line));
  }
  return out;
}

namespace {

// What a file URI's path keeps as it is.
constexpr std::string_view kUriPathKeeps = "/-._~!$&'()*+,;=:@";

}  // namespace

std::string uri_list_for_paths(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) out += "file://" + percent_encode(p, kUriPathKeeps) + "\r\n";
  return out;
}

// The newline goes before each URI, so none trails the last one.
std::string gnome_copied_files(const std::vector<std::string>& paths) {
  std::string out = "copy";
  for (const std::string& p : paths) out += "\nfile://" + percent_encode(p, kUriPathKeeps);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    // Both the standard and the URL-safe alphabet are accepted.
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = val(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // At most 6 bits are left over between characters, so one new character completes at most one
    // byte. "TWE=" gives 'M' after W with 4 bits left, then 'a' after E with 2 left, which are
    // dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> decode_image_field(std::string_view field, const std::string& home) {
  if (field.empty()) return std::nullopt;
  if (field.front() == '/' || field.front() == '~') {
    std::string path =
        field.front() == '~' ? home + std::string(field.substr(1)) : std::string(field);
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file is no read error and yields an empty string, not nothing.
    if (in.bad()) return std::nullopt;
    return ss.str();
  }
  std::string_view b64 = field;
  if (field.substr(0, 5) == "data:") {
    const size_t comma = field.find(',');
    if (comma != std::string_view::npos) b64 = field.substr(comma + 1);
  }
  return base64_decode(b64);
}

bool is_png(std::string_view bytes) {
  return bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
}

std::optional<std::array<double, 4>> parse_hex_color(std::string_view text) {
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  // The length alone chooses between the two forms, and its limit of 8 digits keeps v within 32
  // bits.
  if (text.size() != 6 && text.size() != 8) return std::nullopt;
  // As "%x" reads it: digits up to the first non-hex character, at least one.
  uint32_t v = 0;
  size_t n = 0;
  while (n < text.size() && hex_digit_value(text[n]) >= 0) v = v * 16 + hex_digit_value(text[n++]);
  if (n == 0) return std::nullopt;
  auto byte = [&](int shift) { return ((v >> shift) & 0xFF) / 255.0; };
  if (text.size() == 6) return std::array<double, 4>{byte(16), byte(8), byte(0), 1.0};
  // With eight digits alpha takes the lowest byte, so each colour sits 8 bits higher than in the
  // six-digit form.
  return std::array<double, 4>{byte(24), byte(16), byte(8), byte(0)};
}

std::string rgba16_bytes(const std::array<double, 4>& c) {
  std::string out(8, '\0');
  for (int i = 0; i < 4; ++i) {
    // Clamping first keeps the rounded value within 16 bits: 0.5 becomes 32768, and anything above
    // 1 becomes 65535.
    const uint16_t v = static_cast<uint16_t>(std::lround(std::clamp(c[i], 0.0, 1.0) * 65535));
    std::memcpy(&out[i * 2], &v, 2);  // the X server's 16-bit format: host order
  }
  return out;
}

std::optional<std::string> color_text_from_rgba16(std::string_view bytes) {
  if (bytes.size() < 8) return std::nullopt;
  int c[4];
  for (int i = 0; i < 4; ++i) {
    uint16_t v;
    // Copied rather than read through a pointer, as the bytes need not be aligned for 16-bit
    // access.
    std::memcpy(&v, bytes.data() + i * 2, 2);
    // Adding 0.5 before the cast rounds to nearest: 32768 gives 128, or "80" in hex.
    c[i] = static_cast<int>(v / 65535.0 * 255 + 0.5);
  }
  char buf[16];
  // Alpha is written only when it rounds below 255, so a 16-bit alpha of 65407 or more gives the
  // short form.
  if (c[3] < 255)
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x%02x", c[0], c[1], c[2], c[3]);
  else
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c[0], c[1], c[2]);
  return std::string(buf);
}

bool is_concealed_target(std::string_view t) {
  return t == "x-kde-passwordManagerHint" || t == "org.nspasteboard.ConcealedType" ||
         t == "org.nspasteboard.TransientType";
}

std::string clip_png_name(long pid, int64_t count) {
  // The count gives each counted state its own file name, and the pid keeps processes running at
  // the same time apart.
  return "kivojs-clip-" + std::to_string(pid) + "-" + std::to_string(count) + ".png";
}

}  // namespace kivo
