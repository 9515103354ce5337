// Bundle mode: the launcher inside an app bundle listens on a private socket
// and spawns "kvx" beside itself. The fake kvx only notes what it was given;
// the test then connects as the backend.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <signal.h>
#include <unistd.h>

#include "fixture.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// Shell lines that wait until the launcher (the script's parent) has ended,
// whether or not anybody has reaped it yet.
const char kWhileLauncherLives[] =
    "while [ -d /proc/$PPID ] && ! grep -q '^State:[[:space:]]*Z' /proc/$PPID/status 2>/dev/null; "
    "do sleep 0.1; done\n";

struct Bundle {
  std::string root;  // .../Demo.app
  std::string note;  // what kvx saw

  explicit Bundle(const std::string& dir, const std::string& keys, bool with_index = true,
                  const std::string& kvx = "") {
    root = dir + "/Demo.app";
    note = dir + "/kvx-note";
    write_file(root + "/Contents/Info.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\"><dict>\n"
               "<key>CFBundleName</key><string>Demo</string>\n"
               "<key>CFBundleIdentifier</key><string>test.kivo.Demo" +
                   std::to_string(::getpid()) + fs::path(dir).filename().string().substr(10) +
                   "</string>\n" + keys + "</dict></plist>\n");
    fs::create_directories(root + "/Contents/MacOS");
    fs::copy_file(launcher_path(), root + "/Contents/MacOS/kivo-launcher");
    fs::copy(fs::path(launcher_path()).parent_path() / "webext", root + "/Contents/MacOS/webext");
    // The stand-in backend lives as long as the launcher does, as a real
    // one would: one that ends before anybody connected fails the start.
    write_file(root + "/Contents/MacOS/kvx",
               kvx.empty() ? "#!/bin/sh\nprintf '%s\\n%s %s\\n' \"$KIVOJS_SOCKET\" \"$1\" \"$2\" > \"" +
                                 note + ".tmp\"\nmv \"" + note + ".tmp\" \"" + note + "\"\n" +
                                 kWhileLauncherLives
                           : kvx,
               true);
    if (with_index)
      write_file(root + "/Contents/Resources/app/frontend/index.html",
                 "<!doctype html><title>bundled</title><p>bundled page</p>");
  }

  std::string exe() const { return root + "/Contents/MacOS/kivo-launcher"; }

  // The socket path kvx was given, once it has run.
  std::optional<std::string> socket_path() const {
    if (!poll_until([&] { return path_exists(note); }, 20s)) return std::nullopt;
    std::ifstream in(note);
    std::string line;
    std::getline(in, line);
    return line;
  }
  std::string kvx_args() const {
    std::ifstream in(note);
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    return line;
  }
};

Process run(const Bundle& bundle, const std::vector<std::string>& args = {}, const Env& env = {}) {
  std::vector<std::string> argv{bundle.exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  Env e = env;
  e.emplace("NO_AT_BRIDGE", "1");
  // The app's web data stays beside the bundle.
  const std::string dir = fs::path(bundle.root).parent_path().string();
  e.emplace("XDG_DATA_HOME", dir + "/xdg-data");
  e.emplace("XDG_CACHE_HOME", dir + "/xdg-cache");
  return Process(argv, e);
}

TEST(Bundle, SpawnsKvxAndQueuesColdStartEventsUntilItConnects) {
  Backend b;
  Bundle bundle(b.dir(), "");
  std::string doc = b.dir() + "/a doc.txt";
  write_file(doc, "x");
  Process launcher = run(bundle, {doc});
  auto sock = bundle.socket_path();
  ASSERT_TRUE(sock) << launcher.stderr_text();
  std::string dir = fs::path(*sock).parent_path().string();
  EXPECT_EQ(fs::path(*sock).filename(), "app.sock");
  EXPECT_EQ(fs::path(dir).filename().string().rfind("kivojs-", 0), 0u);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(bundle.kvx_args(), "run " + bundle.root + "/Contents/Resources/app/entry.js");

  ASSERT_TRUE(b.connect_to(*sock));
  EXPECT_EQ(b.read_line(), "OPENFILES [\"" + doc + "\"]");
  b.send("QUIT");
  EXPECT_EQ(launcher.wait_exit(), 0);
  EXPECT_FALSE(path_exists(*sock));
  EXPECT_FALSE(path_exists(dir));
}

TEST(Bundle, LaterLaunchHandsItsFilesAndUrlsToTheRunningApp) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus";
  Backend b;
  Bundle bundle(b.dir(), "");
  std::string first = b.dir() + "/first.txt", later = b.dir() + "/later.txt";
  write_file(first, "1");
  write_file(later, "2");
  Process launcher = run(bundle, {first});
  auto sock = bundle.socket_path();
  ASSERT_TRUE(sock);

  // Before the backend connects: these queue behind the cold-start event.
  Process second = run(bundle, {"https://example.com/x?y=1"});
  EXPECT_EQ(second.wait_exit(), 0) << second.stderr_text();
  Process third = run(bundle, {later});
  EXPECT_EQ(third.wait_exit(), 0) << third.stderr_text();

  ASSERT_TRUE(b.connect_to(*sock));
  // The page comes up meanwhile; its calls may come in between and are
  // not what this is about.
  b.ignore("CALL ");
  EXPECT_EQ(b.read_line(), "OPENFILES [\"" + first + "\"]");
  EXPECT_EQ(b.read_line(), "OPENURL https://example.com/x?y=1");
  EXPECT_EQ(b.read_line(), "OPENFILES [\"" + later + "\"]");
  b.close_link();
  EXPECT_EQ(launcher.wait_exit(), 0);
  EXPECT_FALSE(path_exists(*sock));
}

TEST(Bundle, LaunchingAgainShowsAFirstWindowThatHidOnClose) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus";
  Backend b;
  Bundle bundle(b.dir(), "");
  Process launcher = run(bundle);
  auto sock = bundle.socket_path();
  ASSERT_TRUE(sock);
  ASSERT_TRUE(b.connect_to(*sock));
  auto shown = [&](bool v) {
    return wait_window(launcher.pid(), [&](const XWindowInfo& w) {
      return w.title == "Demo" && w.viewable == v;
    });
  };
  auto w = shown(true);
  ASSERT_TRUE(w);
  b.send("WINOP hideonclose 1");
  ASSERT_TRUE(b.wait_page_ready());  // the operation has run
  request_close(w->id);
  ASSERT_TRUE(shown(false) && !shown(false)->viewable);
  Process again = run(bundle);
  EXPECT_EQ(again.wait_exit(), 0) << again.stderr_text();
  auto back = shown(true);
  EXPECT_TRUE(back && back->viewable);
  b.send("QUIT");
  EXPECT_EQ(launcher.wait_exit(), 0);
}

TEST(Bundle, WindowlessKeyRunsWithoutWindowAndIgnoresTheVariable) {
  Backend b;
  Bundle bundle(b.dir(), "<key>KivojsNoMainWindow</key><true/>\n", /*with_index=*/false);
  Process launcher = run(bundle, {}, {{"KIVOJS_NO_MAIN_WINDOW", "0"}});
  auto sock = bundle.socket_path();
  ASSERT_TRUE(sock) << launcher.stderr_text();
  ASSERT_TRUE(b.connect_to(*sock));
  b.send("TITLE nobody");
  b.send("QUIT");
  EXPECT_EQ(launcher.wait_exit(), 0);
  EXPECT_FALSE(find_window(launcher.pid()));
}

TEST(Bundle, NoMainWindowVariableHasNoEffectInBundleMode) {
  Backend b;
  Bundle bundle(b.dir(), "");
  Process launcher = run(bundle, {}, {{"KIVOJS_NO_MAIN_WINDOW", "1"}});
  auto sock = bundle.socket_path();
  ASSERT_TRUE(sock);
  ASSERT_TRUE(b.connect_to(*sock));
  auto w = wait_window(launcher.pid(), [](const XWindowInfo& w) { return w.title == "Demo" && w.viewable; });
  EXPECT_TRUE(w && w->viewable);
  b.send("QUIT");
  EXPECT_EQ(launcher.wait_exit(), 0);
}

TEST(Bundle, WithoutPageOrWindowlessKeyItIsNoBundle) {
  Backend b;
  Bundle bundle(b.dir(), "", /*with_index=*/false);
  Process launcher = run(bundle);
  EXPECT_EQ(launcher.wait_exit(), 1);
  EXPECT_EQ(launcher.stderr_text(),
            "usage: " + bundle.exe() + " <html-file-or-url> <socket-path> [title] [WxH]\n");
  EXPECT_FALSE(path_exists(bundle.note));
}

TEST(Bundle, BackendForAnotherProcessorGivesTheAlertAndExit1) {
  Backend b;
  // Executable bits but no code this machine can run.
  static const char kNotCode[] = "\x7f" "ELF\x02\x01\x01garbage";
  Bundle bundle(b.dir(), "", true, std::string(kNotCode, sizeof kNotCode - 1));
  Process launcher = run(bundle, {}, {{"KIVOJS_TEST_AUTODLG", "1"}});
  EXPECT_EQ(launcher.wait_exit(), 1);
  EXPECT_NE(launcher.stderr_text().find("can’t run on this computer"), std::string::npos)
      << launcher.stderr_text();
}

// A backend that ends before it connects (its runtime missing, or a crash
// at start) leaves nobody to answer the window: the app says it cannot
// start and ends with status 1, without leaving its socket behind.
TEST(Bundle, BackendThatEndsBeforeConnectingGivesTheAlertAndExit1) {
  struct Case {
    std::string then;  // what the stand-in backend does after noting its socket
    std::string detail;
  } cases[] = {
      {"exec /nonexistent/node \"$0.js\" \"$@\"\n", "exit status 127"},  // no runtime
      {"exit 0\n", "exit status 0"},
      {"kill -KILL $$\n", "signal 9 (Killed)"},
  };
  for (const auto& c : cases) {
    Backend b;
    const std::string note = b.dir() + "/socket-note";
    Bundle bundle(b.dir(), "", true,
                  "#!/bin/sh\necho \"$KIVOJS_SOCKET\" > \"" + note + "\"\n" + c.then);
    Process launcher = run(bundle, {}, {{"KIVOJS_TEST_AUTODLG", "1"}});
    EXPECT_EQ(launcher.wait_exit(), 1) << c.detail;
    EXPECT_NE(launcher.stderr_text().find("launcher: backend ended before connecting: " +
                                          c.detail + "\n"),
              std::string::npos)
        << launcher.stderr_text();
    std::ifstream in(note);
    std::string sock;
    std::getline(in, sock);
    ASSERT_FALSE(sock.empty()) << c.detail;
    EXPECT_FALSE(path_exists(fs::path(sock).parent_path().string())) << c.detail;
  }
}

// Without the test hook the alert stays up, over the app's window, until it
// is answered.
TEST(Bundle, BackendEndedAlertWaitsForItsAnswer) {
  Backend b;
  Bundle bundle(b.dir(), "", true, "#!/bin/sh\nexit 3\n");
  Process launcher = run(bundle);
  // The alert carries the app's name, as the window does; it is the small one.
  std::optional<XWindowInfo> alert;
  ASSERT_TRUE(poll_until(
      [&] {
        for (const auto& w : list_windows(launcher.pid()))
          if (w.title == "Demo" && w.viewable && w.width < 900) alert = w;
        return alert.has_value();
      },
      20s))
      << launcher.stderr_text();
  EXPECT_TRUE(launcher.running());
  request_close(alert->id);
  EXPECT_EQ(launcher.wait_exit(), 1);
  EXPECT_NE(launcher.stderr_text().find(
                "launcher: backend ended before connecting: exit status 3\n"),
            std::string::npos);
}

// A backend that ends once linked is the link's business: the launcher
// reaps it at once (no zombie) and ends when the link does, with status 0.
TEST(Bundle, BackendThatEndsAfterConnectingIsReapedAndTheLinkDecides) {
  Backend b;
  const std::string release = b.dir() + "/release";
  Bundle bundle(b.dir(), "", true,
                "#!/bin/sh\necho \"$KIVOJS_SOCKET\" > \"" + b.dir() + "/kvx-note.tmp\"\n"
                "echo $$ >> \"" + b.dir() + "/kvx-note.tmp\"\n"
                "mv \"" + b.dir() + "/kvx-note.tmp\" \"" + b.dir() + "/kvx-note\"\n"
                "while [ ! -e \"" + release + "\" ]; do sleep 0.05; done\nexit 5\n");
  Process launcher = run(bundle);
  auto sock = bundle.socket_path();
  ASSERT_TRUE(sock) << launcher.stderr_text();
  const std::string kvx_pid = bundle.kvx_args();  // the second line holds the pid
  ASSERT_TRUE(b.connect_to(*sock));
  ASSERT_TRUE(b.wait_page_ready());
  write_file(release, "");
  // Reaped: gone from the process table, not left as a zombie.
  EXPECT_TRUE(poll_until([&] { return !path_exists("/proc/" + kvx_pid); }, 20s))
      << "backend " << kvx_pid << " was not reaped";
  // Still linked and answering.
  b.send(eval("__invoke('still here')"));
  std::optional<std::string> line;
  while ((line = b.read_line()) && line->find("still here") == std::string::npos) {
  }
  EXPECT_TRUE(line);
  EXPECT_TRUE(launcher.running());
  b.close_link();
  EXPECT_EQ(launcher.wait_exit(), 0);
  EXPECT_FALSE(path_exists(*sock));
}

// Stopped from outside, a bundle ends as on "QUIT": status 0, the link
// closed, the private socket directory gone, linked or not yet.
TEST(Bundle, StopSignalsEndItInOrder) {
  struct Case {
    int sig;
    bool linked;
  } cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGHUP, true}, {SIGTERM, false}};
  for (const auto& c : cases) {
    Backend b;
    Bundle bundle(b.dir(), "");
    Process launcher = run(bundle);
    auto sock = bundle.socket_path();
    ASSERT_TRUE(sock) << launcher.stderr_text();
    if (c.linked) {
      ASSERT_TRUE(b.connect_to(*sock));
      ASSERT_TRUE(b.wait_page_ready()) << c.sig;
    }
    ::kill(launcher.pid(), c.sig);
    EXPECT_EQ(launcher.wait_exit(), 0) << c.sig << launcher.stderr_text();
    if (c.linked) {
      EXPECT_FALSE(b.read_line(5s)) << c.sig;
    }
    EXPECT_FALSE(path_exists(*sock)) << c.sig;
    EXPECT_FALSE(path_exists(fs::path(*sock).parent_path().string())) << c.sig;
  }
}

}  // namespace
}  // namespace kivo::test
