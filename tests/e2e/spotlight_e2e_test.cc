// File search over a home folder made by the test: the launcher's answer
// is read as the backend reads it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "fixture.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Searches a small home folder through the launcher and checks which paths come back, and in what
// order. SetUp() writes the files first and only then starts the launcher with HOME set to that
// folder, so each test begins with the same tree and its own launcher. A test sends SPOTLIGHT with
// an id of its choosing, and the answer is the GOT line that carries the same id. paths_of() reads
// one such answer in full, while the side-by-side test reads the lines itself because it has to
// count them.
class Spotlight : public ::testing::Test {
 protected:
  void SetUp() override {
    home = b.dir() + "/home";
    // Names run from batch-1000 to batch-1249. The equal number of digits makes name order and
    // number order agree.
    for (int i = 0; i < 250; ++i) write_file(home + "/many/batch-" + std::to_string(1000 + i), "");
    write_file(home + "/Documents/Résumé 2024.odt", "");
    write_file(home + "/Documents/RESUME-old.txt", "");
    write_file(home + "/Documents/plan.txt", "We meet at the Café Müller on Tuesday.");
    // Same text as plan.txt under another extension: a search for the text must find only
    // plan.txt, a search for the name finds both.
    write_file(home + "/Documents/plan.bin", "We meet at the Café Müller on Tuesday.");
    write_file(home + "/Documents/say \"hi\".txt", "");
    write_file(home + "/.cache/resume-hidden", "");
    // The link leads back to the home folder. A walk that followed it would report files a second
    // time below Documents/loop.
    fs::create_directory_symlink(home, home + "/Documents/loop");
    write_file(home + "/locked/resume-locked", "");
    ::chmod((home + "/locked").c_str(), 0);
    ASSERT_TRUE(b.start(page_path("hello.html"), {}, {{"HOME", home}}));
  }
  void TearDown() override { ::chmod((home + "/locked").c_str(), 0700); }

  // The paths of the answer to `q`, relative to the home folder.
  std::vector<std::string> paths_of(const std::string& q) {
    while (auto line = b.read_line(30s)) {
      // Lines for other ids are dropped for good, so answers must be asked for in the order they
      // arrive.
      if (line->rfind("GOT " + q + " ", 0) != 0) continue;
      json j = json::parse(line->substr(5 + q.size()));
      EXPECT_EQ(j.size(), 2u);
      EXPECT_EQ(j["ok"], true);
      std::vector<std::string> out;
      for (const auto& p : j["paths"]) {
        std::string s = p.get<std::string>();
        EXPECT_EQ(s.rfind(home + "/", 0), 0u) << s;
        out.push_back(s.substr(home.size() + 1));
      }
      return out;
    }
    ADD_FAILURE() << "no answer to " << q;
    return {};
  }

  Backend b;
  std::string home;
};

using Paths = std::vector<std::string>;

TEST_F(Spotlight, Answers) {
  const bool root = ::geteuid() == 0;  // root reads the locked folder too
  struct Case {
    const char* query;  // wire-escaped
    Paths want;
  } cases[] = {
      {"resume", root ? Paths{"Documents/RESUME-old.txt", "Documents/Résumé 2024.odt",
                              "locked/resume-locked"}
                      : Paths{"Documents/RESUME-old.txt", "Documents/Résumé 2024.odt"}},
      {"CAFE MULLER", {"Documents/plan.txt"}},
      {"say \"hi\"", {"Documents/say \"hi\".txt"}},
      {"zebra-nowhere", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string q = "s" + std::to_string(++n);
    b.send("SPOTLIGHT " + q + " " + c.query);
    // The order counts too: in bytes, the E of RESUME-old.txt sorts before the é of Résumé
    // 2024.odt.
    EXPECT_EQ(paths_of(q), c.want) << c.query;
  }
}

TEST_F(Spotlight, AtMostAHundredInWalkOrder) {
  b.send("SPOTLIGHT many batch-");
  const Paths got = paths_of("many");
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front(), "many/batch-1000");
  EXPECT_EQ(got.back(), "many/batch-1099");
}

TEST_F(Spotlight, SearchesSideBySideEachAnsweredOnce) {
  b.send("SPOTLIGHT a batch-1249");
  b.send("SPOTLIGHT b plan");
  b.send("SPOTLIGHT c");  // no query: dropped, never answered
  // More than run at once: the rest wait their turn.
  for (int i = 0; i < 10; ++i) b.send("SPOTLIGHT m" + std::to_string(i) + " batch-12" + std::to_string(i));
  b.send("GET g1 nothing-known");
  std::map<std::string, int> answers;
  std::map<std::string, std::string> text;
  poll_until([&] {
    auto line = b.read_line(1s);
    if (line && line->rfind("GOT ", 0) == 0) {
      // In "GOT m3 {...}" the id starts at 4 and the next space is at 6, which gives two
      // characters.
      const std::string q = line->substr(4, line->find(' ', 4) - 4);
      ++answers[q];
      text[q] = line->substr(5 + q.size());
    }
    // Thirteen ids: a, b, g1 and m0 to m9.
    return answers.size() == 13;
  }, 60s);
  // Anything late would be a second answer.
  b.send("GET g2 nothing-known");
  while (auto line = b.read_line(20s)) {
    if (line->rfind("GOT g2 ", 0) == 0) break;
    if (line->rfind("GOT ", 0) == 0) ++answers[line->substr(4, line->find(' ', 4) - 4)];
  }
  std::map<std::string, int> once{{"a", 1}, {"b", 1}, {"g1", 1}};
  for (int i = 0; i < 10; ++i) once["m" + std::to_string(i)] = 1;
  EXPECT_EQ(answers, once);
  // batch-1220 to batch-1229; there is no batch-125x.
  EXPECT_EQ(json::parse(text["m2"])["paths"].size(), 10u);
  EXPECT_EQ(text["m5"], R"({"ok":true,"paths":[]})");
  EXPECT_EQ(text["a"], "{\"ok\":true,\"paths\":[\"" + home + "/many/batch-1249\"]}");
  EXPECT_EQ(json::parse(text["b"])["paths"].size(), 2u);  // plan.txt and plan.bin
}

}  // namespace
}  // namespace kivo::test
