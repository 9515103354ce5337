// "WINOPEN" and "WINCLOSE": records and parsers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/dispatch.h"
#include "windows/chrome.h"

namespace kivo {

struct WinOpenReq : Req {
  std::string id;
  std::string url;  // http(s) URL, or else a file path
  std::string title;  // empty: the id
  int32_t width = 600;
  int32_t height = 400;
  ChromeSettings chrome;
  bool has_pos = false;
  int32_t x = 0;  // top-left, points from the primary display's top-left
  int32_t y = 0;
  std::string parent;
};

struct WinCloseReq : Req {
  std::string id;
};

// Tab-separated fields, taken as they come (not unescaped).
bool parse_winopen(std::string_view line, std::unique_ptr<Req>& out);
bool parse_winclose(std::string_view line, std::unique_ptr<Req>& out);

}  // namespace kivo
