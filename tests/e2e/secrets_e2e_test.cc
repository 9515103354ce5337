// Secrets in a real gnome-keyring on a private session bus, and scripts,
// which nothing here runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop_needs.h"
#include "fixture.h"
#include "services_fixture.h"

namespace kivo::test {
namespace {

// Gives s as one shell word in which no character is special. An embedded quote closes the string,
// adds an escaped quote and opens it again, so a'b becomes 'a'\''b'; an empty s becomes ''.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The bus, the keyring daemon, the launcher and secret-tool share one env, so they meet on the
// same bus. The keyring's files lie under b's directory, so b has to outlive any launcher that
// reads them.
class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_NEED(path_exists("/usr/bin/dbus-daemon"), "dbus-daemon");
    KIVO_NEED(path_exists("/usr/bin/gnome-keyring-daemon"), "gnome-keyring");
    KIVO_NEED(path_exists("/usr/bin/secret-tool"), "secret-tool (libsecret-tools)");
    bus = std::make_unique<PrivateBus>(b.dir());
    ASSERT_FALSE(bus->address().empty());
    home = b.dir() + "/home";
    runtime = b.dir() + "/run";
    ::mkdir(home.c_str(), 0700);
    ::mkdir(runtime.c_str(), 0700);
    write_file(b.dir() + "/keyring-password", "test-password");
    env = bus->env();
    // HOME and XDG_DATA_HOME point into the test's directory, which keeps the daemon away from the
    // keyrings of whoever runs the tests.
    env["HOME"] = home;
    env["XDG_RUNTIME_DIR"] = runtime;
    env["XDG_DATA_HOME"] = home + "/.local/share";
    // The daemon reads the unlocking password from standard input, so no prompt appears. With exec
    // it takes over the shell's pid, and the SIGTERM in TearDown reaches the daemon itself.
    keyring = Process({"/bin/sh", "-c",
                       "exec gnome-keyring-daemon --foreground --unlock --components=secrets < " +
                           b.dir() + "/keyring-password"},
                      env);
    KIVO_NEED(bus->wait_name("org.freedesktop.secrets"), "gnome-keyring on the session bus");
  }
  void TearDown() override {
    // TearDown also runs when SetUp skipped or failed before the daemon started. A pid of 0 or -1
    // given to kill would signal the whole process group or more.
    if (keyring.pid() > 0) {
      ::kill(keyring.pid(), SIGTERM);
      keyring.wait_exit(5s);
    }
  }

  // Kept out of SetUp so that a test can put items into the keyring before the launcher runs.
  void start() { ASSERT_TRUE(b.start(page_path("hello.html"), {}, env)); }

  // The fields are separated by tabs: the operation, the service, the key and, for set, the value.
  // Each call in a test takes a new qid, which ties the reply to its request.
  std::string secret(const std::string& qid, const std::string& fields) {
    b.send("SECRET " + qid + " " + fields);
    return got(b, qid);
  }

  // secret-tool on the test's bus and keyring.
  std::string tool(const std::string& args) {
    std::string vars;
    for (const auto& [k, v] : env)
      if (v) vars += k + "=" + shell_quote(*v) + " ";
    // The assignments before the command hold for this one run. Errors are discarded, so a lookup
    // that finds nothing gives an empty string.
    return shell_output(vars + "secret-tool " + args + " 2>/dev/null");
  }

  Backend b;
  std::unique_ptr<PrivateBus> bus;
  Process keyring;
  std::string home, runtime;
  Env env;
};

TEST_F(Secrets, StoredReadReplacedAndRemoved) {
  start();
  // The value travels escaped and is stored as its bytes.
  const std::string value = "tok\\ten\\nline \\\\ é";
  // The same value unescaped: backslash-t, backslash-n and the doubled backslash above are two
  // characters each on the wire, and here a tab, a newline and one backslash.
  const std::string stored = "tok\ten\nline \\ é";
  struct Case {
    const char* qid;
    std::string fields;
    const char* want;
  } cases[] = {
      {"q1", "get\torg.example.App\ttoken", R"({"ok":true,"value":null})"},  // never set
      {"q2", "set\torg.example.App\ttoken\tfirst", R"({"ok":true})"},
      {"q3", "set\torg.example.App\ttoken\t" + value, R"({"ok":true})"},  // set twice
      {"q4", "get\torg.example.App\ttoken", R"({"ok":true,"value":"tok\ten\nline \\ é"})"},
      {"q5", "get\torg.example.App\tother", R"({"ok":true,"value":null})"},
      {"q6", "get\torg.example.Other\ttoken", R"({"ok":true,"value":null})"},
      {"q7", "del\torg.example.App\tmissing", R"({"ok":true})"},  // del of a missing key
      {"q8", "delete\torg.example.App\ttoken", R"({"ok":false,"error":"unknown secret op"})"},
      {"q9", "get\torg.example.App\ttoken", R"({"ok":true,"value":"tok\ten\nline \\ é"})"},
  };
  // The order matters, as all cases share one keyring: q4 reads what q3 put in place of q2's
  // value, and q9 shows that the refused q8 removed nothing.
  for (const Case& c : cases) EXPECT_EQ(secret(c.qid, c.fields), c.want) << c.fields;

  // One item, holding the second value, that other programs find by its
  // attributes.
  EXPECT_EQ(tool("lookup service org.example.App account token"), stored);
  const std::string found = tool("search --all service org.example.App account token");
  size_t items = 0;
  // The search prints each item under its object path in brackets, so "[/" occurs once per item. A
  // set that added an item instead of replacing the old one would give 2.
  for (size_t at = found.find("[/"); at != std::string::npos; at = found.find("[/", at + 1)) ++items;
  EXPECT_EQ(items, 1u) << found;

  EXPECT_EQ(secret("q10", "del\torg.example.App\ttoken"), R"({"ok":true})");
  EXPECT_EQ(secret("q11", "get\torg.example.App\ttoken"), R"({"ok":true,"value":null})");
  EXPECT_EQ(tool("lookup service org.example.App account token"), "");
  // No value reached a diagnostic.
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
  const std::string err = b.launcher().stderr_text();
  EXPECT_EQ(err.find("first"), std::string::npos) << err;
  // Matches the start of the stored value, and the key name "token" as well, so neither may
  // appear.
  EXPECT_EQ(err.find("tok"), std::string::npos) << err;
}

// The foreign item has the same service and account as the launcher's own, so those two attributes
// alone cannot tell them apart. The get must not see it, the del must leave it and the set must
// add a second item.
TEST_F(Secrets, OtherProgramsItemsAreNotTouched) {
  ASSERT_EQ(std::system(("printf theirs | " + [&] {
                           std::string vars;
                           for (const auto& [k, v] : env)
                             if (v) vars += k + "=" + shell_quote(*v) + " ";
                           // The assignments stand after the pipe because they must apply to
                           // secret-tool, not to printf. printf adds no newline, so the secret is
                           // exactly "theirs".
                           return vars;
                         }() + "secret-tool store --label=other service org.example.App account token")
                            .c_str()),
            0);
  start();
  EXPECT_EQ(secret("a", "get\torg.example.App\ttoken"), R"({"ok":true,"value":null})");
  EXPECT_EQ(secret("b", "del\torg.example.App\ttoken"), R"({"ok":true})");
  EXPECT_EQ(secret("c", "set\torg.example.App\ttoken\tours"), R"({"ok":true})");
  EXPECT_EQ(secret("d", "get\torg.example.App\ttoken"), R"({"ok":true,"value":"ours"})");
  const std::string all = tool("search --all service org.example.App account token");
  EXPECT_NE(all.find("secret = theirs"), std::string::npos) << all;
  EXPECT_NE(all.find("secret = ours"), std::string::npos) << all;
}

TEST_F(Secrets, KeptAcrossARestartAndAnsweredInOrder) {
  start();
  // Sent in one write: each reply comes in turn, and the get sees the set
  // before it.
  b.send_raw("SECRET s1 set\torg.example.App\tk\tv1\nSECRET s2 get\torg.example.App\tk\n"
             "SECRET s3 set\torg.example.App\tk\tv2\nSECRET s4 nope\t\t\n"
             "SECRET s5 get\torg.example.App\tk\n");
  std::vector<std::string> seen;
  while (seen.size() < 5) {
    auto line = b.read_line();
    if (!line) break;
    // Other lines, such as the page's calls, are passed over. If the output ends early, the
    // shorter list fails the comparison below.
    if (line->rfind("GOT s", 0) == 0) seen.push_back(*line);
  }
  const std::vector<std::string> want = {
      R"(GOT s1 {"ok":true})", R"(GOT s2 {"ok":true,"value":"v1"})", R"(GOT s3 {"ok":true})",
      R"(GOT s4 {"ok":false,"error":"unknown secret op"})", R"(GOT s5 {"ok":true,"value":"v2"})"};
  EXPECT_EQ(seen, want);
  b.send("QUIT");
  ASSERT_EQ(b.wait_exit(), 0);

  // The first launcher has exited while the keyring daemon runs on, so v2 can only come from the
  // keyring.
  Backend again;
  ASSERT_TRUE(again.start(page_path("hello.html"), {}, env));
  again.send("SECRET r1 get\torg.example.App\tk");
  EXPECT_EQ(got(again, "r1"), R"({"ok":true,"value":"v2"})");
}

TEST(SecretsWithoutService, AnswerAnErrorAndScriptsDoNotRun) {
  KIVO_NEED(path_exists("/usr/bin/dbus-daemon"), "dbus-daemon");
  Backend b;
  PrivateBus bus(b.dir());  // no secret service on it
  ASSERT_TRUE(b.start(page_path("hello.html"), {}, bus.env()));
  b.send("SECRET q1 get\torg.example.App\ttoken");
  // An error, not a null value: a caller can tell a missing service from a key that was never set.
  EXPECT_EQ(got(b, "q1"), R"({"ok":false,"error":"keychain error -25291"})");
  b.send("SECRET q2 set\torg.example.App\ttoken\thunter2");
  EXPECT_EQ(got(b, "q2"), R"({"ok":false,"error":"keychain error -25291"})");

  // A script that would leave a trace if any shell ran it.
  const std::string mark = b.dir() + "/ran";
  // The line break in the script is sent as backslash-n, since a real one would end the request.
  b.send("OSA q3 do shell script \"touch " + mark + "\"\\nreturn 1");
  EXPECT_EQ(got(b, "q3"), R"({"ok":false,"error":"AppleScript is not available on Linux"})");
  b.send("OSA q4");  // no space: dropped
  b.send("OSA q5 ");
  EXPECT_EQ(got(b, "q5"), R"({"ok":false,"error":"AppleScript is not available on Linux"})");
  EXPECT_FALSE(path_exists(mark));
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
  // The set that carried this value failed, so this covers the error path too.
  EXPECT_EQ(b.launcher().stderr_text().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace kivo::test
