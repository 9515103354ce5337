// Asking for the account's password, checked by PAM, as a throwaway user
// the test makes for itself (root only) and removes again: the launcher
// runs as that user, and XTest types into its real dialog.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "desktop_needs.h"
#include "fixture.h"

namespace kivo::test {
namespace {

constexpr const char* kPassword = "Corr3ct-horse";

class Auth : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_NEED(::getuid() == 0, "root, to make a throwaway user");
    KIVO_NEED(path_exists("/usr/sbin/useradd") && path_exists("/usr/bin/setpriv"),
              "useradd and setpriv");
    KIVO_NEED(path_exists("/usr/bin/xdotool"), "xdotool");
    user = "kvauth" + std::to_string(::getpid() % 100000);
    home = b.dir() + "/home";
    ::mkdir(home.c_str(), 0700);
    ASSERT_EQ(std::system(("useradd -M -d " + home + " -s /usr/sbin/nologin " + user).c_str()), 0);
    made = true;
    ASSERT_EQ(std::system(("echo '" + user + ":" + kPassword + "' | chpasswd").c_str()), 0);
    const passwd* pw = ::getpwnam(user.c_str());
    ASSERT_TRUE(pw);
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    // The launcher, its web extension and the pages sit in the build and
    // source trees, which may lie inside a folder only root may pass (a
    // clone in a private temporary folder): the user may pass it while
    // the test runs.
    // One such test at a time among the shares of a run: each puts the
    // folders back as it found them.
    lock_fd = ::open((std::filesystem::temp_directory_path() / "kivo-auth-test.lock").c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd, 0);
    ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
    let_pass(launcher_path());
    let_pass(page_path("hello.html"));
    // The user reaches the test's socket and the display.
    let_pass(b.dir());
    ::chmod(b.dir().c_str(), 0755);
    ::chmod(b.socket_path().c_str(), 0777);
    env = {{"HOME", home}, {"USER", user}, {"LOGNAME", user},
           {"XDG_RUNTIME_DIR", home + "/run"}, {"XDG_DATA_HOME", home + "/data"},
           {"XDG_CACHE_HOME", home + "/cache"}, {"NO_AT_BRIDGE", "1"},
           // No session bus: this user has none, and the test's is root's.
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home + "/no-bus"}};
    if (const char* xa = std::getenv("XAUTHORITY")) {
      std::filesystem::copy_file(xa, home + "/.Xauthority");
      env["XAUTHORITY"] = home + "/.Xauthority";
    }
    std::filesystem::create_directories(home + "/run");
    ::chmod((home + "/run").c_str(), 0700);
    ASSERT_EQ(std::system(("chown -R " + user + " " + home).c_str()), 0);
  }
  void TearDown() override {
    if (launcher.pid() > 0) {
      ::kill(launcher.pid(), SIGTERM);
      launcher.wait_exit(10s);
    }
    // Forced: the launcher's web processes may still be on their way out.
    if (made) std::system(("userdel -f " + user + " 2>/dev/null").c_str());
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) ::chmod(it->first.c_str(), it->second);
    if (lock_fd >= 0) ::close(lock_fd);
  }

  // Lets other users pass every folder above `path`, as long as the test
  // runs.
  void let_pass(const std::filesystem::path& path) {
    for (auto dir = path.parent_path(); dir != dir.root_path() && !dir.empty();
         dir = dir.parent_path()) {
      struct stat st;
      if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH)) continue;
      opened.emplace_back(dir.string(), st.st_mode & 07777);
      ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IXOTH);
    }
  }
  std::vector<std::pair<std::string, mode_t>> opened;
  int lock_fd = -1;

  void start(const std::string& autodlg = "") {
    Env e = env;
    if (!autodlg.empty()) e["KIVOJS_TEST_AUTODLG"] = autodlg;
    launcher = Process({"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                        "--regid=" + std::to_string(gid), "--init-groups", "--", launcher_path(),
                        page_path("hello.html"), b.socket_path(), "Vault"},
                       e);
    ASSERT_TRUE(b.accept()) << launcher.stderr_text();
  }

  // Types into the launcher's password dialog, as a person would.
  void type_password(const std::string& text) {
    auto w = wait_window_titled(launcher.pid(), "Authenticate");
    ASSERT_TRUE(w && w->viewable) << "no dialog";
    ASSERT_TRUE(xdotool("windowfocus --sync " + std::to_string(w->id)));
    if (!text.empty()) ASSERT_TRUE(xdotool("type --delay 20 " + text));
    ASSERT_TRUE(xdotool("key Return"));
  }

  Backend b;
  Process launcher;
  std::string user, home;
  uid_t uid = 0;
  gid_t gid = 0;
  bool made = false;
  Env env;
};

TEST_F(Auth, TheRightPasswordProvesTheAccountAWrongOneDoesNot) {
  start();
  b.send("AUTH a Unlock the <b>vault</b>");
  type_password(kPassword);
  EXPECT_EQ(got(b, "a", 30s), R"({"ok":true,"error":null})");
  b.send("AUTH b ");
  type_password("not-the-password");
  EXPECT_EQ(got(b, "b", 30s), R"({"ok":false,"error":"Authentication failure"})");
}

TEST_F(Auth, TheAutomaticAnswerCancelsAndCommandsWaitBehindIt) {
  start("cancel");
  b.send_raw("AUTH c Sign in\nOSA d x\n");
  std::optional<std::string> first;
  while ((first = b.read_line(30s)) && first->rfind("GOT ", 0) != 0) {
  }
  EXPECT_EQ(first.value_or(""), R"(GOT c {"ok":false,"error":"authentication cancelled"})");
  EXPECT_EQ(got(b, "d"), R"({"ok":false,"error":"AppleScript is not available on Linux"})");
}

TEST_F(Auth, AConfirmingAutomaticAnswerWithAnEmptyFieldFails) {
  start("1");
  b.send("AUTH e Sign in");
  EXPECT_EQ(got(b, "e", 30s), R"({"ok":false,"error":"Authentication failure"})");
}

}  // namespace
}  // namespace kivo::test
