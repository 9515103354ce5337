// Text between pages and the backend. Pages hold UTF-16 that may carry
// lone surrogates; the wire and the web engine's script entry want
// well-formed UTF-8. These mend what is not well formed, each bad piece
// becoming U+FFFD, and keep everything else byte for byte.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

bool utf8_well_formed(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one for each
// maximal ill-formed part. A surrogate encoded in three bytes (how a lone
// surrogate is written by encoders that let it through) is one part; two
// such that form a pair become the character they stand for.
std::string utf8_mended(std::string_view bytes);

// How many UTF-16 code units the well-formed UTF-8 `bytes` stand for.
size_t utf16_units(std::string_view bytes);

// The text of a JSON string literal (quotes included) as UTF-8; an escaped
// surrogate without its partner becomes U+FFFD. Nothing when `literal` is
// not one string literal.
std::optional<std::string> json_string_utf8(std::string_view literal);

}  // namespace kivo
