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

}  // namespace
}  // namespace kivo::test
