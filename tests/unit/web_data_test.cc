/*
 * Checks which app id counts, which directory name is made from the id or from the page, where
 * data and cache go, and that directories are created for the owner alone. Each step is tested by
 * itself with an injected environment and home; only the last test touches the disk, in a temp
 * folder named after the process id.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/web_data.h"

namespace kivo {
namespace {

using Vars = std::map<std::string, std::string>;

EnvLookup env_of(const Vars& vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(WebData, AppIdByMode) {
  InfoDict with_id;
  with_id.strings["CFBundleIdentifier"] = "com.example.Notes";
  const Vars env{{"KIVOJS_APP_ID", "dev.example.notes"}};
  // Each mode has a single source: a bundle takes its CFBundleIdentifier and development takes
  // KIVOJS_APP_ID. Neither falls back to the other, so the id can come out empty.
  struct Case {
    const char* what;
    bool bundle;
    Vars env;
    InfoDict info;
    const char* want;
  } cases[] = {
      {"bundle: its identifier", true, env, with_id, "com.example.Notes"},
      {"bundle: the variable does not count", true, env, {}, ""},
      {"development: the variable", false, env, with_id, "dev.example.notes"},
      {"development: no variable, no id", false, {}, with_id, ""},
      {"development: empty variable", false, {{"KIVOJS_APP_ID", ""}}, {}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app_id_setting(c.bundle, env_of(c.env), c.info), c.want) << c.what;
}

TEST(WebData, NameOfTheDirectories) {
  // Without an id the name stands for the folder: the same folder gives the
  // same name however it is written, another folder another name.
  const std::string a = web_data_name("", "/srv/apps/notes/frontend/index.html", "/");
  EXPECT_EQ(a.rfind("kivojs-frontend-", 0), 0u) << a;
  EXPECT_EQ(a.size(), std::string("kivojs-frontend-").size() + 16) << a;
  EXPECT_EQ(web_data_name("", "/srv/apps/notes/frontend/other.html", "/"), a);
  // A relative page is resolved against the last argument, so it gets the same name as the
  // absolute path.
  EXPECT_EQ(web_data_name("", "frontend/index.html", "/srv/apps/notes"), a);
  EXPECT_EQ(web_data_name("", "/srv/apps/notes/./x/../frontend/index.html", "/"), a);
  EXPECT_NE(web_data_name("", "/srv/apps/todo/frontend/index.html", "/"), a);

  // A given id is the name itself, with no suffix and no regard to the page. Blanks, slashes and
  // non-ASCII bytes each become an underscore: É has two bytes and ✓ three. A leading dot gets an
  // underscore in front, so ".." cannot stand for the parent directory, while later dots stay.
  struct Case {
    const char* id;
    const char* page;
    const char* want;
  } cases[] = {
      {"com.example.Notes", "/any/where.html", "com.example.Notes"},
      {"my app/../x", "/p.html", "my_app_.._x"},
      {"..", "/p.html", "_.."},
      {".hidden", "/p.html", "_.hidden"},
      {"Émoji✓", "/p.html", "__moji___"},  // bytes, not letters
  };
  for (const auto& c : cases) EXPECT_EQ(web_data_name(c.id, c.page, "/"), c.want) << c.id;

  // A page on the web stands for its origin.
  const std::string web = web_data_name("", "https://example.com:8443/app/index.html?x#y", "/");
  EXPECT_EQ(web.rfind("kivojs-example.com_8443-", 0), 0u) << web;
  EXPECT_EQ(web_data_name("", "https://example.com:8443/other", "/"), web);
  // The scheme is part of the origin, so http and https differ even on the same host and port; the
  // path and query above made no difference.
  EXPECT_NE(web_data_name("", "http://example.com:8443/app/", "/"), web);
  EXPECT_EQ(web_data_name("", "https://example.com", "/").rfind("kivojs-example.com-", 0), 0u);
}

TEST(WebData, BaseDirectories) {
  // A variable counts only if it holds an absolute path; otherwise the default under the home
  // directory is used, for data and cache alike.
  struct Case {
    const char* what;
    Vars env;
    const char* data;
    const char* cache;
  } cases[] = {
      {"defaults", {}, "/home/me/.local/share/id", "/home/me/.cache/id"},
      {"variables", {{"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}}, "/d/id", "/c/id"},
      {"empty ones are ignored", {{"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", ""}},
       "/home/me/.local/share/id", "/home/me/.cache/id"},
      {"relative ones are ignored", {{"XDG_DATA_HOME", "rel"}, {"XDG_CACHE_HOME", "./c"}},
       "/home/me/.local/share/id", "/home/me/.cache/id"},
  };
  for (const auto& c : cases) {
    WebDataDirs d = web_data_dirs(env_of(c.env), "/home/me", "id");
    EXPECT_EQ(d.data, c.data) << c.what;
    EXPECT_EQ(d.cache, c.cache) << c.what;
  }
}

TEST(WebData, PrivateDirectories) {
  namespace fs = std::filesystem;
  const std::string root =
      fs::temp_directory_path() / ("kivo-webdata-" + std::to_string(::getpid()));
  // Leftovers of an earlier run with the same process id would spoil the modes checked below.
  fs::remove_all(root);
  auto mode = [](const std::string& p) {
    // Zeroed first, so a path that stat cannot read gives mode 0 and fails the comparison with
    // 0700.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  // With an empty mask nothing is taken off new directories, so the 0700 below must come from
  // make_private_dir and not from the caller's umask.
  const ::mode_t old_mask = ::umask(0);
  ASSERT_TRUE(make_private_dir(root + "/a/b/app"));
  ::umask(old_mask);
  // The missing parents are made private as well, starting with root itself.
  for (const char* p : {"", "/a", "/a/b", "/a/b/app"}) EXPECT_EQ(mode(root + p), 0700u) << p;

  // An existing one is narrowed; a file in the way fails.
  fs::create_directories(root + "/open");
  fs::permissions(root + "/open", fs::perms::all);
  EXPECT_TRUE(make_private_dir(root + "/open"));
  EXPECT_EQ(mode(root + "/open"), 0700u);
  std::ofstream(root + "/file") << "x";
  EXPECT_FALSE(make_private_dir(root + "/file"));
  // Here the file stands where a parent directory would have to be.
  EXPECT_FALSE(make_private_dir(root + "/file/below"));
  EXPECT_FALSE(make_private_dir(""));
  fs::remove_all(root);
}

}  // namespace
}  // namespace kivo
