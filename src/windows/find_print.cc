/*
 * Holds the toolkit-free half of find, print, PDF and reload: parsers from command lines to
 * requests, the two scripts run in the page, the JSON answers, and the decisions on page size and
 * reload action. The toolkit side runs the scripts and passes the measuring text back to
 * pdf_page_for. The functions share no state, so each result depends on the arguments alone.
 */
#include "windows/find_print.h"

#include <cmath>
#include <algorithm>

#include "core/numbers.h"
#include "core/wire.h"

namespace kivo {

namespace {

// Cuts "<word> <rest>"; false when the space is missing.
bool cut_word(std::string_view s, std::string_view& word, std::string_view& rest) {
  size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return false;
  word = s.substr(0, sp);
  rest = s.substr(sp + 1);
  return true;
}

}  // namespace

// After the five-character prefix, "3:q1 cat" followed by the tab fields "0" and "1" asks for a
// backward, case-sensitive search for "cat". Absent fields keep the defaults of FindReq. The tests
// differ on purpose of those defaults: only "0" turns forward off and only "1" turns match_case
// on.
bool parse_find(std::string_view line, std::unique_ptr<Req>& out) {
  std::string_view qid, rest;
  if (!cut_word(line.substr(5), qid, rest)) return false;
  auto r = std::make_unique<FindReq>();
  r->qid = qid;
  std::vector<std::string> f = split_tabs(rest);
  r->term = std::move(f[0]);
  if (f.size() > 1) r->forward = f[1] != "0";
  if (f.size() > 2) r->match_case = f[2] == "1";
  out = std::move(r);
  return true;
}

bool parse_stopfind(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<StopFindReq>();
  // The whole rest of the line is the qid, spaces included.
  r->qid = line.substr(9);
  out = std::move(r);
  return true;
}

bool parse_print(std::string_view, std::unique_ptr<Req>& out) {
  out = std::make_unique<PrintReq>();
  return true;
}

bool parse_print_win(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<PrintReq>();
  r->win = line.substr(6);
  out = std::move(r);
  return true;
}

// The path comes last and is not cut further, so it may contain spaces; it is unescaped only after
// the cuts. An "@" as the fourth character means a window id comes first: "PDF@2 q7 /tmp/a.pdf"
// gives win 2, qid q7 and that path. The line must have at least four characters.
bool parse_pdf(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<PdfReq>();
  std::string_view rest = line.substr(4), qid, path;
  if (line[3] == '@') {
    std::string_view win;
    // Passing `rest` as both input and output works because cut_word takes its input by value.
    if (!cut_word(rest, win, rest)) return false;
    r->win = win;
  }
  if (!cut_word(rest, qid, path)) return false;
  r->qid = qid;
  r->path = wire_unescape(path);
  out = std::move(r);
  return true;
}

// "3:q1" gives "3", and "q1" gives "main".
std::string find_window_id(std::string_view qid) {
  size_t colon = qid.find(':');
  return colon == std::string_view::npos ? "main" : std::string(qid.substr(0, colon));
}

// Runs in the launcher's own script world: the page's scripts cannot
// replace what it calls, and the term arrives as an argument, never as
// script text.
const char kFindCountJs[] = R"JS(
try {
  const sel = window.getSelection();
  let node = null, offset = 0;
  if (sel && sel.rangeCount > 0) {
    const r = sel.getRangeAt(0);
    node = r.startContainer;
    offset = r.startOffset;
  }
  const skip = { SCRIPT: 1, STYLE: 1, NOSCRIPT: 1 };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const parts = [];
  let length = 0, at = -1;
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const p = n.parentElement;
    if (p && skip[p.nodeName.toUpperCase()]) continue;
    if (n === node) at = length + offset;
    parts.push(n.data);
    length += n.data.length;
  }
  let text = parts.join(''), t = String(term);
  if (matchCase !== '1') { text = text.toLowerCase(); t = t.toLowerCase(); }
  let count = 0, active = 0;
  if (t.length > 0) {
    for (let i = text.indexOf(t); i !== -1; i = text.indexOf(t, i + t.length)) {
      ++count;
      if (at >= 0 && i <= at) active = count;
    }
  }
  return JSON.stringify({ found: true, matches: count, activeMatch: active });
} catch (e) {
  return '{"found":true}';
}
)JS";

const char kPdfMeasureJs[] = R"JS(
const d = document.documentElement;
const h = Math.max(d ? d.scrollHeight : 0, document.body ? document.body.scrollHeight : 0);
return window.innerWidth + ' ' + h;
)JS";

std::string find_nothing_json() { return R"({"found":false})"; }
std::string find_no_match_json() { return R"({"found":false,"matches":0,"activeMatch":0})"; }
std::string find_uncounted_json() { return R"({"found":true})"; }

std::string pdf_ok_json(std::string_view path) {
  return R"({"ok":true,"path":)" + json_escape(path) + R"(,"error":null})";
}

std::string pdf_error_json(std::string_view error) {
  return R"({"ok":false,"error":)" + json_escape(error) + "}";
}

// Relies on scan_double taking what it read off the front of the text. "800 2000" gives 600 by
// 1500 points; "800 20000" would be 15000 points tall and is cut to 14400. An empty text, as after
// a failed measurement, gives the Letter page.
PdfPage pdf_page_for(std::string_view measured) {
  const PdfPage letter{612, 792};
  double w = 0, h = 0;
  if (!scan_double(measured, w) || measured.empty() || measured[0] != ' ') return letter;
  measured.remove_prefix(1);
  if (!scan_double(measured, h) || !measured.empty()) return letter;
  // Written as !(w > 0) so that NaN, which fails every comparison, is refused as well.
  if (!(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h)) return letter;
  PdfPage page;
  page.width_pt = w * kPointsPerCssPixel;
  page.height_pt = std::min(h * kPointsPerCssPixel, kMaxPdfPagePt);
  return page;
}

// The tests go in order, so a URL in the first window wins over a first page from a file. A first
// window with neither leaves the action at Nothing.
ReloadPlan reload_plan(bool has_first_window, bool first_has_url, bool first_page_is_file) {
  ReloadPlan p;
  if (!has_first_window)
    p.action = ReloadPlan::ReloadEveryWindow;
  else if (first_has_url)
    p.action = ReloadPlan::ReloadMain;
  else if (first_page_is_file)
    p.action = ReloadPlan::LoadFirstPage;
  return p;
}

}  // namespace kivo
