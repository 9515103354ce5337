#include "windows/local_page.h"

#include "core/percent.h"

namespace kivo {

namespace {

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
    // The cut comes before decoding, so an escaped "?" stays in the file name: "/a%3Fb.html?x=1"
    // gives "/a?b.html" and "?x=1".
    const size_t cut = rest.find_first_of("?#");
    if (cut == std::string_view::npos) return {percent_decode(rest), ""};
    return {percent_decode(rest.substr(0, cut)), std::string(rest.substr(cut))};
  }
  // Tried whole first, so that an existing file named "a#b.html" is not cut at its "#".
  if (exists(whole)) return {whole, ""};
  const size_t cut = page.find_first_of("?#");
  if (cut != std::string_view::npos && cut > 0) {
    std::string base(page.substr(0, cut));
    if (exists(base)) return {base, std::string(page.substr(cut))};
  }
  return {whole, ""};
}

}  // namespace kivo
