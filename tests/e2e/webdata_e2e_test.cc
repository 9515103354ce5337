// Each app's web data (local storage, IndexedDB, cookies, caches) lives in
// its own directories under the XDG base directories, and what a page wrote
// is still there on the next start, however the app ended.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "fixture.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// The value a page reports back with __invoke, taken from its CALL line.
std::optional<std::string> page_says(Backend& b, const std::string& tag) {
  while (auto line = b.read_line()) {
    const std::string head = "[\"" + tag + ":";
    size_t at = line->find(head);
    if (line->rfind("CALL ", 0) != 0 || at == std::string::npos) continue;
    size_t from = at + head.size();
    size_t end = line->find('"', from);
    return line->substr(from, end - from);
  }
  return std::nullopt;
}

class WebData : public ::testing::Test {
 protected:
  void SetUp() override {
    home = make_temp_dir();
    // Every test gets base directories of its own, so nothing leaks in from
    // other tests or from the user running them.
    env = {{"XDG_DATA_HOME", home + "/data"}, {"XDG_CACHE_HOME", home + "/cache"}};
    page = home + "/site/index.html";
    write_file(page, "<!doctype html><title>store</title><p>store</p>");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  // Starts the launcher on `at` as app `id` ("" for none) and waits for the page.
  bool start(Backend& b, const std::string& id, const std::string& at = "") {
    Env e = env;
    e["KIVOJS_APP_ID"] = id.empty() ? std::nullopt : std::optional<std::string>(id);
    if (!b.start(at.empty() ? page : at, {}, e)) return false;
    return b.wait_page_ready().has_value();
  }
  std::optional<std::string> stored(Backend& b) {
    b.send(eval("__invoke('got:' + localStorage.getItem('k'))"));
    return page_says(b, "got");
  }
  // A few megabytes of other keys go first, so that the write is still on
  // its way through WebKit's processes when the page has done.
  static std::string fill_and_set(const std::string& value) {
    return "for (let i = 0; i < 2000; i++) localStorage.setItem('filler' + i, "
           "'y'.repeat(1000)); localStorage.setItem('k', '" + value + "');";
  }
  // Sets the key and waits until the page says it has.
  bool store(Backend& b, const std::string& value) {
    b.send(eval(fill_and_set(value) + " __invoke('set:' + localStorage.getItem('k'))"));
    return page_says(b, "set") == value;
  }

  std::string home, page;
  Env env;
};

TEST_F(WebData, AppsWithDifferentIdsDoNotSeeEachOthersStorage) {
  // The same page, first as one app and then as another; each finds only
  // what it wrote itself, also after a restart.
  struct Run {
    const char* id;
    const char* finds;
    const char* writes;  // nullptr: only reads
  } runs[] = {
      {"test.kivo.first", "null", "first-value"},
      {"test.kivo.second", "null", "second-value"},
      {"test.kivo.first", "first-value", nullptr},
      {"test.kivo.second", "second-value", nullptr},
  };
  for (const auto& r : runs) {
    Backend b;
    ASSERT_TRUE(start(b, r.id));
    EXPECT_EQ(stored(b), r.finds) << r.id;
    if (r.writes) {
      EXPECT_TRUE(store(b, r.writes)) << r.id;
    }
    b.send("QUIT");
    EXPECT_EQ(b.wait_exit(), 0) << r.id;
  }
  for (const char* id : {"test.kivo.first", "test.kivo.second"}) {
    for (const char* base : {"/data/", "/cache/"}) {
      struct stat st {};
      ASSERT_EQ(::stat((home + base + id).c_str(), &st), 0) << base << id;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u) << base << id;
    }
  }
  // Nothing in a folder named after the launcher.
  EXPECT_FALSE(path_exists(home + "/data/kivo-launcher"));
  EXPECT_FALSE(path_exists(home + "/cache/kivo-launcher"));
}

TEST_F(WebData, WithoutAnIdEachPageFolderHasItsOwnStore) {
  std::string elsewhere = home + "/other/index.html";
  write_file(elsewhere, "<!doctype html><title>other</title>");
  {
    Backend a;
    ASSERT_TRUE(start(a, ""));
    ASSERT_TRUE(store(a, "here"));
    a.send("QUIT");
    EXPECT_EQ(a.wait_exit(), 0) << a.launcher().stderr_text();
  }
  {
    Backend b;
    ASSERT_TRUE(start(b, "", elsewhere));
    EXPECT_EQ(stored(b), "null");
    b.send("QUIT");
    EXPECT_EQ(b.wait_exit(), 0) << b.launcher().stderr_text();
  }
  Backend again;
  ASSERT_TRUE(start(again, ""));
  EXPECT_EQ(stored(again), "here");
  again.send("QUIT");
  EXPECT_EQ(again.wait_exit(), 0) << again.launcher().stderr_text();
}

// The page writes and the app is told to end straight away, in each way an
// app ends; the next start reads what was written.
TEST_F(WebData, StorageWrittenJustBeforeTheEndIsKept) {
  struct Case {
    const char* how;
    bool wait_for_page;  // the page confirms its write before the end comes
    std::function<void(Backend&)> end;
  } cases[] = {
      {"QUIT", true, [](Backend& b) { b.send("QUIT"); }},
      {"link closed", true, [](Backend& b) { b.close_link(); }},
      {"SIGTERM", true, [](Backend& b) { ::kill(b.launcher().pid(), SIGTERM); }},
      {"SIGINT", true, [](Backend& b) { ::kill(b.launcher().pid(), SIGINT); }},
      {"QUIT on the heels of the script", false, [](Backend& b) { b.send("QUIT"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string value = "v" + std::to_string(n++);
    {
      Backend b;
      ASSERT_TRUE(start(b, "test.kivo.flush"));
      if (c.wait_for_page)
        ASSERT_TRUE(store(b, value)) << c.how;
      else
        b.send(eval(fill_and_set(value)));
      c.end(b);
      EXPECT_EQ(b.wait_exit(), 0) << c.how << b.launcher().stderr_text();
    }
    Backend again;
    ASSERT_TRUE(start(again, "test.kivo.flush"));
    EXPECT_EQ(stored(again), value) << c.how;
    again.send("QUIT");
    EXPECT_EQ(again.wait_exit(), 0) << again.launcher().stderr_text();
  }
}

// Cookies too are the app's own and outlive a run. (They ignore the port,
// so the page may come from a new server each time.)
TEST_F(WebData, CookiesAreKeptPerApp) {
  struct Run {
    const char* id;
    const char* finds;
    const char* sets;  // nullptr: only reads
  } runs[] = {
      {"test.kivo.cookies", "", "k=v1"},
      {"test.kivo.cookies", "k=v1", nullptr},
      {"test.kivo.other", "", nullptr},
  };
  for (const auto& r : runs) {
    HttpProbe server;
    ASSERT_TRUE(server.ok());
    server.serve("/c.html", "<!doctype html><title>c</title>");
    Backend b;
    ASSERT_TRUE(start(b, r.id, server.url("/c.html")));
    b.send(eval("__invoke('cookie:' + document.cookie)"));
    EXPECT_EQ(page_says(b, "cookie"), r.finds) << r.id;
    if (r.sets) {
      b.send(eval(std::string("document.cookie = '") + r.sets +
                  "; max-age=3600; path=/'; __invoke('cookie:' + document.cookie)"));
      EXPECT_EQ(page_says(b, "cookie"), r.sets);
    }
    b.send("QUIT");
    EXPECT_EQ(b.wait_exit(), 0) << b.launcher().stderr_text();
  }
}

}  // namespace
}  // namespace kivo::test
