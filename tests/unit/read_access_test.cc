/*
 * Checks the path rules that decide how much of the file system a page may read: choosing the root
 * directory, bringing paths to a standard form and testing whether a path lies under a root.
 */
#include <gtest/gtest.h>

#include <set>

#include "windows/read_access.h"

namespace kivo {
namespace {

TEST(ReadAccess, RootExamples) {
  // Takes the place of the file system: the one directory that exists is /a/b/shared, so only
  // pages in a directory beside it get the wider base.
  std::set<std::string> dirs = {"/a/b/shared"};
  auto is_dir = [&](const std::string& p) { return dirs.count(p) > 0; };
  struct Case {
    const char* page;
    const char* setting;
    const char* want;
  } cases[] = {
      {"/a/b/app/index.html", "", "/a/b"},         // shared sibling widens to the parent
      {"/a/b/app/index.html", "/a", "/a"},          // a setting that holds the page wins
      {"/a/b/app/index.html", "/a/", "/a"},
      {"/a/b/app/index.html", "/x/y", "/"},         // nothing in common
      {"/a/b/app/index.html", "/a/b/app", "/a/b"},  // never narrower than the base
      {"/a/b/app/index.html", "/a/b", "/a/b"},
      {"/a/c/index.html", "", "/a/c"},              // no shared sibling
      {"/a/c/index.html", "/a/cd", "/a"},           // components, not characters
      {"/a/c/index.html", "/", "/"},
      {"/a/c/./x/../index.html", "", "/a/c"},
      {"/index.html", "", "/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kivo_read_access_dir(c.page, c.setting, is_dir), c.want)
        << c.page << " with " << c.setting;
}

// Going up from the root stays at the root, so /a/../.. ends as /.
TEST(ReadAccess, StandardForm) {
  EXPECT_EQ(standardize_path("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(standardize_path("/a/../.."), "/");
  EXPECT_EQ(standardize_path("/"), "/");
}

}  // namespace
}  // namespace kivo

namespace kivo {
namespace {

// Dot parts are resolved before comparing, so /a/b/../c counts as /a/c and lies outside /a/b. The
// root is within itself, and /a/bc fails because whole components are compared.
TEST(ReadAccess, PathWithinRoot) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  } cases[] = {
      {"/a/b/c.txt", "/a/b", true},   {"/a/b", "/a/b", true},     {"/a/bc/x", "/a/b", false},
      {"/a/b/../c", "/a/b", false},   {"/a/x", "/", true},        {"/a/b/./c", "/a/b/", true},
      {"/etc/passwd", "/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_within(c.path, c.root), c.within) << c.path;
}

}  // namespace
}  // namespace kivo
