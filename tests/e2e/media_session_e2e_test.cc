// Staying awake against logind and a screen saver mocked by
// python3-dbusmock, each on a bus of the test's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "desktop_needs.h"
#include "fixture.h"
#include "services_fixture.h"

namespace kivo::test {
namespace {

class Power : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_NEED(path_exists("/usr/bin/dbus-daemon"), "dbus-daemon");
    KIVO_NEED(path_exists("/usr/lib/python3/dist-packages/dbusmock"), "python3-dbusmock");
    session = std::make_unique<PrivateBus>(b.dir());
    const std::string sysdir = b.dir() + "/system";
    std::filesystem::create_directories(sysdir);
    system = std::make_unique<PrivateBus>(sysdir);
    ASSERT_FALSE(session->address().empty());
    ASSERT_FALSE(system->address().empty());
    env = session->env();
    env["DBUS_SYSTEM_BUS_ADDRESS"] = system->address();
  }

  void logind() {
    login = system->mock({"-l", b.dir() + "/logind.log", "--template", "logind"});
    ASSERT_TRUE(system->wait_name("org.freedesktop.login1"));
  }
  void screensaver() {
    ss_log = b.dir() + "/screensaver.log";
    saver = session->mock({"-l", ss_log, "org.freedesktop.ScreenSaver",
                           "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"});
    ASSERT_TRUE(session->wait_name("org.freedesktop.ScreenSaver"));
    for (const auto& m : {std::vector<std::string>{"Inhibit", "ss", "u", "ret = 7"},
                          std::vector<std::string>{"UnInhibit", "u", "", ""}})
      ASSERT_TRUE(session->gdbus({"call", "--session", "--dest", "org.freedesktop.ScreenSaver",
                                  "--object-path", "/org/freedesktop/ScreenSaver", "--method",
                                  "org.freedesktop.DBus.Mock.AddMethod",
                                  "org.freedesktop.ScreenSaver", m[0], m[1], m[2], m[3]}));
  }
  void start() {
    Env e = env;
    e["KIVOJS_APP_ID"] = "org.example.Awake";
    ASSERT_TRUE(b.start(page_path("hello.html"), {"Awake"}, e));
  }

  // logind's inhibitors, as "what|who|why|mode" lines.
  std::vector<std::string> inhibitors() {
    auto out = system->gdbus({"call", "--session", "--dest", "org.freedesktop.login1",
                              "--object-path", "/org/freedesktop/login1", "--method",
                              "org.freedesktop.login1.Manager.ListInhibitors"});
    std::vector<std::string> v;
    if (!out) return {"<no answer>"};
    const std::regex row(R"(\('([^']*)', '([^']*)', '([^']*)', '([^']*)', )");
    for (std::sregex_iterator it(out->begin(), out->end(), row), end; it != end; ++it)
      v.push_back((*it)[1].str() + "|" + (*it)[2].str() + "|" + (*it)[3].str() + "|" +
                  (*it)[4].str());
    return v;
  }
  // Waits until logind holds these (a released descriptor reaches it
  // after the reply).
  std::vector<std::string> inhibitors_become(const std::vector<std::string>& want) {
    std::vector<std::string> last;
    poll_until([&] { return (last = inhibitors()) == want; }, 10s);
    return last;
  }
  std::string saver_calls() {
    std::ifstream in(ss_log);
    std::string text(std::istreambuf_iterator<char>(in), {}), out;
    const std::regex call(R"(\d+\.\d+ ((Un)?Inhibit[^\n]*))");
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it)
      out += (*it)[1].str() + ";";
    return out;
  }
  std::string power(const std::string& qid, const std::string& fields) {
    b.send("POWER " + qid + " " + fields);
    return got(b, qid);
  }

  Backend b;
  std::unique_ptr<PrivateBus> session, system;
  Process login, saver;
  std::string ss_log;
  Env env;
};

TEST_F(Power, OneInhibitorAtATime) {
  logind();
  screensaver();
  start();
  const std::string held = R"({"ok":true,"active":true})";
  EXPECT_EQ(power("p1", "on\t0\tExporting video"), held);
  EXPECT_EQ(inhibitors_become({"idle|Awake|Exporting video|block"}),
            std::vector<std::string>{"idle|Awake|Exporting video|block"});
  // The second "on" replaces the first; an empty reason has a name.
  EXPECT_EQ(power("p2", "on\t0\t"), held);
  EXPECT_EQ(inhibitors_become({"idle|Awake|kivojs app|block"}),
            std::vector<std::string>{"idle|Awake|kivojs app|block"});
  EXPECT_EQ(saver_calls(), "");  // the display was not asked for
  EXPECT_EQ(power("p3", "off\t0\t"), R"({"ok":true,"active":false})");
  EXPECT_EQ(inhibitors_become({}), std::vector<std::string>{});
  // With the display, the screen saver too; "off" lets both go.
  EXPECT_EQ(power("p4", "on\t1\tPresenting"), held);
  EXPECT_EQ(inhibitors_become({"idle|Awake|Presenting|block"}),
            std::vector<std::string>{"idle|Awake|Presenting|block"});
  EXPECT_EQ(power("p5", "off\t1\t"), R"({"ok":true,"active":false})");
  EXPECT_EQ(inhibitors_become({}), std::vector<std::string>{});
  ASSERT_TRUE(poll_until([&] { return saver_calls().find("UnInhibit") != std::string::npos; }, 10s));
  EXPECT_EQ(saver_calls(), "Inhibit \"Awake\" \"Presenting\";UnInhibit 7;");
}

TEST_F(Power, NothingHeldWithoutTheServices) {
  start();  // neither logind nor a screen saver
  EXPECT_EQ(power("p1", "on\t0\tx"), R"({"ok":false,"active":false})");
  EXPECT_EQ(power("p2", "off\t0\tx"), R"({"ok":true,"active":false})");
  // logind without a screen saver: the display cannot be kept awake, and
  // the half taken is let go.
  logind();
  EXPECT_EQ(power("p3", "on\t1\tx"), R"({"ok":false,"active":false})");
  EXPECT_EQ(inhibitors_become({}), std::vector<std::string>{});
  EXPECT_EQ(power("p4", "on\t0\tx"), R"({"ok":true,"active":true})");
  b.send("POWER p5");  // no space: dropped
  EXPECT_EQ(power("p6", "on\t0\ty"), R"({"ok":true,"active":true})");
  EXPECT_EQ(inhibitors_become({"idle|Awake|y|block"}), std::vector<std::string>{"idle|Awake|y|block"});
}

}  // namespace
}  // namespace kivo::test
