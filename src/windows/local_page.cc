#include "windows/local_page.h"

namespace kivo {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes become their bytes; a "%" not followed by two hex digits
// stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

LocalPage local_page_for(std::string_view page,
                         const std::function<bool(const std::string&)>& exists) {
  const std::string whole(page);
  if (starts_with_nocase(page, "file://")) {
    std::string_view rest = page.substr(7);
    const size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    // A file on another host is no local page.
    if (slash == std::string_view::npos || !(host.empty() || host == "localhost"))
      return {whole, ""};
    rest = rest.substr(slash);
    const size_t cut = rest.find_first_of("?#");
    if (cut == std::string_view::npos) return {percent_decoded(rest), ""};
    return {percent_decoded(rest.substr(0, cut)), std::string(rest.substr(cut))};
  }
  if (exists(whole)) return {whole, ""};
  const size_t cut = page.find_first_of("?#");
  if (cut != std::string_view::npos && cut > 0) {
    std::string base(page.substr(0, cut));
    if (exists(base)) return {base, std::string(page.substr(cut))};
  }
  return {whole, ""};
}

}  // namespace kivo
