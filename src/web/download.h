// Download rules: file names, free destinations, the "DOWNLOAD" events and
// how often progress is told.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kivo {

// The download setting as it acts: "deny", "ask", else "auto".
std::string downloads_mode_or_default(std::string_view mode);

// The server's suggested name as a plain file name: its last path
// component, control bytes dropped; "", "." and ".." become "download".
// A name like "../../.profile" would otherwise leave the downloads folder.
std::string download_safe_name(std::string_view suggested);

// "report.pdf" -> "report" and "pdf"; a leading dot belongs to the name
// (".profile" has no extension).
void split_extension(std::string_view name, std::string& base, std::string& ext);

// A free path in `dir` for `name`: name, then "base (2).ext" up to
// "base (999).ext". A path is free when nothing exists there and no
// running download writes to it. When all are taken the last candidate is
// given anyway; the download must then refuse to replace it.
std::string download_free_path(const std::string& dir, const std::string& name,
                               const std::function<bool(const std::string&)>& taken);

// A server's content length as the total: -1 when not known (below 1).
int64_t download_total(int64_t content_length);

// One "DOWNLOAD" event's JSON. `path` null for refused and cancelled ones;
// bytes and total only in "progress", error only in "failed".
struct DownloadEvent {
  int64_t id = 0;
  std::string url, filename;
  const std::string* path = nullptr;
  std::string_view state;
  const std::string* error = nullptr;
  int64_t bytes = 0, total = -1;
};
std::string download_event_json(const DownloadEvent& e);

// Progress is told at most once per 250 ms per download.
class ProgressThrottle {
 public:
  static constexpr double kIntervalMs = 250;
  // True when an event may go out at `now_ms` (and takes that turn).
  bool allow(double now_ms) {
    if (now_ms - last_ms_ < kIntervalMs) return false;
    last_ms_ = now_ms;
    return true;
  }

 private:
  double last_ms_ = 0;
};

// shared-mime-info's globs2 files: "weight:type:glob[:flags]" lines.
class MimeGlobs {
 public:
  void add_file_text(std::string_view text);
  // The type's file name extension: its highest-weight "*.ext" glob (the
  // first of equal weight), without the dot; "" when it has none.
  std::string extension_for(std::string_view mime) const;

 private:
  struct Ext {
    int weight = -1;
    std::string ext;
  };
  std::map<std::string, Ext, std::less<>> best_;
};

}  // namespace kivo
