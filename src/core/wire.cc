#include "core/wire.h"

#include <cstdint>
#include <cstring>

namespace kivo {

std::string wire_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string wire_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Scripts are long and escapes few: copy the runs between backslashes
  // whole.
  size_t i = 0;
  while (i < s.size()) {
    const void* bs = std::memchr(s.data() + i, '\\', s.size() - i);
    const size_t at = bs ? static_cast<size_t>(static_cast<const char*>(bs) - s.data()) : s.size();
    out.append(s.data() + i, at - i);
    if (at + 1 >= s.size()) {  // no backslash left, or one at the very end
      if (at < s.size()) out += '\\';
      break;
    }
    switch (const char n = s[at + 1]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      default: out += n;
    }
    i = at + 2;
  }
  return out;
}

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether any byte of the word is a control byte, a double quote or a
// backslash: the bytes json_escape must rewrite.
inline bool word_needs_escape(uint64_t w) {
  const uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const uint64_t q = w ^ (kOnes * '"');
  const uint64_t b = w ^ (kOnes * '\\');
  return ((below_space | ((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHighs) != 0;
}

inline bool byte_needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Length of the run at the front of `s` that passes through unchanged.
size_t plain_run(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (word_needs_escape(w)) break;
  }
  while (i < n && !byte_needs_escape(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

}  // namespace

void json_escape_append(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  // Payloads are mostly plain text: copy whole runs, grow once.
  out.reserve(out.size() + s.size() + s.size() / 16 + 2);
  out += '"';
  const char* p = s.data();
  size_t n = s.size();
  for (;;) {
    const size_t run = plain_run(p, n);
    out.append(p, run);
    if (run == n) break;
    const auto c = static_cast<unsigned char>(p[run]);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
        out.append(u, 6);
      }
    }
    p += run + 1;
    n -= run + 1;
  }
  out += '"';
}

std::string json_escape(std::string_view s) {
  std::string out;
  json_escape_append(out, s);
  return out;
}

std::vector<std::string> split_tabs(std::string_view s) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = s.find('\t', start);
    if (tab == std::string_view::npos) {
      fields.emplace_back(s.substr(start));
      return fields;
    }
    fields.emplace_back(s.substr(start, tab - start));
    start = tab + 1;
  }
}

}  // namespace kivo
