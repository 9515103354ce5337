// The clipboard: write requests, what a snapshot reports, how changes are
// counted. The X11 side (GtkClipboard) is clipboard_gtk.cc.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"

namespace kivo {

// "CLIPWRITE " text TAB html TAB image TAB color {TAB path}; every field
// wire-unescaped, empty paths skipped.
struct ClipWriteReq : Req {
  std::string text, html, image, color;
  std::vector<std::string> paths;
};
bool parse_clipwrite(std::string_view line, std::unique_ptr<Req>& out);

// "CLIPWATCH " interval in ms; text that is no number reads 0.
struct ClipWatchReq : Req {
  int interval = 0;
};
bool parse_clipwatch(std::string_view line, std::unique_ptr<Req>& out);
// The watch timer's period: never below 100 ms.
int clip_watch_period(int interval);

// What a snapshot found on the clipboard.
struct ClipFacts {
  int64_t count = 0;
  std::vector<std::string> paths;
  std::string text, html;
  std::optional<std::string> image_path;
  int64_t image_w = 0, image_h = 0;
  std::optional<std::string> color;  // "#rrggbb" or "#rrggbbaa"
  bool concealed = false;
  std::string source_json = "null";
  std::string source_url;
};
// "files", "image", "color", "text" or "empty", the first that applies.
std::string clip_kind(const ClipFacts& f);
std::string clipboard_json(const ClipFacts& f);
std::string clipboard_count_json(int64_t count);

// {"name":..,"bundleId":..}, each null when missing or empty.
std::string clip_source_json(const std::optional<std::string>& name,
                             const std::optional<std::string>& bundle_id);

// X11 has no change counter: the launcher counts ownership changes of the
// CLIPBOARD selection itself. Its own write counts at once, so the write
// and a snapshot right after it agree; the ownership change that write
// causes later is then not counted again.
struct ClipCounter {
  int64_t count = 0;
  int64_t self = -1;     // the count right after our latest write
  int pending_self = 0;  // our writes whose ownership change is still due
  // Our write: the new count (now also `self`).
  int64_t own_write();
  // An ownership change; `ours` when the new owner is this process.
  // True when it counted.
  bool owner_changed(bool ours);
};

// The watch's view: a tick reports a count it has not seen.
struct ClipWatchState {
  int64_t seen = -1;
  // The "CLIPCHANGE" line for a tick that read `count`, if it is new.
  std::optional<std::string> tick(int64_t count, int64_t self);
};

// File paths of a text/uri-list (file: URIs only, percent-decoded).
std::vector<std::string> paths_from_uri_list(std::string_view list);
// A text/uri-list of file paths (CRLF-separated, percent-encoded).
std::string uri_list_for_paths(const std::vector<std::string>& paths);
// Nautilus's x-special/gnome-copied-files: "copy" and the URIs.
std::string gnome_copied_files(const std::vector<std::string>& paths);

// An image field: a path ("/" or "~" first; `home` stands for "~"), a data
// URL or bare base64 (characters outside the alphabet skipped).
std::optional<std::string> decode_image_field(std::string_view field, const std::string& home);
std::optional<std::string> base64_decode(std::string_view text);
bool is_png(std::string_view bytes);

// "#rrggbb" / "rrggbbaa": red, green, blue, alpha in 0..1.
std::optional<std::array<double, 4>> parse_hex_color(std::string_view text);
// GTK's application/x-color: four 16-bit values, red, green, blue, alpha.
std::string rgba16_bytes(const std::array<double, 4>& c);
std::optional<std::string> color_text_from_rgba16(std::string_view bytes);

// The content type names that mark a secret copy: KDE's password manager
// hint and the macOS pasteboard's concealed and transient types.
bool is_concealed_target(std::string_view target);

// The snapshot file of a count: "kivojs-clip-" pid "-" count ".png".
std::string clip_png_name(long pid, int64_t count);

}  // namespace kivo
