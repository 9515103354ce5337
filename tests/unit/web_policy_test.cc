/*
 * Checks the rules for navigation, popups and downloads, and the exact lines and JSON that report
 * them. Plain values go in, and small lambdas stand for open windows and existing files, so the
 * outcome rests on the arguments alone. PendingQuestions, ProgressThrottle, MimeGlobs and the
 * popup counter remember earlier calls, so the order of steps in their tests matters.
 */
#include <gtest/gtest.h>

#include <set>

#include "web/download.h"
#include "web/nav.h"
#include "web/popup.h"

namespace kivo {
namespace {

TEST(WebPolicy, OtherScheme) {
  // Tells whether a URL has a scheme that is not one of the known ones. The scheme is compared
  // whole and without regard to case: HTTP is known, httpx is not. Text without a colon, or with
  // nothing before it, has no scheme and gives false.
  struct Case {
    const char* url;
    bool other;
  } cases[] = {
      {"mailto:a@b.c", true},     {"myapp://open/1", true},  {"tel:123", true},
      {"https://x.org/", false},  {"HTTP://X.ORG/", false},  {"file:///tmp/a", false},
      {"about:blank", false},     {"data:text/html,x", false}, {"blob:https://x/1", false},
      {"javascript:void 0", false}, {"Kivo-Media:abc", false}, {"no colon here", false},
      {":leading", false},        {"", false},               {"httpx://x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(kivo_other_scheme(c.url), c.other) << c.url;
}

TEST(WebPolicy, DecisionWords) {
  EXPECT_EQ(nav_decision_for_word("deny"), kNavDeny);
  EXPECT_EQ(nav_decision_for_word("external"), kNavExternal);
  // Words are matched exactly, so a capital letter or a trailing blank turns a deny into allow.
  for (const char* w : {"allow", "", "Deny", "deny ", "whatever"})
    EXPECT_EQ(nav_decision_for_word(w), kNavAllow) << w;
}

TEST(WebPolicy, AnswerLines) {
  // The blank after the id is required, even when nothing follows it: "NAVR n3 " is an empty
  // decision, while "NAVR n1" is refused. Everything after that blank belongs to the decision,
  // further blanks included.
  struct Case {
    const char* line;
    bool kept;
    const char* qid;
    const char* decision;
  } cases[] = {
      {"NAVR n1 deny", true, "n1", "deny"},
      {"NAVR n12 external now", true, "n12", "external now"},
      {"NAVR n3 ", true, "n3", ""},
      {"NAVR n1", false, "", ""},
      {"NAVR ", false, "", ""},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Req> out;
    ASSERT_EQ(parse_navr(c.line, out), c.kept) << c.line;
    if (!c.kept) continue;
    EXPECT_EQ(static_cast<NavrReq&>(*out).qid, c.qid);
    EXPECT_EQ(static_cast<NavrReq&>(*out).decision, c.decision);
  }
  std::unique_ptr<Req> out;
  ASSERT_TRUE(parse_popupr("POPUPR p2 window", out));
  EXPECT_EQ(static_cast<PopuprReq&>(*out).qid, "p2");
  EXPECT_EQ(static_cast<PopuprReq&>(*out).decision, "window");
  EXPECT_FALSE(parse_popupr("POPUPR p2", out));
}

TEST(WebPolicy, QuestionsAreAnsweredOnce) {
  PendingQuestions<int> q;
  std::vector<int> got;
  const std::string a = q.add('n', [&](int d) { got.push_back(d); });
  // The added 10 shows which continuation ran: b answered with 1 gives 11 and a answered with 2
  // gives 2, in the order of the answers and not of the questions.
  const std::string b = q.add('n', [&](int d) { got.push_back(10 + d); });
  EXPECT_EQ(a, "n1");
  EXPECT_EQ(b, "n2");
  EXPECT_TRUE(q.resolve(b, 1));
  EXPECT_FALSE(q.resolve(b, 0));  // the deadline after the answer
  EXPECT_FALSE(q.resolve("n9", 0));
  EXPECT_TRUE(q.resolve(a, 2));
  EXPECT_EQ(got, (std::vector<int>{11, 2}));
  // A continuation that asks anew sees its own entry gone.
  std::string inner;
  // resolve has to take the entry out before it calls the continuation; the size of 1 inside
  // counts only the new question. This one is n3, so the inner one is n4: answered ids are not
  // handed out again.
  const std::string c = q.add('n', [&](int) {
    inner = q.add('n', [](int) {});
    EXPECT_EQ(q.size(), 1u);
  });
  EXPECT_TRUE(q.resolve(c, 0));
  EXPECT_EQ(inner, "n4");
}

TEST(WebPolicy, NavEvents) {
  const std::string err = "Could not \"connect\"\n";
  struct Case {
    const char* url;
    const std::string* error;
    const char* want;  // nullptr: no line
  } cases[] = {
      {"http://a/", nullptr, "NAV {\"window\":\"w\\\"1\",\"kind\":\"k\",\"url\":\"http://a/\"}"},
      {"https://a/", &err,
       "NAV {\"window\":\"w\\\"1\",\"kind\":\"k\",\"url\":\"https://a/\",\"error\":"
       "\"Could not \\\"connect\\\"\\n\"}"},
      {"file:///x", nullptr, "NAV {\"window\":\"w\\\"1\",\"kind\":\"k\",\"url\":\"file:///x\"}"},
      {"about:blank", nullptr, "NAV {\"window\":\"w\\\"1\",\"kind\":\"k\",\"url\":\"about:blank\"}"},
      {"", nullptr, "NAV {\"window\":\"w\\\"1\",\"kind\":\"k\",\"url\":\"\"}"},
      {"about:srcdoc", nullptr, nullptr},
      {"data:text/html,x", nullptr, nullptr},
      {"blob:file:///1", nullptr, nullptr},
      {"kivo-media:x", nullptr, nullptr},
      {"mailto:x", nullptr, nullptr},
      {"HTTP://a/", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto line = nav_event_line("w\"1", "k", c.url, c.error);
    if (!c.want)
      EXPECT_FALSE(line) << c.url;
    else
      EXPECT_EQ(line.value_or("none"), c.want);
  }
  // A blank ends the id, and tabs part the fields after it.
  EXPECT_EQ(navq_line("n1", "main", "mailto:x", "main"), "NAVQ n1 main\tmailto:x\tmain");
}

TEST(WebPolicy, Noise) {
  // A code counts only together with its domain: 302 is noise for Network and 102 for Policy, but
  // not the other way round.
  EXPECT_TRUE(nav_error_is_noise(NavErrorDomain::Network, 302));
  EXPECT_TRUE(nav_error_is_noise(NavErrorDomain::Policy, 102));
  EXPECT_FALSE(nav_error_is_noise(NavErrorDomain::Policy, 302));
  EXPECT_FALSE(nav_error_is_noise(NavErrorDomain::Network, 102));
  EXPECT_FALSE(nav_error_is_noise(NavErrorDomain::Network, 399));
  EXPECT_FALSE(nav_error_is_noise(NavErrorDomain::Other, 302));
}

TEST(WebPolicy, PopupRules) {
  // The first word is the answer, the second the configured mode. The answers external and deny
  // stand by themselves; window, yes or an empty one leave it to the mode, and an empty mode means
  // external.
  EXPECT_EQ(popup_action("external", "window"), "external");
  EXPECT_EQ(popup_action("deny", "external"), "deny");
  EXPECT_EQ(popup_action("window", "external"), "external");  // the mode decides
  EXPECT_EQ(popup_action("", ""), "external");
  EXPECT_EQ(popup_action("yes", "tabs\"x"), "tabs\"x");
  const std::string id = "popup3";
  EXPECT_EQ(popup_event_json(&id, "https://x/", "window"),
            "{\"window\":\"popup3\",\"url\":\"https://x/\",\"action\":\"window\"}");
  // A mode's own text with a quote still gives JSON.
  EXPECT_EQ(popup_event_json(nullptr, "", "my \"mode\""),
            "{\"window\":null,\"url\":\"\",\"action\":\"my \\\"mode\\\"\"}");
  EXPECT_EQ(popupq_line("p1", "-", "main", "https://x/", "external"),
            "POPUPQ p1 -\tmain\thttps://x/\texternal");
  // The counter lives with the caller and moves past ids that are taken: 1 is free, 2 and 3 are
  // open, so the second call gives popup4.
  int64_t seq = 0;
  std::set<std::string> open{"popup2", "popup3"};
  auto taken = [&](const std::string& s) { return open.count(s) > 0; };
  EXPECT_EQ(next_popup_id(seq, taken), "popup1");
  EXPECT_EQ(next_popup_id(seq, taken), "popup4");
  open.clear();
  EXPECT_EQ(next_popup_id(seq, taken), "popup5");  // never goes back
}

TEST(WebPolicy, PopupGeometry) {
  // The new window's own frame before it is shown.
  const PopupRect opener{0, 0, 900, 600};
  // Each side is judged alone and falls back to the opener's: a width of 100 becomes 900 while the
  // height of 200 stays, and a height of 89 becomes 600. A position needs both parts, so x 10 with
  // y 0 gives none.
  struct Case {
    const char* what;
    PopupRect features;
    PopupGeometry want;
  } cases[] = {
      {"given size", {0, 0, 300, 200}, {300, 200, false, 0, 0}},
      {"narrow", {0, 0, 100, 200}, {900, 200, false, 0, 0}},
      {"low", {0, 0, 300, 89}, {300, 600, false, 0, 0}},
      {"nothing given", opener, {900, 600, false, 0, 0}},
      {"position", {10, 20, 300, 200}, {300, 200, true, 10, 20}},
      {"x only", {10, 0, 300, 200}, {300, 200, false, 0, 0}},
  };
  for (const auto& c : cases) {
    const PopupGeometry g = popup_geometry(c.features, opener);
    EXPECT_EQ(g.width, c.want.width) << c.what;
    EXPECT_EQ(g.height, c.want.height) << c.what;
    EXPECT_EQ(g.has_pos, c.want.has_pos) << c.what;
    // Without has_pos the coordinates carry no meaning, so they are not compared.
    if (g.has_pos) EXPECT_EQ(g.x, c.want.x) << c.what;
    if (g.has_pos) EXPECT_EQ(g.y, c.want.y) << c.what;
  }
}

TEST(WebPolicy, DownloadNames) {
  // What remains is the part after the last slash or backslash, without control characters. If
  // that is empty, "." or "..", the name becomes download, so a suggested name cannot lead out of
  // the chosen folder. A hidden name like .profile is kept.
  struct Case {
    const char* suggested;
    const char* name;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../.profile", ".profile"},
      {"/etc/passwd", "passwd"},
      {"a\\b\\c.txt", "c.txt"},
      {"dir/", "download"},
      {"", "download"},
      {".", "download"},
      {"..", "download"},
      {"bad\nname\x01.txt", "badname.txt"},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_safe_name(c.suggested), c.name) << c.suggested;
  std::string base, ext;
  // The split is at the last dot, so only gz is the extension. A dot at the start does not count
  // as one.
  split_extension("archive.tar.gz", base, ext);
  EXPECT_EQ(base + "|" + ext, "archive.tar|gz");
  split_extension(".profile", base, ext);
  EXPECT_EQ(base + "|" + ext, ".profile|");
  split_extension("report", base, ext);
  EXPECT_EQ(base + "|" + ext, "report|");
}

TEST(WebPolicy, FreeDownloadPaths) {
  std::set<std::string> there{"/d/report.pdf", "/d/report (2).pdf", "/d/report"};
  auto taken = [&](const std::string& p) { return there.count(p) > 0; };
  // Numbering starts at 2 and goes before the extension; report (2).pdf is there too, so 3 is the
  // first one free.
  EXPECT_EQ(download_free_path("/d", "report.pdf", taken), "/d/report (3).pdf");
  EXPECT_EQ(download_free_path("/d", "report", taken), "/d/report (2)");
  EXPECT_EQ(download_free_path("/d", "other.pdf", taken), "/d/other.pdf");
  // A running download's name counts as taken like a file on disk.
  there.insert("/d/other.pdf");
  EXPECT_EQ(download_free_path("/d", "other.pdf", taken), "/d/other (2).pdf");
  // Everything taken: the last candidate, which the download must not
  // write over.
  auto all = [](const std::string&) { return true; };
  EXPECT_EQ(download_free_path("/d", "x.bin", all), "/d/x (999).bin");
}

TEST(WebPolicy, DownloadEvents) {
  // The event holds pointers to these two strings, so they have to live as long as it is used.
  const std::string path = "/d/a \"b\".pdf", err = "cut";
  DownloadEvent e;
  e.id = 7;
  e.url = "http://h/a";
  e.filename = "a \"b\".pdf";
  e.path = &path;
  e.state = "progress";
  e.bytes = 10;
  // A size of zero or below means that the total is not known and is reported as -1.
  e.total = download_total(0);
  EXPECT_EQ(download_event_json(e),
            "{\"id\":7,\"url\":\"http://h/a\",\"filename\":\"a \\\"b\\\".pdf\",\"path\":"
            "\"/d/a \\\"b\\\".pdf\",\"state\":\"progress\",\"bytes\":10,\"total\":-1}");
  // bytes and total are still set from before, but a failed event leaves them out and carries the
  // error instead.
  e.state = "failed";
  e.error = &err;
  EXPECT_EQ(download_event_json(e),
            "{\"id\":7,\"url\":\"http://h/a\",\"filename\":\"a \\\"b\\\".pdf\",\"path\":"
            "\"/d/a \\\"b\\\".pdf\",\"state\":\"failed\",\"error\":\"cut\"}");
  // The error pointer is still set, yet a denied event does not show it. A null path is written as
  // JSON null, not left out.
  e.state = "denied";
  e.path = nullptr;
  EXPECT_EQ(download_event_json(e),
            "{\"id\":7,\"url\":\"http://h/a\",\"filename\":\"a \\\"b\\\".pdf\",\"path\":null,"
            "\"state\":\"denied\"}");
  EXPECT_EQ(download_total(-5), -1);
  EXPECT_EQ(download_total(1), 1);
  EXPECT_EQ(downloads_mode_or_default(""), "auto");
  EXPECT_EQ(downloads_mode_or_default("whatever"), "auto");
  EXPECT_EQ(downloads_mode_or_default("ask"), "ask");
}

TEST(WebPolicy, ProgressThrottle) {
  // Time is measured from the last call that was allowed, not from the last one made. After 1000,
  // the calls at 1100 and 1249.9 are refused and do not push the limit back; 1250 passes, being
  // exactly 250 later, and 1400 is only 150 after that.
  ProgressThrottle t;
  struct Step {
    double now;
    bool allowed;
  } steps[] = {{1000, true}, {1100, false}, {1249.9, false}, {1250, true}, {1400, false},
               {2000, true}};
  for (const auto& s : steps) EXPECT_EQ(t.allow(s.now), s.allowed) << s.now;
}

TEST(WebPolicy, Globs2) {
  MimeGlobs g;
  // Lines read weight:type:glob, with optional flags after another colon. The highest weight wins
  // wherever it stands: jpg with 55 beats the earlier jpe with 40, and txt with 60 beats the later
  // asc with 50. Lines that do not parse, such as the one with x for a weight, are skipped.
  g.add_file_text(
      "# comment\n"
      "50:application/pdf:*.pdf\n"
      "50:application/x-bzpdf:*.pdf.bz2\n"
      "60:text/plain:*.txt\n"
      "50:text/plain:*.asc\n"
      "40:image/jpeg:*.jpe\n"
      "55:image/jpeg:*.jpg\n"
      "50:text/x-readme:README*\n"
      "50:text/x-c:*.C:cs\n"
      "bad line\n"
      "x:text/html:*.html\n");
  // At equal weight the first one stays, so pdf is not replaced by pdfx.
  g.add_file_text("50:application/pdf:*.pdfx\n");  // a later file, equal weight
  EXPECT_EQ(g.extension_for("application/pdf"), "pdf");
  // Only a star, a dot and a plain ending give an extension; *.pdf.bz2 and README* do not, and the
  // result is empty.
  EXPECT_EQ(g.extension_for("application/x-bzpdf"), "");
  EXPECT_EQ(g.extension_for("text/plain"), "txt");
  EXPECT_EQ(g.extension_for("image/jpeg"), "jpg");
  EXPECT_EQ(g.extension_for("text/x-readme"), "");
  // The letter's case is kept as the glob has it, and the flag after it is not part of the
  // extension.
  EXPECT_EQ(g.extension_for("text/x-c"), "C");
  EXPECT_EQ(g.extension_for("text/html"), "");
  EXPECT_EQ(g.extension_for("nothing/here"), "");
}

}  // namespace
}  // namespace kivo
