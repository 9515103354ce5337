// "FIND", "STOPFIND", "PRINT", "PDF", "RELOAD": records, parsers, the
// counting script, the answers and the plans the toolkit side carries out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"

namespace kivo {

struct FindReq : Req {
  std::string qid;
  std::string term;
  bool forward = true;
  bool match_case = false;
};

struct StopFindReq : Req {
  std::string qid;
};

struct PrintReq : Req {
  std::string win;  // "" is the first window
};

struct PdfReq : Req {
  std::string qid;
  std::string path;  // unescaped
  std::string win;   // "" is the first window
};

bool parse_find(std::string_view line, std::unique_ptr<Req>& out);
bool parse_stopfind(std::string_view line, std::unique_ptr<Req>& out);
bool parse_print(std::string_view line, std::unique_ptr<Req>& out);
bool parse_print_win(std::string_view line, std::unique_ptr<Req>& out);
bool parse_pdf(std::string_view line, std::unique_ptr<Req>& out);

// The window a find searches: the page that asked (a page call id names
// it before its ":"), else the first window.
std::string find_window_id(std::string_view qid);

// The counting script's body, for a call with the arguments `term` (a
// string) and `matchCase` ("1" for a case-sensitive count). It gives the answer's JSON text.
extern const char kFindCountJs[];

// {"found":false}: no page, or nothing to look for.
std::string find_nothing_json();
// {"found":false,"matches":0,"activeMatch":0}: the engine found no match.
std::string find_no_match_json();
// {"found":true}: found, but the page could not be counted.
std::string find_uncounted_json();

std::string pdf_ok_json(std::string_view path);
std::string pdf_error_json(std::string_view error);

// The PDF's one page: as wide as the page's viewport and as tall as its
// document, in points (a CSS pixel is 0.75 points). Common PDF readers
// refuse pages taller than 14400 points; a longer document goes on as
// many pages of that height as it needs.
struct PdfPage {
  double width_pt = 0;
  double height_pt = 0;
};
inline constexpr double kPointsPerCssPixel = 0.75;
inline constexpr double kMaxPdfPagePt = 14400;
// From the script's "<viewport width> <document height>" in CSS pixels;
// a text that does not read as two positive numbers gives a US Letter page.
PdfPage pdf_page_for(std::string_view measured);
// The measuring script run just before printing.
extern const char kPdfMeasureJs[];

// What "RELOAD" does with what the app has now.
struct ReloadPlan {
  enum Action { Nothing, ReloadMain, LoadFirstPage, ReloadEveryWindow } action = Nothing;
};
ReloadPlan reload_plan(bool has_first_window, bool first_has_url, bool first_page_is_file);

}  // namespace kivo
