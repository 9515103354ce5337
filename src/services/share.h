// "SHARE": a menu of what this machine can do with a text, a link and
// files, shown at a point of a page.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"

namespace kivo {

struct ShareReq : Req {
  std::string window = "main";
  std::string text;
  std::string url;
  std::vector<std::string> files;
  int x = 0, y = 0;  // page coordinates from the view's top-left
};

bool parse_share(std::string_view line, std::unique_ptr<Req>& out);

// What there is to share, in order: the text when not empty, the URL when
// it is one, each file.
struct ShareItems {
  std::string text;
  std::string url;
  std::vector<std::string> files;
  bool empty() const { return text.empty() && url.empty() && files.empty(); }
};
ShareItems share_items(const ShareReq& r);

// The entries of the menu, in order.
enum class ShareAction { Email, Copy, OpenWith };
std::vector<ShareAction> share_actions(const ShareItems& items);

// A mailto: URI that carries the text and the link as its body (files
// cannot ride on one).
std::string share_mailto(const ShareItems& items);

void do_share(webview_t w, std::unique_ptr<Req> req);

}  // namespace kivo
