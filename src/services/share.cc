/*
 * Parses a "SHARE" line, filters it down to what can be shared, and derives the menu's entries and
 * the mailto: fallback from that.
 */
#include "services/share.h"

#include "core/numbers.h"
#include "core/percent.h"
#include "core/wire.h"
#include "services/shell.h"

namespace kivo {

bool parse_share(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<ShareReq>();
  std::string_view rest = line.substr(6);
  // Either a space or '@' follows the verb, so the rest starts at 6 both ways. "SHARE@w2 10" names
  // window w2; without '@' the window stays "main".
  if (line[5] == '@') {
    const size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return false;
    r->window = rest.substr(0, sp);
    rest = rest.substr(sp + 1);
  }
  const auto f = split_tabs(rest);
  // A coordinate that is missing or does not scan as an integer becomes 0 and does not fail the
  // request.
  auto number = [&](size_t i) {
    if (i >= f.size()) return 0;
    std::string_view s = f[i];
    int32_t v = 0;
    return scan_int(s, v) ? int(v) : 0;
  };
  r->x = number(0);
  r->y = number(1);
  if (f.size() > 2) r->text = wire_unescape(f[2]);
  if (f.size() > 3) r->url = wire_unescape(f[3]);
  for (size_t i = 4; i < f.size(); ++i)
    if (!f[i].empty()) r->files.push_back(wire_unescape(f[i]));
  out = std::move(r);
  return true;
}

ShareItems share_items(const ShareReq& r) {
  ShareItems s;
  s.text = r.text;
  // Text without a URL scheme is dropped here, so it cannot make the items non-empty by itself.
  if (!url_scheme(r.url).empty()) s.url = r.url;
  for (const std::string& f : r.files)
    if (!f.empty()) s.files.push_back(f);
  return s;
}

std::vector<ShareAction> share_actions(const ShareItems& items) {
  if (items.empty()) return {};
  std::vector<ShareAction> a{ShareAction::Email, ShareAction::Copy};
  if (!items.files.empty()) a.push_back(ShareAction::OpenWith);
  return a;
}

std::string share_mailto(const ShareItems& items) {
  std::string body = items.text;
  if (!items.url.empty()) body += (body.empty() ? "" : "\n") + items.url;
  return "mailto:?body=" + percent_encode(body, "-._~");
}

}  // namespace kivo
