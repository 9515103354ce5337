// What the fuzz targets share: every record written out field by field (so
// two runs can be compared), the second-stage reading each handler does on
// its record's text, and the JSON checks. A broken check aborts.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"
#include "menus/menu_model.h"

namespace kivo::fuzz {

[[noreturn]] inline void fail() { std::abort(); }
inline void check(bool ok) {
  if (!ok) fail();
}

// A record as text: everything the reader put in it.
std::string describe(const Req* req);

// Runs on a record what its handler would read from it before touching the
// toolkit: window operations, sizes and positions with their clamps, chrome
// fields, accelerators and menu plans, reply routing and the resolve
// script, item keys, the page bridge's call line. Checks what they give.
void second_stage(const Req* req);

// Plans and checks menu items: depth within the parser's bound, the
// registry only pointing at planned items.
void check_items(const std::vector<MenuItemSpec>& items);

// `text` is one JSON string literal (RFC 8259: quotes, escapes, no raw
// control bytes) that decodes back to exactly `bytes`; when `bytes` is
// valid UTF-8, an independent parser agrees.
void check_json_string(std::string_view text, std::string_view bytes);

// `text` is a JSON document an independent parser takes (only checked when
// it is valid UTF-8).
void check_json_document(std::string_view text);

bool valid_utf8(std::string_view s);

}  // namespace kivo::fuzz
