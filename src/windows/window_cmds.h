// "TITLE", "TITLE@", "SIZE", "SIZE@": records and parsers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/dispatch.h"

namespace kivo {

struct TitleReq : Req {
  std::string win;
  std::string title;
};

struct SizeReq : Req {
  int32_t width = 0;
  int32_t height = 0;
  std::string win;
};

bool parse_title(std::string_view line, std::unique_ptr<Req>& out);
bool parse_title_win(std::string_view line, std::unique_ptr<Req>& out);
bool parse_size(std::string_view line, std::unique_ptr<Req>& out);
bool parse_size_win(std::string_view line, std::unique_ptr<Req>& out);

// Cuts "<id> <rest>" after a "@" keyword. False when the space is missing.
bool split_win_id(std::string_view after_at, std::string_view& id,
                  std::string_view& rest);

// Reads "%d %d" into width and height, leaving a part that does not parse
// at the value it had.
void scan_two_ints(std::string_view text, int32_t& a, int32_t& b);

// "" names the first window too.
inline bool is_main_id(std::string_view id) { return id.empty() || id == "main"; }

}  // namespace kivo
