// Percent-encoding as URLs and uri-lists carry it.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// The value of a hex digit, -1 for any other byte.
int hex_digit_value(char c);

// %XX escapes become their bytes; a "%" not followed by two hex digits
// stays as it is.
std::string percent_decode(std::string_view text);

// `text` with every byte other than ASCII letters, digits and the bytes
// in `keep` written as %XX (upper-case hex digits).
std::string percent_encode(std::string_view text, std::string_view keep);

}  // namespace kivo
