/*
 * Passes requests to open files and URLs to the backend as wire lines. Each URL gets its own line,
 * while files are gathered into one JSON array. Both entry points end in write_openfiles(), which
 * sends nothing for an empty list.
 */
#include "core/open_requests.h"

#include "core/link.h"
#include "core/settings.h"
#include "core/wire.h"

namespace kivo {

std::string openfiles_json(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ',';
    out += json_escape(paths[i]);
  }
  out += ']';
  return out;
}

static void write_openfiles(const std::vector<std::string>& paths) {
  if (!paths.empty()) sock_write_line("OPENFILES " + openfiles_json(paths));
}

void send_open_urls(const std::vector<OpenTarget>& targets) {
  std::vector<std::string> paths;
  for (const auto& t : targets) {
    if (t.is_file) {
      paths.push_back(t.text);
    } else {
      // Written as is; a URL with a raw line break is refused by the writer.
      sock_write_line("OPENURL " + t.text);
    }
  }
  // Files go out after the URLs, whatever their order in targets.
  write_openfiles(paths);
}

void kivo_open_files(const std::vector<std::string>& paths) {
  std::vector<std::string> keep;
  for (const auto& p : paths)
    if (!g_own_argv_paths.count(p)) keep.push_back(p);
  write_openfiles(keep);
}

}  // namespace kivo
