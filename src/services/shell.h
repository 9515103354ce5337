// "SHELL": opening, revealing and trashing files, and opening URLs, with
// the desktop's own handlers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/dispatch.h"

namespace kivo {

struct ShellReq : Req {
  std::string qid;
  std::string op;      // "open", "reveal", "trash"
  std::string target;  // a path, a "~" path or a URL
};

bool parse_shell(std::string_view line, std::unique_ptr<Req>& out);

// What a target names for an operation: a URL to hand to its default
// handler, or a local path.
struct ShellTarget {
  bool is_url = false;
  std::string url;   // when is_url
  std::string path;  // otherwise
};
// A file URL names its path, and is opened as a URL only by "open"; a
// leading "~" is the home directory.
ShellTarget shell_target(std::string_view target, std::string_view op, const std::string& home);

// The URL's scheme when the text is a URL with one ("mailto", "file"),
// else empty.
std::string url_scheme(std::string_view text);

// {"ok":true,"error":null} or {"ok":false,"error":"..."}.
std::string shell_json(std::string_view error);

void do_shell(webview_t w, std::unique_ptr<Req> req);

}  // namespace kivo
