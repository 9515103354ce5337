/*
 * Compares scan_two_ints and parse_window_size with sscanf on fixed edge cases and thousands of
 * generated texts, so the C library's result is the wanted value and no table of answers is
 * needed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "core/numbers.h"
#include "core/settings.h"
#include "windows/window_cmds.h"

namespace kivo {
namespace {

// Short random texts over `alphabet`, always the same for a seed.
std::vector<std::string> random_texts(const std::string& alphabet, size_t max_len, unsigned seed) {
  // The generator's raw output is used because the standard fixes its sequence, while the results
  // of its distributions may differ between libraries.
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    size_t len = rng() % (max_len + 1);
    for (size_t k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    out.push_back(s);
  }
  return out;
}

// The reference: what the C library makes of the same text.
void reference(const std::string& text, int32_t& a, int32_t& b) {
  // Starts from the caller's values, so a number that sscanf does not reach keeps its default.
  int x = a, y = b;
  std::sscanf(text.c_str(), "%d %d", &x, &y);
  a = x;
  b = y;
}

TEST(Numbers, TwoIntsAgreeWithScanf) {
  std::vector<std::string> cases = {
      "800 600", "800", "", "abc", " 12  34", "+5 -6", "-", "+", "- 5", "12x 3", "800-5",
      "7\t\n8", "2147483647 -2147483648", "2147483648 4294967296", "99999999999999999999 1",
      "-99999999999999999999 -1", "0x10 5", "00012 007", "5 x", "1 2 3", " \v\f\r9",
  };
  for (auto& s : random_texts(" \t+-0123456789x9", 23, 7)) cases.push_back(s);
  for (const auto& c : cases) {
    // The two defaults differ, so values that were swapped would show.
    int32_t a = 960, b = 640, ra = 960, rb = 640;
    scan_two_ints(c, a, b);
    reference(c, ra, rb);
    ASSERT_EQ(a, ra) << "'" << c << "'";
    ASSERT_EQ(b, rb) << "'" << c << "'";
  }
}

TEST(Numbers, WindowSizeAgreesWithScanf) {
  std::vector<std::string> cases = {"800x600", "800 x600", "800x 600", " 800x600", "800X600",
                                    "x600",    "800x",     "-1x-1",    "+3x+4",    "1x2x3"};
  for (auto& s : random_texts(" x+-0123456789", 15, 11)) cases.push_back(s);
  for (const auto& c : cases) {
    // Here w and h start without a value: parse_window_size must set both, falling back to 960 and
    // 640 to agree with the reference.
    int w, h, rw = 960, rh = 640;
    parse_window_size(c, w, h);
    std::sscanf(c.c_str(), "%dx%d", &rw, &rh);
    ASSERT_EQ(w, rw) << "'" << c << "'";
    ASSERT_EQ(h, rh) << "'" << c << "'";
  }
}

}  // namespace
}  // namespace kivo
