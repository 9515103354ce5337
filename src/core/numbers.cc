/*
 * Each scanner works on a view of the remaining text and moves it past what was read only on
 * success, so calls can be chained over one text. scan_size() chains two scan_int() calls this
 * way.
 */
#include "core/numbers.h"

#include <climits>
#include <clocale>
#include <cstdlib>
#include <string>

#include <locale.h>

namespace kivo {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

void skip_space(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  s.remove_prefix(i);
}

bool scan_int(std::string_view& s, int32_t& out) {
  std::string_view t = s;
  skip_space(t);
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t[0] < '0' || t[0] > '9') return false;
  // Accumulate negatively so LONG_MIN fits; saturate like strtol.
  long v = 0;
  bool saturated = false;
  size_t i = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    int d = t[i] - '0';
    if (saturated) continue;
    // Tests whether v * 10 - d would pass LONG_MIN before computing it. With a 64-bit long and v =
    // -922337203685477580, d = 8 still fits and gives LONG_MIN, while d = 9 saturates.
    if (v < (LONG_MIN + d) / 10) {
      saturated = true;
      continue;
    }
    v = v * 10 - d;
  }
  long value;
  if (saturated)
    value = neg ? LONG_MIN : LONG_MAX;
  else
    value = neg ? v : (v == LONG_MIN ? LONG_MAX : -v);
  // With a 64-bit long, 4294967297 comes out as 1 and a saturated positive value as -1.
  out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
  s = t.substr(i);
  return true;
}

void scan_size(std::string_view text, int32_t& width, int32_t& height) {
  if (scan_int(text, width) && !text.empty() && text[0] == 'x') {
    text.remove_prefix(1);
    scan_int(text, height);
  }
}

bool scan_double(std::string_view& s, double& out) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // strtod_l() needs a terminated string, which a view does not promise.
  const std::string text(s);
  char* end = nullptr;
  const double v = strtod_l(text.c_str(), &end, c_locale);
  if (end == text.c_str()) return false;
  out = v;
  s.remove_prefix(static_cast<size_t>(end - text.c_str()));
  return true;
}

}  // namespace kivo
