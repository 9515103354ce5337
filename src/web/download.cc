/*
 * Computes the names, paths and event text a download needs, leaving file checks and sending to
 * its callers. A suggested name is cut down by download_safe_name, split by split_extension and
 * numbered by download_free_path until the caller's test finds it free; download_event_json then
 * turns each state into one JSON object. MimeGlobs stands apart: add_file_text fills a table that
 * extension_for reads, so the files go in before the first lookup, preferred ones first.
 */
#include "web/download.h"

#include <cstdlib>

#include "core/wire.h"

namespace kivo {

std::string downloads_mode_or_default(std::string_view mode) {
  if (mode == "deny" || mode == "ask") return std::string(mode);
  return "auto";
}

std::string download_safe_name(std::string_view suggested) {
  // Backslashes too: a name from a server is no path on any system.
  const size_t cut = suggested.find_last_of("/\\");
  if (cut != std::string_view::npos) suggested = suggested.substr(cut + 1);
  std::string name;
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would compare as negative and
  // be dropped, losing every accented letter.
  for (char c : suggested)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
  // Tested after the control bytes are gone, since dropping them can form a new special name: dot,
  // byte 0x01, dot becomes "..".
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

void split_extension(std::string_view name, std::string& base, std::string& ext) {
  const size_t dot = name.rfind('.');
  // "a.tar.gz" splits at its last dot into "a.tar" and "gz"; "a." stays whole, so base keeps the
  // dot and ext is empty.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    base = name;
    ext.clear();
    return;
  }
  base = name.substr(0, dot);
  ext = name.substr(dot + 1);
}

std::string download_free_path(const std::string& dir, const std::string& name,
                               const std::function<bool(const std::string&)>& taken) {
  std::string base, ext;
  split_extension(name, base, ext);
  std::string path = dir + "/" + name;
  for (int i = 2; taken(path) && i < 1000; ++i)
    path = dir + "/" + base + " (" + std::to_string(i) + ")" + (ext.empty() ? "" : "." + ext);
  return path;
}

int64_t download_total(int64_t content_length) { return content_length < 1 ? -1 : content_length; }

std::string download_event_json(const DownloadEvent& e) {
  std::string j = "{\"id\":" + std::to_string(e.id) + ",\"url\":";
  json_escape_append(j, e.url);
  j += ",\"filename\":";
  json_escape_append(j, e.filename);
  j += ",\"path\":";
  if (e.path)
    json_escape_append(j, *e.path);
  else
    j += "null";
  j += ",\"state\":\"";
  // The state goes in unescaped, so it must be a plain word without quotes or backslashes.
  j += e.state;
  j += '"';
  if (e.state == "progress")
    j += ",\"bytes\":" + std::to_string(e.bytes) + ",\"total\":" + std::to_string(e.total);
  if (e.state == "failed") {
    j += ",\"error\":";
    json_escape_append(j, e.error ? *e.error : "");
  }
  j += '}';
  return j;
}

void MimeGlobs::add_file_text(std::string_view text) {
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // On a last line without a newline, lf + 1 would wrap to 0 and the loop would read that line
    // forever.
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (line.empty() || line[0] == '#') continue;
    const size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    const size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string weight_text(line.substr(0, c1));
    char* end = nullptr;
    const long weight = std::strtol(weight_text.c_str(), &end, 10);
    // Refuses a field with no digits or with text after them, such as "50x"; a number too big for
    // long comes back as LONG_MAX and fails the range test.
    if (end == weight_text.c_str() || *end || weight < 0 || weight > 100) continue;
    std::string_view mime = line.substr(c1 + 1, c2 - c1 - 1);
    std::string_view glob = line.substr(c2 + 1);
    glob = glob.substr(0, glob.find(':'));  // flags, case-sensitivity
    if (glob.size() < 3 || glob.substr(0, 2) != "*.") continue;
    std::string_view ext = glob.substr(2);
    // Only a plain extension: no further pattern, no second dot.
    if (ext.find_first_of("*?[]./\\") != std::string_view::npos) continue;
    auto it = best_.find(mime);
    if (it == best_.end())
      best_.emplace(std::string(mime), Ext{static_cast<int>(weight), std::string(ext)});
    else if (weight > it->second.weight)
      it->second = Ext{static_cast<int>(weight), std::string(ext)};
  }
}

std::string MimeGlobs::extension_for(std::string_view mime) const {
  auto it = best_.find(mime);
  return it == best_.end() ? "" : it->second.ext;
}

}  // namespace kivo
