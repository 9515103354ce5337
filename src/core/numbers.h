// Numbers read the way the C library's scanf "%d" reads them, without the
// copy into a terminated buffer and the format interpretation.
#pragma once

#include <cstdint>
#include <string_view>

namespace kivo {

// Skips white space, reads an optional sign and at least one digit from the
// front of `s` and consumes them. Out-of-range values come out as glibc's
// scanf gives them (saturated to long, then cut to int). False, with `s`
// and `out` untouched, when there is no number.
bool scan_int(std::string_view& s, int32_t& out);

// Reads "<w>x<h>" as scanf "%dx%d" does: a part that does not parse keeps
// the value it had.
void scan_size(std::string_view text, int32_t& width, int32_t& height);

// Reads a decimal number as scanf "%lf" does, always with the "C" locale's
// decimal point (the toolkit switches the process to the user's locale):
// white space first, then what strtod takes. Consumes it; false, with `s`
// and `out` untouched, when there is no number.
bool scan_double(std::string_view& s, double& out);

// Skips white space at the front of `s` (a space in a scanf format).
void skip_space(std::string_view& s);

}  // namespace kivo
