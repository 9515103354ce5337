// Shell actions, permissions and the login item against a temporary XDG
// environment: a recording handler is the default for a test scheme, for
// text files and for folders, and the file manager is a mock on a private
// session bus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "services_fixture.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, so a search for expected text fails the test with a
// plain mismatch.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The answer to the query `q`, skipping page calls and events.
std::string answer(Backend& b, const std::string& q) {
  // The 5 is "GOT " plus the space after the id: for q1 the JSON starts at offset 7. That space
  // also keeps q1 from matching an answer to q10. Skipped lines are consumed and cannot be read
  // later. When no more lines come, the "<nothing>" result matches no expected reply.
  while (auto line = b.read_line())
    if (line->rfind("GOT " + q + " ", 0) == 0) return line->substr(5 + q.size());
  return "<nothing>";
}

class Shell : public ::testing::Test {
 protected:
  // The handler, its default associations and the bus must exist before b.start(), since the
  // launcher receives their locations through its environment.
  void SetUp() override {
    if (!path_exists("/usr/bin/dbus-daemon") ||
        !path_exists("/usr/lib/python3/dist-packages/dbusmock"))
      GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";
    d = b.dir();
    bus = std::make_unique<PrivateBus>(d);
    // PrivateBus only stops waiting when the daemon prints no address, so a bus that did not come
    // up is caught here.
    ASSERT_FALSE(bus->address().empty());
    opened = d + "/opened";
    // Each argument is appended on its own line, so one launch with several targets and several
    // launches with one target leave the same record.
    write_file(d + "/bin/record", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " +
                                      opened + "; done\n", true);
    write_file(d + "/data/applications/kivo-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + d +
                   "/bin/record %U\nMimeType=x-scheme-handler/kivotest;text/plain;inode/directory;\n");
    write_file(d + "/config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/kivotest=kivo-recorder.desktop\n"
               "text/plain=kivo-recorder.desktop\ninode/directory=kivo-recorder.desktop\n");
    write_file(d + "/home/note.txt", "a note");
    Env env = bus->env();
    // Targets such as ~/note.txt are resolved against this directory, away from the real home.
    env["HOME"] = d + "/home";
    env["XDG_DATA_HOME"] = d + "/data";
    env["XDG_CONFIG_HOME"] = d + "/config";
    env["XDG_DATA_DIRS"] = d + "/sysdata:/usr/share";
    env["XDG_CONFIG_DIRS"] = d + "/sysconfig";
    ASSERT_TRUE(b.start(page_path("hello.html"), {}, env));
  }

  // Lines the recording handler got, once it has got `n`.
  std::vector<std::string> recorded(size_t n) {
    // The handler runs on its own after the reply, so the file is read again from the start on
    // each try. On timeout the lines found so far are returned, and there may also be more than n,
    // so callers compare the contents or the size.
    std::vector<std::string> lines;
    poll_until([&] {
      lines.clear();
      std::ifstream in(opened);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      return lines.size() >= n;
    }, 20s);
    return lines;
  }

  // One request and its reply: the first call sends "SHELL q1 open", a tab and the target. The tab
  // lets targets contain spaces, and a fresh id per call keeps a late answer from being taken for
  // the next one.
  std::string shell(const std::string& op, const std::string& target) {
    const std::string q = "q" + std::to_string(++n_);
    b.send("SHELL " + q + " " + op + "\t" + target);
    return answer(b, q);
  }

  Backend b;
  std::string d, opened;
  std::unique_ptr<PrivateBus> bus;
  int n_ = 0;
};

// Replies are compared as exact text, so the order of the keys and the lack of spaces matter too.
const std::string kOk = R"({"ok":true,"error":null})";

TEST_F(Shell, OpenHandsTargetsToTheirDefaultHandlers) {
  const std::string note = d + "/home/note.txt";
  struct Case {
    std::string target;
    std::string reply;
    std::string handed;  // what the handler got, when it is started
  } cases[] = {
      {"kivotest:first?x=1", kOk, "kivotest:first?x=1"},
      // Local files reach the handler as paths.
      {"~/note.txt", kOk, note},
      {"file://" + note, kOk, note},
      {note, kOk, note},
      {d + "/home/missing.txt", R"({"ok":false,"error":"no such file"})", ""},
      {"nohandler-kivo:x", R"({"ok":false,"error":"no application registered for URL"})", ""},
      {"kivotest:last", kOk, "kivotest:last"},
  };
  // Only targets that should start the handler are collected, five of the seven here. A failing
  // target that reached the handler anyway would add a line or displace one and break the
  // comparison.
  std::vector<std::string> want;
  for (const Case& c : cases) {
    EXPECT_EQ(shell("open", c.target), c.reply) << c.target;
    if (!c.handed.empty()) want.push_back(c.handed);
  }
  EXPECT_EQ(recorded(want.size()), want);
}

TEST_F(Shell, RevealAsksTheFileManagerElseOpensTheFolder) {
  const std::string note = d + "/home/note.txt";
  // No file manager on the bus: the folder opens.
  EXPECT_EQ(shell("reveal", "~/note.txt"), kOk);
  // The recorder is also the default for inode/directory, so opening the folder that contains the
  // note leaves its path as the only line.
  EXPECT_EQ(recorded(1), std::vector<std::string>{d + "/home"});
  EXPECT_EQ(shell("reveal", d + "/home/gone"), R"({"ok":false,"error":"no such file"})");

  Process fm = bus->mock({"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                          "org.freedesktop.FileManager1"});
  ASSERT_TRUE(bus->wait_name("org.freedesktop.FileManager1"));
  // The signature "ass" is an array of strings followed by one string: the URIs to show and a
  // startup id. The empty interface means the mock's main one, and the empty return signature and
  // code make the method do nothing but be logged.
  ASSERT_TRUE(bus->gdbus({"call", "--session", "--dest", "org.freedesktop.FileManager1",
                          "--object-path", "/org/freedesktop/FileManager1", "--method",
                          "org.freedesktop.DBus.Mock.AddMethod", "", "ShowItems", "ass", "", ""}));
  // Same note as before, but now a file manager owns the name, so the request should go there.
  EXPECT_EQ(shell("reveal", "file://" + note), kOk);
  auto calls = bus->gdbus({"call", "--session", "--dest", "org.freedesktop.FileManager1",
                           "--object-path", "/org/freedesktop/FileManager1", "--method",
                           "org.freedesktop.DBus.Mock.GetMethodCalls", "ShowItems"});
  ASSERT_TRUE(calls);
  EXPECT_NE(calls->find("'file://" + note + "'"), std::string::npos) << *calls;
  // The folder was not opened as well.
  EXPECT_EQ(recorded(1).size(), 1u);
}

TEST_F(Shell, TrashMovesTheFileIntoTheUsersTrash) {
  // The space in the name checks that the target is taken whole up to the end of the line.
  write_file(d + "/home/old draft.txt", "draft");
  EXPECT_EQ(shell("trash", "~/old draft.txt"), kOk);
  EXPECT_FALSE(path_exists(d + "/home/old draft.txt"));
  // The trash lies under XDG_DATA_HOME: files/ holds the content under its old name, and info/
  // holds a .trashinfo file of the same name with the original path.
  EXPECT_EQ(read_all(d + "/data/Trash/files/old draft.txt"), "draft");
  EXPECT_NE(read_all(d + "/data/Trash/info/old draft.txt.trashinfo").find("Path="),
            std::string::npos);
  // Gone already: the platform's own words.
  const std::string again = shell("trash", "~/old draft.txt");
  // rfind with position 0 is a starts-with test. The message is the platform's, so only the
  // reply's opening and one phrase are pinned down.
  EXPECT_EQ(again.rfind(R"({"ok":false,"error":")", 0), 0u) << again;
  EXPECT_NE(again.find("No such file"), std::string::npos) << again;
  // The note exists, so the error can only come from the operation's name. The line after it sends
  // an empty operation and an empty target.
  EXPECT_EQ(shell("move", "~/note.txt"), R"({"ok":false,"error":"unknown shell op"})");
  EXPECT_EQ(shell("", ""), R"({"ok":false,"error":"unknown shell op"})");
}

TEST_F(Shell, PermissionsInDevelopmentMode) {
  struct Case {
    std::string line;
    std::string status;
  } cases[] = {
      {"PERMCHK q accessibility", "granted"},
      {"PERMREQ q accessibility", "granted"},
      {"PERMCHK q screen", "granted"},
      {"PERMCHK q screen-recording", "granted"},
      {"PERMCHK q microphone", "granted"},
      {"PERMREQ q microphone", "granted"},
      {"PERMCHK q notifications", "unsupported"},
      {"PERMCHK q automation", "unsupported"},
      {"PERMREQ q automation:org.example.App", "unsupported"},
      {"PERMCHK q Camera", "unsupported"},
      {"PERMCHK q ", "unsupported"},
  };
  // All cases share the id q, which works because each answer is read before the next question is
  // sent.
  for (const Case& c : cases) {
    b.send(c.line);
    EXPECT_EQ(answer(b, "q"), "{\"status\":\"" + c.status + "\"}") << c.line;
  }
  b.send("PERMCHK q camera");
  // The answer depends on the machine's camera access, so both outcomes pass, but "unsupported"
  // does not. Compare Camera in the table: names are case-sensitive.
  const std::string cam = answer(b, "q");
  EXPECT_TRUE(cam == R"({"status":"granted"})" || cam == R"({"status":"denied"})") << cam;
  // Outside a bundle the request is turned down without an error text, and no autostart directory
  // may be left behind.
  b.send("LOGIN q set 1");
  EXPECT_EQ(answer(b, "q"), R"({"status":"unsupported","ok":false,"error":null})");
  EXPECT_FALSE(path_exists(d + "/config/autostart"));
}

// The login item and notification permission need a bundle.
class BundleServices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!path_exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "needs dbus-daemon";
    d = b.dir();
    bus = std::make_unique<PrivateBus>(d);
    // The space and the slash are there to test the entry's file name: both become underscores,
    // giving org.example.Demo_App_x.desktop. An unchanged slash would name a subdirectory.
    bundle = std::make_unique<DemoBundle>(d, "org.example.Demo App/x");
    Env env = bus->env();
    env["XDG_CONFIG_HOME"] = d + "/config";
    env["XDG_CONFIG_DIRS"] = d + "/sysconfig";
    // The bundle's files were written by its constructor; this starts its launcher and connects b
    // as the backend.
    ASSERT_TRUE(bundle->start(b, launcher, env));
    entry = d + "/config/autostart/org.example.Demo_App_x.desktop";
  }
  // Waits for the answer to q, so the line passed in must use that id.
  std::string ask(const std::string& line) {
    b.send(line);
    return answer(b, "q");
  }
  // Gives 0 for a path that cannot be examined, which lets a caller compare files without a
  // separate check.
  ino_t inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  Backend b;
  Process launcher;
  std::string d, entry;
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<DemoBundle> bundle;
};

const std::string kEnabled = R"({"status":"enabled","ok":true,"error":null})";
const std::string kDisabled = R"({"status":"disabled","ok":true,"error":null})";

TEST_F(BundleServices, LoginItemIsAnAutostartEntryThatRunsThisBundle) {
  EXPECT_EQ(ask("LOGIN q get"), kDisabled);
  EXPECT_EQ(ask("LOGIN q set 1"), kEnabled);
  const std::string text = read_all(entry);
  // Quoted: unquoted, "My" would be the program.
  EXPECT_NE(text.find("\nExec=\"" + bundle->exe() + "\"\n"), std::string::npos) << text;
  // Replacing the file with a new one would change its inode, so an equal number after the second
  // "set 1" shows that the entry was left in place.
  const ino_t first = inode(entry);
  EXPECT_EQ(ask("LOGIN q set 1"), kEnabled);
  EXPECT_EQ(inode(entry), first) << "written again";
  EXPECT_EQ(ask("LOGIN q status"), kEnabled);
  EXPECT_EQ(ask("LOGIN q set 0"), kDisabled);
  EXPECT_FALSE(path_exists(entry));
  // Turning the item off when there is no entry still succeeds.
  EXPECT_EQ(ask("LOGIN q set 0"), kDisabled);

  // An entry of another program under the same name is not this app's.
  write_file(entry, "[Desktop Entry]\nType=Application\nExec=/usr/bin/true\n");
  // The file exists under the right name, but its Exec runs another program, so the item counts as
  // disabled. Setting it to 1 then replaces that entry with the bundle's own.
  EXPECT_EQ(ask("LOGIN q get"), kDisabled);
  EXPECT_EQ(ask("LOGIN q set 1"), kEnabled);
  EXPECT_NE(read_all(entry).find(bundle->exe()), std::string::npos);
}

TEST_F(BundleServices, ASystemEntryIsTurnedOffByAHiddenOne) {
  // A system-wide entry, in the directory XDG_CONFIG_DIRS points to. A file of the same name in
  // the user's autostart directory takes precedence over it.
  const std::string sys = d + "/sysconfig/autostart/org.example.Demo_App_x.desktop";
  write_file(sys, "[Desktop Entry]\nType=Application\nName=Demo\nExec=\"" + bundle->exe() +
                      "\" --background\n");
  // The extra --background argument does not matter: the entry still runs this bundle, so it
  // counts as enabled.
  EXPECT_EQ(ask("LOGIN q get"), kEnabled);
  EXPECT_EQ(ask("LOGIN q set 0"), kDisabled);
  // Deleting a user entry could not turn this off, as the system one would still apply. A user
  // entry with Hidden=true masks it, and the system file stays untouched.
  EXPECT_NE(read_all(entry).find("\nHidden=true\n"), std::string::npos);
  EXPECT_TRUE(path_exists(sys));
  EXPECT_EQ(ask("LOGIN q set 1"), kEnabled);
  // Holds whether the user entry was rewritten without the key or removed, since a missing file
  // reads as empty.
  EXPECT_EQ(read_all(entry).find("Hidden=true"), std::string::npos);
}

TEST_F(BundleServices, NotificationPermissionFollowsTheServer) {
  // Nobody serves notifications on this bus.
  EXPECT_EQ(ask("PERMCHK q notifications"), R"({"status":"undetermined"})");
  // Checking without a server leaves the question open, while requesting gives a definite refusal.
  EXPECT_EQ(ask("PERMREQ q notifications"), R"({"status":"denied"})");
  // The checks above need no mock, so they have already run when this skips the rest.
  if (!path_exists("/usr/lib/python3/dist-packages/dbusmock")) GTEST_SKIP() << "needs dbusmock";
  Process server = bus->mock({"--template", "notification_daemon"});
  ASSERT_TRUE(bus->wait_name("org.freedesktop.Notifications"));
  // The earlier denial must not stick: once a server owns the name, the same launcher process
  // reports granted.
  EXPECT_EQ(ask("PERMCHK q notifications"), R"({"status":"granted"})");
  EXPECT_EQ(ask("PERMREQ q notifications"), R"({"status":"granted"})");
}

}  // namespace
}  // namespace kivo::test
