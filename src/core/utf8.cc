/*
 * Checks, mends and measures UTF-8, and decodes JSON string literals into it. sequence_at decides
 * what is well formed for both the check and the mending. Surrogate pairs are joined in two
 * places, from three-byte forms in utf8_mended and from escapes in json_string_utf8, and both
 * encode the result with put_utf8. No state is kept between calls.
 */
#include "core/utf8.h"

#include <cstdint>

namespace kivo {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Does no checking: callers must pass a value up to 0x10FFFF that is not a surrogate. U+20AC takes
// the three-byte branch and becomes E2 82 AC.
void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the well-formed sequence at `i`, or 0. `max_part` gets the
// length of its longest well-formed start (at least 1) when it is not.
size_t sequence_at(std::string_view s, size_t i, size_t& max_part) {
  const auto c = static_cast<unsigned char>(s[i]);
  max_part = 1;
  if (c < 0x80) return 1;
  size_t len;
  // Narrowed below for four lead bytes: E0 and F0 would otherwise admit overlong forms, ED
  // surrogates, and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : !cont(b)) return 0;
    // For E2 82 followed by "A" this reaches 2 before the loop fails, so utf8_mended replaces both
    // bytes with one U+FFFD and resumes at "A".
    max_part = k + 1;
  }
  return len;
}

// A surrogate written as three bytes (ED A0..BF 80..BF) at `i`: its value,
// or 0.
uint32_t encoded_surrogate_at(std::string_view s, size_t i) {
  // Also covers an index at or past the end, which utf8_mended passes when it looks for a second
  // half.
  if (i + 2 >= s.size()) return 0;
  const auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]),
             c = static_cast<unsigned char>(s[i + 2]);
  if (a != 0xED || b < 0xA0 || b > 0xBF || !cont(c)) return 0;
  // ED A0 80 gives 0xD800, the lowest possible result, so 0 cannot be mistaken for a surrogate.
  return 0xD000 | ((b & 0x3Fu) << 6) | (c & 0x3Fu);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `i` (after a backslash and u), or -1.
long hex4_at(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int d = hex_digit(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

bool utf8_well_formed(std::string_view bytes) {
  size_t part;
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = sequence_at(bytes, i, part);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_mended(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t part;
  for (size_t i = 0; i < bytes.size();) {
    if (const size_t len = sequence_at(bytes, i, part)) {
      out.append(bytes.substr(i, len));
      i += len;
      continue;
    }
    // Must come before the general case, where ED A0 80 would count as three bad parts and yield
    // three replacements.
    if (const uint32_t high = encoded_surrogate_at(bytes, i)) {
      const uint32_t low = encoded_surrogate_at(bytes, i + 3);
      if (high < 0xDC00 && low >= 0xDC00) {
        // ED A0 BD ED B8 80 holds D83D and DE00: 0x10000 + 0xF400 + 0x200 is U+1F600.
        put_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
        i += 6;
      } else {
        out += kReplacement;
        // Skips only this half, so a surrogate right after it can still begin a pair.
        i += 3;
      }
      continue;
    }
    out += kReplacement;
    i += part;
  }
  return out;
}

size_t utf16_units(std::string_view bytes) {
  size_t n = 0;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    // Counts lead bytes only. A lead of F0 or more starts a character above U+FFFF, which takes
    // two units in UTF-16.
    if (!cont(c)) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

std::optional<std::string> json_string_utf8(std::string_view s) {
  // The length test keeps a single quote mark from serving as both the opening and the closing
  // one.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A backslash in last place means the final quote was escaped, so the literal never closed.
    if (i + 1 >= s.size()) return std::nullopt;
    const char e = s[i + 1];
    i += 2;
    // Simple escapes go on to the next character with continue; only a u escape leaves the switch
    // and reaches the code below.
    switch (e) {
      case '"': out += '"'; continue;
      case '\\': out += '\\'; continue;
      case '/': out += '/'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'u': break;
      default: return std::nullopt;
    }
    const long u = hex4_at(s, i);
    if (u < 0) return std::nullopt;
    i += 4;
    // If the second escape is not a low half, i stays in front of it: the first half becomes
    // U+FFFD and the next round reads the second escape on its own, rejecting the literal if its
    // digits are bad.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
      const long low = hex4_at(s, i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        put_utf8(out, 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) +
                          (static_cast<uint32_t>(low) - 0xDC00));
        i += 6;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF)
      out += kReplacement;
    else
      put_utf8(out, static_cast<uint32_t>(u));
  }
  return out;
}

}  // namespace kivo
