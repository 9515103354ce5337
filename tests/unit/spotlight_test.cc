// The file search: its line, the match and the walk with its limits, over
// folders made by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/reader.h"
#include "services/spotlight.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

TEST(SpotlightLine, QidAndQuery) {
  struct Case {
    const char* line;
    bool taken;
    const char* qid;
    const char* query;
  } cases[] = {
      {"SPOTLIGHT q1 report", true, "q1", "report"},
      {"SPOTLIGHT q2 two words", true, "q2", "two words"},
      {"SPOTLIGHT q3 a\\tb \"c\"", true, "q3", "a\tb \"c\""},
      {"SPOTLIGHT q4 ", true, "q4", ""},
      {"SPOTLIGHT q5", false, "", ""},
  };
  for (const Case& c : cases) {
    const KeywordRow* row = match_command(c.line, BlockState{});
    ASSERT_TRUE(row) << c.line;
    std::unique_ptr<Req> out;
    EXPECT_EQ(g_parsers[static_cast<size_t>(row->cmd)](c.line, out), c.taken) << c.line;
    if (!c.taken) continue;
    auto* r = dynamic_cast<SpotlightReq*>(out.get());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->qid, c.qid);
    EXPECT_EQ(r->query, c.query);
  }
}

TEST(SpotlightMatch, CaseAndMarks) {
  struct Case {
    const char* text;
    const char* query;
    bool hit;
  } cases[] = {
      {"Résumé 2024.pdf", "resume", true},
      {"RESUME.txt", "résumé", true},
      {"Re\xCC\x81sume\xCC\x81.txt", "résumé", true},  // decomposed on disk
      {"ÇA VA", "ça", true},
      {"Łódź", "lodz", false},   // Ł has no decomposition
      {"Łódź", "łodz", true},
      {"ŁÓDŹ", "łódź", true},
      {"Straße", "STRASSE", false},  // one letter is not two
      {"İstanbul", "istanbul", true},
      {"ΑΘΗΝΑ", "αθηνα", true},
      {"МОСКВА", "москва", true},
      {"notes", "", false},
      {"a\xFF" "b", "\xFF" "b", true},  // bytes that are not UTF-8 pass as they are
      {"report", "reports", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(folded_contains(c.text, fold_text(c.query)), c.hit) << c.text << " / " << c.query;
}

// The walk as plainly as it can be written: one folder at a time, one
// file at a time. The real walk reads ahead and on several threads; its
// answers must be these.
WalkResult plain_walk(const std::string& root, const std::string& query, const WalkLimits& lim) {
  WalkResult res;
  const std::string needle = fold_text(query);
  std::deque<fs::path> dirs{root};
  while (!dirs.empty()) {
    const fs::path dir = dirs.front();
    dirs.pop_front();
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().filename().string()[0] != '.' && !e.is_symlink()) entries.push_back(e);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename().string() < b.path().filename().string();
    });
    for (const auto& e : entries) {
      if (res.entries >= lim.max_entries) {
        res.stopped_early = true;
        return res;
      }
      ++res.entries;
      const std::string name = e.path().filename().string();
      bool hit = fold_text(name).find(needle) != std::string::npos;
      if (!hit && e.is_regular_file() && is_text_name(name) && e.file_size() > 0 &&
          e.file_size() <= lim.max_text_bytes) {
        std::ifstream in(e.path(), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        hit = text.substr(0, 4096).find('\0') == std::string::npos &&
              fold_text(text).find(needle) != std::string::npos;
      }
      if (hit) {
        res.paths.push_back(e.path().string());
        if (res.paths.size() >= lim.max_hits) return res;
      }
      if (e.is_directory()) dirs.push_back(e.path());
    }
  }
  return res;
}

class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivo-walk-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    for (auto& p : fs::recursive_directory_iterator(root_, ec))
      fs::permissions(p.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  void file(const std::string& rel, const std::string& text = "") {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << text;
  }
  std::vector<std::string> rel(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.substr(root_.size() + 1));
    return out;
  }
  std::string root_;
};

TEST_F(Walk, BreadthFirstSortedHiddenSkipped) {
  file("b/deep/note-3.txt");
  file("note-2.md");
  file("a/note-1");
  file("Note-0");
  file(".hidden/note-x");
  file(".note-y");
  file("a/.note-z");
  fs::create_directories(root_ + "/notes-dir");
  const WalkResult r = spotlight_walk(root_, "NOTE");
  EXPECT_EQ(rel(r.paths), (std::vector<std::string>{"Note-0", "note-2.md", "notes-dir",
                                                    "a/note-1", "b/deep/note-3.txt"}));
  EXPECT_FALSE(r.stopped_early);
}

TEST_F(Walk, TextOfSmallTextFilesOnly) {
  file("plan.txt", "Meet at the Café");
  file("plan.bin", "Meet at the Café");
  file("big.txt", std::string(2000, 'x') + "cafe");
  file("nul.txt", std::string("\0cafe", 5));
  WalkLimits small;
  small.max_text_bytes = 1000;
  EXPECT_EQ(rel(spotlight_walk(root_, "cafe", small).paths), (std::vector<std::string>{"plan.txt"}));
  EXPECT_EQ(rel(spotlight_walk(root_, "cafe").paths),
            (std::vector<std::string>{"big.txt", "plan.txt"}));
}

TEST_F(Walk, LinksNotFollowedAndLoopsEnd) {
  file("real/target.txt");
  fs::create_directory_symlink(root_, root_ + "/real/loop");
  fs::create_symlink(root_ + "/real/target.txt", root_ + "/target-link.txt");
  const WalkResult r = spotlight_walk(root_, "target");
  EXPECT_EQ(rel(r.paths), (std::vector<std::string>{"real/target.txt"}));
  EXPECT_FALSE(r.stopped_early);
}

TEST_F(Walk, UnreadableFolderPassedOver) {
  file("locked/inside-hit");
  file("open/hit");
  fs::permissions(root_ + "/locked", fs::perms::none);
  const WalkResult r = spotlight_walk(root_, "hit");
  // Root reads any folder; everyone else finds only the open one.
  const bool root = ::geteuid() == 0;
  EXPECT_EQ(rel(r.paths), root ? (std::vector<std::string>{"locked/inside-hit", "open/hit"})
                               : (std::vector<std::string>{"open/hit"}));
}

TEST_F(Walk, Limits) {
  for (int i = 0; i < 250; ++i) file("m/match-" + std::to_string(1000 + i));
  file("z-last-match");
  const WalkResult all = spotlight_walk(root_, "match");
  ASSERT_EQ(all.paths.size(), 100u);
  EXPECT_EQ(rel({all.paths.front(), all.paths.back()}),
            (std::vector<std::string>{"z-last-match", "m/match-1098"}));

  WalkLimits few;
  few.max_entries = 10;
  const WalkResult part = spotlight_walk(root_, "match", few);
  EXPECT_TRUE(part.stopped_early);
  EXPECT_EQ(part.entries, 10u);
  // "m" and "z-last-match" first, then eight of m's.
  EXPECT_EQ(part.paths.size(), 9u);

  // A clock that moves a second per reading: the walk stops at its limit
  // and answers what it found by then.
  auto t = std::chrono::steady_clock::time_point{};
  WalkLimits quick;
  quick.max_time = std::chrono::seconds(5);
  const WalkResult timed =
      spotlight_walk(root_, "match", quick, [&] { return t += std::chrono::seconds(1); });
  EXPECT_TRUE(timed.stopped_early);
  EXPECT_EQ(timed.entries, 4u);

  EXPECT_TRUE(spotlight_walk(root_, "nothing like it").paths.empty());
  EXPECT_TRUE(spotlight_walk(root_ + "/missing", "match").paths.empty());
  EXPECT_TRUE(spotlight_walk(root_, "").paths.empty());
}

// Content hits spread over many folders, some with more text files than
// are read side by side at once, and more hits than one answer holds: the
// walk reading on several threads must answer exactly what one thread
// does, in the same order, at every limit.
TEST_F(Walk, ReadersSideBySideAnswerAsOne) {
  static const char* kExt[] = {".txt", ".md", ".jpg", ".json", ".bin"};
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 90 * (d % 3) + 7; ++f) {
      const std::string name = "d" + std::to_string(d) + "/s" + std::to_string(f % 3) +
                               "/item " + std::to_string(f) + kExt[f % 5];
      // A hit every 4th file, by text, or every 13th, by name.
      const bool by_text = f % 4 == 3;
      file(f % 13 == 5 ? "d" + std::to_string(d) + "/Needle " + std::to_string(f) + kExt[f % 5]
                       : name,
           by_text ? "some text, then the NEEDLE" : "some text");
    }
  }
  file("top needle.md");
  file("top.txt", "a néédle here");
  // One folder with far more text files than are handed out at once.
  for (int f = 0; f < 700; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "d1/many/t%04d.txt", f);
    const bool hit = f == 0 || f == 255 || f == 256 || f == 257 || f == 511 || f == 512 ||
                     f == 513 || f == 699;
    file(name, hit ? "needle" : "hay");
  }

  WalkLimits one;
  one.text_readers = 1;
  WalkLimits many;
  many.text_readers = kSpotlightTextHelpers + 1;
  const WalkResult ref = plain_walk(root_, "needle", one);
  ASSERT_EQ(ref.paths.size(), kSpotlightMaxHits);  // the tree holds more
  EXPECT_EQ(rel({ref.paths[0], ref.paths[1]}),
            (std::vector<std::string>{"top needle.md", "top.txt"}));
  EXPECT_EQ(spotlight_walk(root_, "needle", one).paths, ref.paths);
  for (int run = 0; run < 5; ++run)
    EXPECT_EQ(spotlight_walk(root_, "needle", many).paths, ref.paths) << "run " << run;

  // Entry limits inside a folder and at the ends of folders (d0 holds 4
  // entries, the top 8; d0/s0 3), hits limits below and above the tree's.
  for (size_t max_hits : {1, 37, 1000}) {
    for (size_t max_entries : {3, 8, 12, 13, 15, 150, 400, 100000}) {
      for (WalkLimits* lim : {&one, &many}) {
        lim->max_hits = max_hits;
        lim->max_entries = max_entries;
        const WalkResult want = plain_walk(root_, "needle", *lim);
        const WalkResult got = spotlight_walk(root_, "needle", *lim);
        const std::string where = std::to_string(lim->text_readers) + " readers, " +
                                  std::to_string(max_hits) + " hits, " +
                                  std::to_string(max_entries) + " entries";
        EXPECT_EQ(got.paths, want.paths) << where;
        EXPECT_EQ(got.entries, want.entries) << where;
        EXPECT_EQ(got.stopped_early, want.stopped_early) << where;
      }
    }
  }

  // The time limit is read between entries on the walk's own thread, as
  // with one reader: a clock moving a second per reading stops both alike.
  for (int readers : {1, kSpotlightTextHelpers + 1}) {
    auto t = std::chrono::steady_clock::time_point{};
    WalkLimits quick;
    quick.text_readers = readers;
    quick.max_time = std::chrono::seconds(30);
    const WalkResult timed =
        spotlight_walk(root_, "needle", quick, [&] { return t += std::chrono::seconds(1); });
    EXPECT_TRUE(timed.stopped_early);
    EXPECT_EQ(timed.entries, 29u) << readers;
  }
}

// Searches side by side share the helper threads; each still answers
// what it would alone.
TEST_F(Walk, SearchesSideBySide) {
  for (int f = 0; f < 600; ++f)
    file("f" + std::to_string(f % 4) + "/n" + std::to_string(f) + ".txt",
         f % 11 == 0 ? "alpha" : f % 17 == 0 ? "beta" : "gamma");
  WalkLimits one;
  one.text_readers = 1;
  const WalkResult alpha = spotlight_walk(root_, "alpha", one);
  const WalkResult beta = spotlight_walk(root_, "beta", one);
  ASSERT_FALSE(alpha.paths.empty());
  ASSERT_FALSE(beta.paths.empty());
  std::vector<WalkResult> got(6);
  std::vector<std::thread> searches;
  for (size_t i = 0; i < got.size(); ++i)
    searches.emplace_back([&, i] { got[i] = spotlight_walk(root_, i % 2 ? "beta" : "alpha"); });
  for (auto& t : searches) t.join();
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i].paths, (i % 2 ? beta : alpha).paths) << i;
}

TEST(SpotlightJson, Paths) {
  EXPECT_EQ(spotlight_json({}), R"({"ok":true,"paths":[]})");
  EXPECT_EQ(spotlight_json({"/a", "/b \"c\""}), R"({"ok":true,"paths":["/a","/b \"c\""]})");
}

}  // namespace
}  // namespace kivo
