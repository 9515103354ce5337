/*
 * Checks how find, PDF, print and stop lines become requests, and the plain rules behind their
 * answers, PDF page size and reloading. The line tests call each parser directly: it returns
 * whether it took the line and, if so, leaves a request in the caller's pointer. The rule tests
 * pass plain values and compare results, so they depend on no earlier request.
 */
#include <gtest/gtest.h>

#include "windows/find_print.h"

namespace kivo {
namespace {

// Both flags fall back to their defaults unless the field matches exactly: only "0" searches
// backwards and only "1" matches case. An empty term is accepted as long as the space before it is
// there.
TEST(FindPrint, FindLines) {
  struct Case {
    const char* line;
    bool taken;
    const char* qid;
    const char* term;
    bool forward, match_case;
  } cases[] = {
      {"FIND q1 apple", true, "q1", "apple", true, false},
      {"FIND q1 apple\t0\t1", true, "q1", "apple", false, true},
      {"FIND main:3 a b\t1\t0", true, "main:3", "a b", true, false},
      {"FIND q1 x\t00\t11", true, "q1", "x", true, false},  // exactly "0", exactly "1"
      {"FIND q1 x\t\t1", true, "q1", "x", true, true},
      {"FIND q1 a\\tb", true, "q1", "a\\tb", true, false},  // raw, not unescaped
      {"FIND q1 ", true, "q1", "", true, false},
      {"FIND q1", false, "", "", true, false},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Req> out;
    ASSERT_EQ(parse_find(c.line, out), c.taken) << c.line;
    if (!c.taken) continue;
    // The cast is unchecked and relies on the parser creating this type. It must stay behind the
    // check that the line was taken.
    auto& r = static_cast<FindReq&>(*out);
    EXPECT_EQ(r.qid, c.qid) << c.line;
    EXPECT_EQ(r.term, c.term) << c.line;
    EXPECT_EQ(r.forward, c.forward) << c.line;
    EXPECT_EQ(r.match_case, c.match_case) << c.line;
  }
}

// The path runs from the space after the query id to the end of the line, so it may hold spaces,
// and unlike a search term it is unescaped. An empty name after "@" means the same as no "@".
TEST(FindPrint, PdfLines) {
  struct Case {
    const char* line;
    bool taken;
    const char* win;
    const char* qid;
    const char* path;
  } cases[] = {
      {"PDF q1 /tmp/a b.pdf", true, "", "q1", "/tmp/a b.pdf"},
      {"PDF q1 /tmp/a\\tb\\\\c.pdf", true, "", "q1", "/tmp/a\tb\\c.pdf"},
      {"PDF@w q2 /x.pdf", true, "w", "q2", "/x.pdf"},
      {"PDF@ q2 /x.pdf", true, "", "q2", "/x.pdf"},
      {"PDF q1", false, "", "", ""},
      {"PDF@w q2", false, "", "", ""},
      {"PDF@w", false, "", "", ""},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Req> out;
    ASSERT_EQ(parse_pdf(c.line, out), c.taken) << c.line;
    if (!c.taken) continue;
    auto& r = static_cast<PdfReq&>(*out);
    EXPECT_EQ(r.win, c.win) << c.line;
    EXPECT_EQ(r.qid, c.qid) << c.line;
    EXPECT_EQ(r.path, c.path) << c.line;
  }
}

// One pointer serves all the calls, each parser replacing the request before it.
TEST(FindPrint, OtherLines) {
  std::unique_ptr<Req> out;
  ASSERT_TRUE(parse_stopfind("STOPFIND w:4", out));
  EXPECT_EQ(static_cast<StopFindReq&>(*out).qid, "w:4");
  ASSERT_TRUE(parse_print("PRINT", out));
  EXPECT_EQ(static_cast<PrintReq&>(*out).win, "");
  ASSERT_TRUE(parse_print_win("PRINT@side", out));
  EXPECT_EQ(static_cast<PrintReq&>(*out).win, "side");
}

// The window is whatever precedes the colon, and an id without a colon belongs to "main".
TEST(FindPrint, WindowOfAFind) {
  EXPECT_EQ(find_window_id("q12"), "main");
  EXPECT_EQ(find_window_id("side:3"), "side");
  EXPECT_EQ(find_window_id("side:s3"), "side");
  EXPECT_EQ(find_window_id(":3"), "");  // "" is the first window too
}

TEST(FindPrint, Answers) {
  EXPECT_EQ(pdf_ok_json("/tmp/a\"b.pdf"), R"({"ok":true,"path":"/tmp/a\"b.pdf","error":null})");
  EXPECT_EQ(pdf_error_json("no webview"), R"({"ok":false,"error":"no webview"})");
  EXPECT_EQ(find_no_match_json(), R"({"found":false,"matches":0,"activeMatch":0})");
}

// Pixels become points at 72 / 96, so 960 gives 720, and 100000 would give 75000 but is cut to
// 14400. Anything but two finite positive numbers falls back to the default page.
TEST(FindPrint, PdfPageSize) {
  struct Case {
    const char* measured;
    double w, h;
  } cases[] = {
      {"960 640", 720, 480},
      {"960 100000", 720, 14400},  // readers' limit; the rest goes on more pages
      {"800.5 19200", 600.375, 14400},
      {"960 19199", 720, 14399.25},
      {"", 612, 792},  // nothing measured: US Letter
      {"960", 612, 792},
      {"0 640", 612, 792},
      {"960 -5", 612, 792},
      {"960 640 1", 612, 792},
      {"nan 640", 612, 792},
      {"inf 640", 612, 792},
  };
  for (const auto& c : cases) {
    const PdfPage p = pdf_page_for(c.measured);
    EXPECT_DOUBLE_EQ(p.width_pt, c.w) << c.measured;
    EXPECT_DOUBLE_EQ(p.height_pt, c.h) << c.measured;
  }
}

// The first flag decides first: when it is false, the other two change nothing. When it is true, a
// URL wins over a page file.
TEST(FindPrint, ReloadPlan) {
  struct Case {
    bool first_window, has_url, page_is_file;
    ReloadPlan::Action want;
  } cases[] = {
      {true, true, true, ReloadPlan::ReloadMain},
      {true, true, false, ReloadPlan::ReloadMain},
      {true, false, true, ReloadPlan::LoadFirstPage},
      {true, false, false, ReloadPlan::Nothing},
      {false, false, false, ReloadPlan::ReloadEveryWindow},
      {false, true, true, ReloadPlan::ReloadEveryWindow},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reload_plan(c.first_window, c.has_url, c.page_is_file).action, c.want)
        << c.first_window << c.has_url << c.page_is_file;
}

}  // namespace
}  // namespace kivo
