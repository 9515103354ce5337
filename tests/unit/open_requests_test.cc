/*
 * Checks which lines are written when URLs and files are to be opened, by reading the queue that
 * fills while there is no connection.
 */
#include <gtest/gtest.h>

#include "core/link.h"
#include "core/open_requests.h"
#include "core/settings.h"

namespace kivo {
namespace {

// Unconnected, every written line waits in g_pending_out: read them there.
class OpenRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sock = -1;
    g_pending_out.clear();
    g_own_argv_paths = {"/page.html", "/sock"};
  }
  void TearDown() override {
    g_pending_out.clear();
    g_own_argv_paths.clear();
  }
};

TEST_F(OpenRequests, UrlsAtOnceThenOneFilesLine) {
  // True marks a file. Each URL gets its own line, while the files are gathered into one JSON
  // array that follows. The path /page.html stays in, although it is one of our own arguments,
  // because this route does not filter them.
  send_open_urls({{false, "https://a.example/x"}, {true, "/tmp/one \"q\".txt"},
                  {false, "myapp://open?x=1"}, {true, "/page.html"}});
  EXPECT_EQ(g_pending_out, (std::vector<std::string>{
                               "OPENURL https://a.example/x",
                               "OPENURL myapp://open?x=1",
                               "OPENFILES [\"/tmp/one \\\"q\\\".txt\",\"/page.html\"]",
                           }));
}

TEST_F(OpenRequests, NothingToOpenWritesNothing) {
  send_open_urls({});
  kivo_open_files({"/page.html"});
  EXPECT_TRUE(g_pending_out.empty());
}

TEST_F(OpenRequests, FilesSkipOurOwnArguments) {
  kivo_open_files({"/page.html", "/b", "/sock", "/c"});
  EXPECT_EQ(g_pending_out, (std::vector<std::string>{"OPENFILES [\"/b\",\"/c\"]"}));
}

TEST_F(OpenRequests, UrlWithARawLineBreakNeverReachesTheWire) {
  // Keeps whatever is printed about the refused line out of the test output; the text itself is
  // not checked.
  testing::internal::CaptureStderr();
  send_open_urls({{false, "bad\nurl"}});
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(g_pending_out.empty());
}

}  // namespace
}  // namespace kivo
