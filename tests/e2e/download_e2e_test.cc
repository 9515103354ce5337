// Downloads go to the user's downloads folder under a name of their own, or
// nowhere in mode "deny"; the backend hears how each one went.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "web_policy.h"

namespace kivo::test {
namespace {

using nlohmann::json;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Session {
  TestDesktop desktop;
  HttpProbe http;
  Backend b;
};

bool start(Session& s, const std::string& mode = "", const std::string& autodlg = "") {
  if (!s.b.start(page_path("hello.html"), {},
                 s.desktop.env({{"KIVOJS_DOWNLOADS", mode}, {"KIVOJS_TEST_AUTODLG", autodlg}})))
    return false;
  return s.b.wait_page_ready().has_value();
}

// Reads "DOWNLOAD" events (answering questions on the way) until one in a
// final state; gives them all, or all but the progress ones.
std::vector<json> downloads_until_end(Backend& b, bool progress = true) {
  std::vector<json> out;
  lines_until(b, [&](const std::string& l) {
    if (l.rfind("NAVQ ", 0) == 0) b.send("NAVR " + l.substr(5, l.find(' ', 5) - 5) + " allow");
    if (l.rfind("DOWNLOAD ", 0) != 0) return false;
    json e = json::parse(l.substr(9));
    const std::string state = e["state"];
    if (progress || state != "progress") out.push_back(e);
    return state == "done" || state == "failed" || state == "denied" || state == "cancelled";
  });
  return out;
}

// What the server sends and how the page asks for it, and where the file
// ends up in the automatic mode.
TEST(Downloads, AutomaticModeNamesAndPlaces) {
  struct Case {
    const char* what;
    std::string type;
    std::vector<std::pair<std::string, std::string>> headers;
    bool by_attribute;        // a link with a download attribute, else a navigation
    const char* attribute;
    std::vector<std::string> existing;  // files already in the folder
    const char* want;         // the file name chosen
  } cases[] = {
      {"download attribute", "text/plain", {}, true, "notes.txt", {}, "notes.txt"},
      {"type the page cannot show", "application/octet-stream", {}, false, "", {}, "file.bin"},
      {"name from the server, taken twice", "application/octet-stream",
       {{"Content-Disposition", "attachment; filename=\"report.pdf\""}}, false, "",
       {"report.pdf", "report (2).pdf"}, "report (3).pdf"},
      {"no extension: the type's", "application/pdf",
       {{"Content-Disposition", "attachment; filename=\"report\""}}, false, "", {}, "report.pdf"},
      // The engine already gives "profile" for this one; either way the file
      // stays in the folder ("": any name there).
      {"a server's name that climbs out of the folder", "application/octet-stream",
       {{"Content-Disposition", "attachment; filename=\"../../.profile\""}}, false, "", {}, ""},
      {"an attribute that climbs out of the folder", "text/plain", {}, true, "../../.profile", {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    HttpProbe::Route r;
    r.body = "the file's bytes";
    r.type = c.type;
    r.headers = c.headers;
    s.http.serve("/file.bin", r);
    std::filesystem::create_directories(s.desktop.downloads());
    for (const auto& e : c.existing) write_file(s.desktop.downloads() + "/" + e, "older");
    ASSERT_TRUE(start(s));
    const std::string url = s.http.url("/file.bin");
    if (c.by_attribute) {
      s.b.send(eval("const a = document.createElement('a'); a.href = '" + url + "'; a.download = '" +
                    c.attribute + "'; document.body.appendChild(a); a.click();"));
    } else {
      s.b.send(eval("location.href = '" + url + "'"));
    }
    auto events = downloads_until_end(s.b, false);
    ASSERT_EQ(events.size(), 2u) << (events.empty() ? "" : events.back().dump());
    const std::string want = *c.want ? c.want : events[0]["filename"].get<std::string>();
    const std::string path = s.desktop.downloads() + "/" + want;
    EXPECT_EQ(want.find('/'), std::string::npos);
    EXPECT_NE(want, "..");
    EXPECT_EQ(events[0], json({{"id", 1}, {"url", url}, {"filename", want}, {"path", path},
                               {"state", "started"}}));
    EXPECT_EQ(events[1], json({{"id", 1}, {"url", url}, {"filename", want}, {"path", path},
                               {"state", "done"}}));
    EXPECT_EQ(read_all(path), "the file's bytes");
    for (const auto& e : c.existing) EXPECT_EQ(read_all(s.desktop.downloads() + "/" + e), "older");
    // Nothing was written outside the folder.
    EXPECT_FALSE(path_exists(s.desktop.root() + "/.profile"));
    EXPECT_FALSE(path_exists(s.desktop.root() + "/home/.profile"));
  }
}

// Two downloads of the same name at once: the running one's name counts as
// taken, so they do not write into one file.
TEST(Downloads, TwoAtOnceGetTwoNames) {
  Session s;
  HttpProbe::Route r;
  r.body = std::string(8 * 1024, 'r');
  r.type = "application/octet-stream";
  r.pieces = 4;
  r.pause_ms = 300;
  r.headers = {{"Content-Disposition", "attachment; filename=\"report.pdf\""}};
  s.http.serve("/a", r);
  s.http.serve("/b", r);
  ASSERT_TRUE(start(s));
  std::map<std::string, std::string> paths;  // state per path
  // The second starts once the first has: one click per turn of the page.
  const std::string click = "const a = document.createElement('a'); a.href = '" + s.http.url("") +
                            "' + p; a.download = ''; document.body.appendChild(a); a.click();";
  s.b.send(eval("{ const p = '/a'; " + click + " }"));
  ASSERT_TRUE(matched(lines_until(s.b, starts_with_and_has("DOWNLOAD ", "started")),
                      starts_with_and_has("DOWNLOAD ", "/report.pdf")));
  paths[s.desktop.downloads() + "/report.pdf"] = "started";
  s.b.send(eval("{ const p = '/b'; " + click + " }"));
  int done = 0;
  lines_until(s.b, [&](const std::string& l) {
    if (l.rfind("DOWNLOAD ", 0) != 0) return false;
    json e = json::parse(l.substr(9));
    if (e["state"] == "started") paths[e["path"]] = "started";
    if (e["state"] == "done") ++done;
    return done == 2;
  });
  EXPECT_EQ(done, 2);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_TRUE(paths.count(s.desktop.downloads() + "/report.pdf"));
  EXPECT_TRUE(paths.count(s.desktop.downloads() + "/report (2).pdf"));
  for (const auto& [path, state] : paths) EXPECT_EQ(read_all(path), r.body) << path;
}

// Mode "deny": one "denied" event, no file.
TEST(Downloads, DenyModeRefuses) {
  Session s;
  s.http.serve("/file.bin", "bytes", "application/octet-stream");
  ASSERT_TRUE(start(s, "deny"));
  const std::string url = s.http.url("/file.bin");
  s.b.send(eval("location.href = '" + url + "'"));
  auto events = downloads_until_end(s.b);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], json({{"id", 1}, {"url", url}, {"filename", "file.bin"}, {"path", nullptr},
                             {"state", "denied"}}));
  // A second one gets a number of its own, and still no "started".
  s.b.send(eval("location.href = '" + url + "?again'"));
  events = downloads_until_end(s.b);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["id"], 2);
  EXPECT_EQ(events[0]["state"], "denied");
  EXPECT_TRUE(!std::filesystem::exists(s.desktop.downloads()) ||
              std::filesystem::is_empty(s.desktop.downloads()));
}

// Mode "ask": a save chooser in the downloads folder holding the name;
// confirmed, the file goes where it says; cancelled, one "cancelled" event
// and the file that was there is left alone.
TEST(Downloads, AskModeLetsAPersonChoose) {
  for (const std::string answer : {"1", "cancel"}) {
    SCOPED_TRACE(answer);
    Session s;
    s.http.serve("/report.pdf", "new bytes", "application/octet-stream");
    std::filesystem::create_directories(s.desktop.downloads());
    const std::string there = s.desktop.downloads() + "/report.pdf";
    if (answer == "cancel") std::ofstream(there) << "old bytes";
    ASSERT_TRUE(start(s, "ask", answer));
    const std::string url = s.http.url("/report.pdf");
    s.b.send(eval("location.href = '" + url + "'"));
    auto events = downloads_until_end(s.b);
    if (answer == "cancel") {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0], json({{"id", 1}, {"url", url}, {"filename", "report.pdf"},
                                 {"path", nullptr}, {"state", "cancelled"}}));
      EXPECT_EQ(read_all(there), "old bytes");
    } else {
      ASSERT_GE(events.size(), 2u);
      EXPECT_EQ(events.front()["state"], "started");
      EXPECT_EQ(events.front()["path"], there);
      EXPECT_EQ(events.back()["state"], "done");
      EXPECT_EQ(read_all(there), "new bytes");
    }
  }
}

// A slow body: progress in between, bytes never going back, the total
// known only when the server gives a length.
TEST(Downloads, ProgressThenDone) {
  for (bool length : {true, false}) {
    SCOPED_TRACE(length ? "with a length" : "without a length");
    Session s;
    HttpProbe::Route r;
    r.body = std::string(64 * 1024, 'z');
    r.type = "application/octet-stream";
    r.pieces = 8;
    r.pause_ms = 300;
    r.no_length = !length;
    s.http.serve("/big.bin", r);
    ASSERT_TRUE(start(s));
    s.b.send(eval("location.href = '" + s.http.url("/big.bin") + "'"));
    auto events = downloads_until_end(s.b);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["state"], "started");
    EXPECT_EQ(events.back()["state"], "done");
    int64_t last = -1;
    for (size_t i = 1; i + 1 < events.size(); ++i) {
      const json& e = events[i];
      ASSERT_EQ(e["state"], "progress") << e.dump();
      EXPECT_GE(e["bytes"].get<int64_t>(), last);
      last = e["bytes"];
      EXPECT_EQ(e["total"], length ? 64 * 1024 : -1);
    }
    EXPECT_FALSE(events.back().contains("bytes"));
    EXPECT_EQ(read_all(events.back()["path"]), r.body);
  }
}

// The server cuts the connection halfway: "failed" with a reason, once.
TEST(Downloads, CutConnectionFails) {
  Session s;
  HttpProbe::Route r;
  r.body = std::string(32 * 1024, 'c');
  r.type = "application/octet-stream";
  r.pieces = 4;
  r.pause_ms = 100;
  r.cut = true;
  s.http.serve("/cut.bin", r);
  ASSERT_TRUE(start(s));
  s.b.send(eval("location.href = '" + s.http.url("/cut.bin") + "'"));
  auto events = downloads_until_end(s.b);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["state"], "started");
  EXPECT_EQ(events.back()["state"], "failed");
  EXPECT_TRUE(events.back()["error"].is_string());
  EXPECT_NE(events.back()["error"], "");
  // The next download's events are the next ones: no "done" for the cut one.
  s.http.serve("/ok.bin", "fine", "application/octet-stream");
  s.b.send(eval("location.href = '" + s.http.url("/ok.bin") + "'"));
  auto next = downloads_until_end(s.b, false);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0]["id"], 2);
  EXPECT_EQ(next[1]["state"], "done");
}

}  // namespace
}  // namespace kivo::test
