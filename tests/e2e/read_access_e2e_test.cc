// Local pages read files below their read-access root and nothing else.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.h"

namespace kivo::test {
namespace {

// A page that tries to read each of `files` (relative URLs) and reports
// which loads worked to the probe: /report?<name>=ok|blocked&...
std::string probe_page(const HttpProbe& http, const std::vector<std::string>& files) {
  std::string list;
  for (const auto& f : files) list += (list.empty() ? "'" : ",'") + f + "'";
  return "<!doctype html><title>probe</title><script>\n"
         "const files = [" + list + "];\n"
         "const results = {};\n"
         "function tryRead(f) {\n"
         "  return new Promise(done => {\n"
         "    const x = new XMLHttpRequest();\n"
         "    x.onload = () => done(x.responseText.startsWith('content') ? 'ok' : 'blocked');\n"
         "    x.onerror = () => done('blocked');\n"
         "    try { x.open('GET', f); x.send(); } catch (e) { done('blocked'); }\n"
         "  });\n"
         "}\n"
         "(async () => {\n"
         "  const parts = [];\n"
         "  for (const f of files) parts.push(encodeURIComponent(f) + '=' + await tryRead(f));\n"
         "  fetch('" + http.url("/report?") + "' + parts.join('&'));\n"
         "})();\n"
         "</script>";
}

TEST(ReadAccess, LocalPagesReadOnlyBelowTheirRoot) {
  struct Case {
    std::string page;        // relative to the temp dir
    std::string setting;     // KIVOJS_READ_ACCESS, relative; "-" for unset
    std::vector<std::string> mkdirs;
    std::string want;        // the report's query
  } cases[] = {
      // No shared sibling: the page's own folder only.
      {"a/app/index.html", "-", {}, "own.txt=ok&..%2Fup.txt=blocked&..%2F..%2Fsecret.txt=blocked"},
      // A shared sibling widens the root to the parent.
      {"a/app/index.html", "-", {"a/shared"}, "own.txt=ok&..%2Fup.txt=ok&..%2F..%2Fsecret.txt=blocked"},
      // The setting widens it further for pages inside it.
      {"a/app/index.html", "", {}, "own.txt=ok&..%2Fup.txt=ok&..%2F..%2Fsecret.txt=ok"},
  };
  for (const auto& c : cases) {
    HttpProbe http;
    Backend b;
    const std::string root = b.dir();
    for (const auto& d : c.mkdirs) std::filesystem::create_directories(root + "/" + d);
    write_file(root + "/a/app/own.txt", "content own");
    write_file(root + "/a/up.txt", "content up");
    write_file(root + "/secret.txt", "content secret");
    write_file(root + "/" + c.page,
               probe_page(http, {"own.txt", "../up.txt", "../../secret.txt"}));
    Env env;
    if (c.setting != "-") env["KIVOJS_READ_ACCESS"] = root + "/" + c.setting;
    ASSERT_TRUE(b.start(root + "/" + c.page, {}, env));
    auto report = http.wait_request("/report");
    ASSERT_TRUE(report) << b.launcher().stderr_text();
    EXPECT_EQ(report->target, "/report?" + c.want) << c.page << " setting " << c.setting;
    b.send("QUIT");
    EXPECT_EQ(b.wait_exit(), 0);
  }
}

// Each window reads below its own page's folder only: a grant for one
// window (or a window whose "page" is no file at all) opens nothing to
// another.
TEST(ReadAccess, EachWindowKeepsToItsOwnRoot) {
  struct Case {
    std::string name;
    std::string other_page;  // the first secondary window's page, relative; may be empty
  } cases[] = {
      {"no page", ""},
      {"a folder as its page", "cwd"},
  };
  for (const auto& c : cases) {
    HttpProbe http;
    Backend b;
    const std::string root = b.dir();
    std::filesystem::create_directories(root + "/cwd");
    write_file(root + "/a/index.html", "<!doctype html><title>a</title>");
    write_file(root + "/a/own.txt", "content a");
    write_file(root + "/b/own.txt", "content b");
    write_file(root + "/secret.txt", "content secret");
    write_file(root + "/b/index.html", probe_page(http, {"own.txt", "../a/own.txt", "../secret.txt"}));
    // The launcher starts in root/cwd, so a window that takes its working
    // directory (or any folder) for a page would be granted root.
    const auto here = std::filesystem::current_path();
    std::filesystem::current_path(root + "/cwd");
    const bool started = b.start(root + "/a/index.html");
    std::filesystem::current_path(here);
    ASSERT_TRUE(started);
    ASSERT_TRUE(b.wait_page_ready());
    b.send("WINOPEN w1\t" + (c.other_page.empty() ? "" : root + "/" + c.other_page) + "\tOther");
    ASSERT_TRUE(wait_window_titled(b.launcher().pid(), "Other"));
    b.send("WINOPEN w2\t" + root + "/b/index.html\tProbe");
    auto report = http.wait_request("/report");
    ASSERT_TRUE(report) << b.launcher().stderr_text();
    EXPECT_EQ(report->target, "/report?own.txt=ok&..%2Fa%2Fown.txt=blocked&..%2Fsecret.txt=blocked")
        << c.name;
    b.send("QUIT");
    EXPECT_EQ(b.wait_exit(), 0);
  }
}

}  // namespace
}  // namespace kivo::test
