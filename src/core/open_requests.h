// Requests from the desktop to open URLs or files, turned into events.
#pragma once

#include <string>
#include <vector>

namespace kivo {

// One thing the desktop asked the app to open: a local file's path, or a
// URL's absolute text.
struct OpenTarget {
  bool is_file = false;
  std::string text;
};

// The JSON array of "OPENFILES ": json_escape'd paths, commas, no spaces.
std::string openfiles_json(const std::vector<std::string>& paths);

// Every non-file URL at once as "OPENURL ", then one "OPENFILES " with the
// files' paths. No filtering.
void send_open_urls(const std::vector<OpenTarget>& targets);

// Files handed over by path: those given on our own command line are
// skipped; the rest become one "OPENFILES ".
void kivo_open_files(const std::vector<std::string>& paths);

}  // namespace kivo
