// Sleep, wake and locale changes reach the backend. The test gives the
// launcher a private system bus with mock logind and timedated services.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixture.h"

namespace kivo::test {
namespace {

class SystemEvents : public ::testing::Test {
 protected:
  // The order matters: the bus has to print its address before the mocks can connect, logind has
  // to answer before the launcher starts, and the two prefixes are asked for before start.
  void SetUp() override {
    if (!path_exists("/usr/bin/dbus-daemon") ||
        !path_exists("/usr/lib/python3/dist-packages/dbusmock"))
      GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";
    const std::string addr_file = b.dir() + "/bus-address";
    // The shell is there for the redirect; exec then replaces it, so the process held in `bus` is
    // the daemon itself and not a shell waiting on it.
    bus = Process({"/bin/sh", "-c", "exec dbus-daemon --session --nofork --print-address > " + addr_file}, {});
    // The file may be missing or still empty on early tries; a failed read leaves `address` empty
    // and the poll goes on.
    ASSERT_TRUE(poll_until([&] {
      std::ifstream in(addr_file);
      std::getline(in, address);
      return !address.empty();
    }, 10s));
    Env env{{"DBUS_SYSTEM_BUS_ADDRESS", address}};
    logind = Process({"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"}, env);
    timedated = Process({"/usr/bin/python3", "-m", "dbusmock", "--template", "timedated"}, env);
    // A started mock has not necessarily claimed its bus name yet, so logind is pinged until it
    // replies. The signal name and arguments given here go unused in a probe.
    ASSERT_TRUE(poll_until([&] { return call_mock("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                  "PrepareForSleep", "b", "[false]", true); },
                           20s));
    b.listen_for("SYS ");
    b.listen_for("SYSLOCALE ");
    ASSERT_TRUE(b.start(page_path("hello.html"), {}, env));
    // The observers are in place once the theme has been reported.
    while (auto line = b.read_line())
      if (line->rfind("SYS theme ", 0) == 0) return;
    FAIL() << "no theme line";
  }

  // Makes a mock service emit a signal; `probe` only checks it answers.
  bool call_mock(const std::string& path, const std::string& iface, const std::string& name,
                 const std::string& sig, const std::string& args, bool probe = false) {
    // Only the path picks the service: one containing "login1" goes to logind, anything else to
    // timedated.
    const std::string dest = path.find("login1") != std::string::npos ? "org.freedesktop.login1"
                                                                     : "org.freedesktop.timedate1";
    std::vector<std::string> argv{"/usr/bin/gdbus", "call", "--system", "--dest", dest,
                                  "--object-path", path, "--method",
                                  probe ? "org.freedesktop.DBus.Peer.Ping"
                                        : "org.freedesktop.DBus.Mock.EmitSignal"};
    // EmitSignal takes interface, signal name, type signature and argument list, in that order;
    // Ping takes none.
    if (!probe) argv.insert(argv.end(), {iface, name, sig, args});
    Process p(argv, {{"DBUS_SYSTEM_BUS_ADDRESS", address}});
    // Waiting for gdbus to exit means the mock has already replied when this returns true.
    return p.wait_exit() == 0;
  }

  // The prefix has no trailing space, so SYS and SYSLOCALE lines both match; other lines are
  // dropped.
  std::optional<std::string> next_sys() {
    while (auto line = b.read_line())
      if (line->rfind("SYS", 0) == 0) return line;
    return std::nullopt;
  }

  Backend b;
  Process bus, logind, timedated;
  std::string address;
};

// logind sends the same signal both ways: true ahead of sleep, false after waking.
TEST_F(SystemEvents, SleepAndWake) {
  ASSERT_TRUE(call_mock("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                        "PrepareForSleep", "b", "[<true>]"));
  EXPECT_EQ(next_sys(), "SYS sleep");
  ASSERT_TRUE(call_mock("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                        "PrepareForSleep", "b", "[<false>]"));
  EXPECT_EQ(next_sys(), "SYS wake");
}

TEST_F(SystemEvents, LocaleChanges) {
  // A zone change arrives as the standard property signal: interface name, changed values, then an
  // empty list of invalidated names.
  ASSERT_TRUE(call_mock("/org/freedesktop/timedate1", "org.freedesktop.DBus.Properties",
                        "PropertiesChanged", "sa{sv}as",
                        "[<'org.freedesktop.timedate1'>, <{'Timezone': <'Europe/Vienna'>}>, <@as []>]"));
  auto line = next_sys();
  ASSERT_TRUE(line);
  // Only the shape of the report is checked; the zone named in the signal is not looked for.
  EXPECT_EQ(line->rfind("SYSLOCALE {\"language\":", 0), 0u) << *line;
  EXPECT_NE(line->find("\"timeZone\":"), std::string::npos) << *line;
}

}  // namespace
}  // namespace kivo::test
