/*
 * Checks how local_page_for splits a page argument into a path on disk and a suffix of query or
 * fragment, for plain paths and for file URLs. The table runs against a fixed set of names instead
 * of the real file system, so the outcome depends on the strings alone.
 */
#include <gtest/gtest.h>

#include <set>

#include "windows/local_page.h"

namespace kivo {
namespace {

TEST(LocalPage, QueriesFragmentsAndFileUrls) {
  const std::set<std::string> files{"/app/notes.html", "/app/odd?name.html", "/app/a b.html",
                                    "rel/page.html"};
  // Existence is an exact string match on this set. "/app/a%20b.html" therefore matches only after
  // it has been decoded to the name with a space, and "/app/odd?name.html" matches whole, before
  // it is cut at the mark.
  auto exists = [&](const std::string& p) { return files.count(p) > 0; };
  struct Case {
    const char* page;
    const char* path;
    const char* suffix;
  } cases[] = {
      {"/app/notes.html", "/app/notes.html", ""},
      {"/app/notes.html?id=2", "/app/notes.html", "?id=2"},
      {"/app/notes.html#x", "/app/notes.html", "#x"},
      {"/app/notes.html?id=2#x", "/app/notes.html", "?id=2#x"},
      {"/app/notes.html#x?y", "/app/notes.html", "#x?y"},
      {"rel/page.html?q", "rel/page.html", "?q"},
      // A file whose name holds the mark is itself.
      {"/app/odd?name.html", "/app/odd?name.html", ""},
      // Neither the whole nor the part before the mark exists: as given.
      {"/app/missing.html?id=2", "/app/missing.html?id=2", ""},
      {"/app/missing.html", "/app/missing.html", ""},
      {"?only", "?only", ""},
      // File URLs: decoded path, query and fragment kept.
      {"file:///app/notes.html", "/app/notes.html", ""},
      {"file:///app/notes.html?id=2#x", "/app/notes.html", "?id=2#x"},
      {"FILE://localhost/app/a%20b.html#top", "/app/a b.html", "#top"},
      {"file:///app/100%.html", "/app/100%.html", ""},
      {"file:///app/missing.html?q", "/app/missing.html", "?q"},
      {"file://server/share/x.html", "file://server/share/x.html", ""},
      {"file://", "file://", ""},
  };
  for (const auto& c : cases) {
    LocalPage got = local_page_for(c.page, exists);
    EXPECT_EQ(got.path, c.path) << c.page;
    EXPECT_EQ(got.suffix, c.suffix) << c.page;
  }
}

}  // namespace
}  // namespace kivo
