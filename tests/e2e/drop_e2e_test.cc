// Files dragged from another program onto a window reach the backend as
// one "DROP" line; other drags write nothing. The drag is a real one: a
// small GTK program offers the files, xdotool moves the pointer.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/wire.h"
#include "fixture.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// Presses on the source window, moves to the middle of the target in
// steps (as a hand would: the drag starts past a threshold and the target
// hears every motion), and lets go.
bool drag(const XWindowInfo& from, const XWindowInfo& to) {
  const int sx = from.x + from.width / 2, sy = from.y + from.height / 2;
  const int tx = to.x + to.width / 2, ty = to.y + to.height / 2;
  if (!xdotool("mousemove " + std::to_string(sx) + " " + std::to_string(sy))) return false;
  std::this_thread::sleep_for(100ms);
  if (!xdotool("mousedown 1")) return false;
  const int steps = 24;
  for (int i = 1; i <= steps; ++i) {
    const int x = sx + (tx - sx) * i / steps, y = sy + (ty - sy) * i / steps;
    xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y));
    std::this_thread::sleep_for(40ms);
  }
  for (int i = 0; i < 4; ++i) {
    xdotool("mousemove " + std::to_string(tx + i) + " " + std::to_string(ty));
    std::this_thread::sleep_for(60ms);
  }
  return xdotool("mouseup 1");
}

struct Source {
  Process process;
  std::optional<XWindowInfo> window;
  Source(const std::string& mode, const std::vector<std::string>& items) {
    std::vector<std::string> argv{KIVO_DRAG_SOURCE, mode, "1020", "80"};
    argv.insert(argv.end(), items.begin(), items.end());
    process = Process(argv, {{"NO_AT_BRIDGE", "1"}});
    window = wait_window_titled(process.pid(), "drag source");
  }
};

TEST(Drop, FilesDroppedOnAPageReachTheBackend) {
  const std::string dir = make_temp_dir();
  const std::string a = dir + "/first.txt";
  const std::string b_path = dir + "/say \"hi\" back\\slash.txt";
  write_file(a, "a");
  write_file(b_path, "b");
  // A page with a drop zone over all of it, as an app that takes files has.
  write_file(dir + "/page.html",
             "<!doctype html><title>drop</title><style>html,body{height:100%;margin:0}</style>"
             "<script>addEventListener('dragover', e => e.preventDefault());"
             "addEventListener('drop', e => { e.preventDefault(); const f = e.dataTransfer.files;"
             " __invoke('page drop ' + f.length + ' ' + e.dataTransfer.types.join('|')); });"
             "</script>");
  Backend b;
  ASSERT_TRUE(b.start(dir + "/page.html"));
  ASSERT_TRUE(b.wait_page_ready());
  auto target = wait_window(b.launcher().pid(), [](const XWindowInfo& w) { return w.viewable; });
  ASSERT_TRUE(target);

  {
    // Text first: nothing is written for it, so the files' line that
    // follows is the first DROP the backend sees.
    Source text("text", {"just words", dir + "/first.txt"});
    ASSERT_TRUE(text.window);
    ASSERT_TRUE(drag(*text.window, *target));
    std::optional<std::string> l;
    while ((l = b.read_line()) && l->find("\"page drop ") == std::string::npos) {
      EXPECT_NE(l->rfind("DROP ", 0), 0u) << "a text drop was written: " << *l;
    }
    ASSERT_TRUE(l);
    EXPECT_NE(l->find("\"page drop 0 text/plain\""), std::string::npos) << *l;
  }
  Source files("files", {a, b_path});
  ASSERT_TRUE(files.window);
  ASSERT_TRUE(drag(*files.window, *target));
  // The backend's line, and the page's own drop zone got the drop too
  // (WebKit goes on with the drop after the launcher has written it).
  std::optional<std::string> line, page;
  while (!(line && page)) {
    auto l = b.read_line(10s);
    if (!l) break;
    if (l->rfind("DROP ", 0) == 0) line = l;
    if (l->find("\"page drop ") != std::string::npos) page = l;
  }
  ASSERT_TRUE(line) << b.launcher().stderr_text();
  EXPECT_EQ(*line, "DROP [" + json_escape(a) + "," + json_escape(b_path) + "]");
  EXPECT_NE(line->find("say \\\"hi\\\" back\\\\slash.txt"), std::string::npos) << *line;
  ASSERT_TRUE(page) << b.launcher().stderr_text();
  EXPECT_NE(page->find("text/uri-list"), std::string::npos) << *page;
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
  fs::remove_all(dir);
}

// A page that takes no drops still lets the window take files: the
// backend hears of them.
TEST(Drop, PagesWithoutADropZoneStillReportFiles) {
  const std::string dir = make_temp_dir();
  const std::string a = dir + "/only.txt";
  write_file(a, "a");
  Backend b;
  ASSERT_TRUE(b.start(page_path("hello.html")));
  ASSERT_TRUE(b.wait_page_ready());
  auto target = wait_window(b.launcher().pid(), [](const XWindowInfo& w) { return w.viewable; });
  ASSERT_TRUE(target);
  Source files("files", {a});
  ASSERT_TRUE(files.window);
  ASSERT_TRUE(drag(*files.window, *target));
  std::optional<std::string> line;
  while ((line = b.read_line(10s)) && line->rfind("DROP ", 0) != 0) {
  }
  ASSERT_TRUE(line) << b.launcher().stderr_text();
  EXPECT_EQ(*line, "DROP [" + json_escape(a) + "]");
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
  fs::remove_all(dir);
}


// Files dropped where the page takes no drop do not replace the app's page
// with the first file: the page stays, hears the drop (it listens, but
// never asked for drops), and the backend still gets its line.
// WebKitGTK hands pages no File objects for dropped files, only the
// uri-list.
TEST(Drop, APageWithoutADropZoneStays) {
  const std::string dir = make_temp_dir();
  const std::string a = dir + "/dropped.txt";
  write_file(a, "a file's text");
  write_file(dir + "/page.html",
             "<!doctype html><title>stays</title><style>html,body{height:100%;margin:0}</style>"
             "<script>window.kept = 'same document';"
             "addEventListener('drop', e => __invoke('page saw ' + e.dataTransfer.types.join('|')));"
             "</script>");
  Backend b;
  ASSERT_TRUE(b.start(dir + "/page.html"));
  ASSERT_TRUE(b.wait_page_ready());
  auto target = wait_window(b.launcher().pid(), [](const XWindowInfo& w) { return w.viewable; });
  ASSERT_TRUE(target);
  Source files("files", {a});
  ASSERT_TRUE(files.window);
  ASSERT_TRUE(drag(*files.window, *target));
  std::optional<std::string> line, page;
  while (!(line && page)) {
    auto l = b.read_line();
    if (!l) break;
    if (l->rfind("DROP ", 0) == 0) line = l;
    if (l->find("\"page saw ") != std::string::npos) page = l;
  }
  ASSERT_TRUE(line) << b.launcher().stderr_text();
  EXPECT_EQ(*line, "DROP [" + json_escape(a) + "]");
  ASSERT_TRUE(page) << "the page never saw the drop";
  EXPECT_NE(page->find("text/uri-list"), std::string::npos) << *page;
  b.send(eval("__invoke('still ' + window.kept + ' ' + location.pathname)"));
  std::optional<std::string> still;
  while ((still = b.read_line()) && still->find("\"still ") == std::string::npos) {
  }
  ASSERT_TRUE(still);
  EXPECT_NE(still->find("\"still same document " + dir + "/page.html\""), std::string::npos)
      << *still;
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kivo::test
