// Line framing helpers shared by every command and event.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// Backslash, LF, TAB and CR become two-byte escapes; every other byte stays.
std::string wire_escape(std::string_view s);

// Inverse of wire_escape. A backslash eats the byte after it ("n", "t", "r"
// map to their control bytes, anything else to itself); a trailing lone
// backslash is kept.
std::string wire_unescape(std::string_view s);

// A complete JSON string literal, quotes included. Bytes from 0x20 up pass
// through untouched so UTF-8 survives as is; the slash is not escaped.
std::string json_escape(std::string_view s);
// The same literal, appended to `out`.
void json_escape_append(std::string& out, std::string_view s);

// Fields between TABs; always at least one (possibly empty) field.
std::vector<std::string> split_tabs(std::string_view s);

}  // namespace kivo
