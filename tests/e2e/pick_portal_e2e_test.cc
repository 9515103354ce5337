// The colour pick through the desktop portal: a python-dbusmock portal on
// a private session bus answers the launcher's PickColor request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "services_fixture.h"

namespace kivo::test {
namespace {

using nlohmann::json;

// PickColor as a portal carries it out: the answer is the Response signal
// of the request object, whose path the caller works out from its own bus
// name and its token. The mock has no caller's name, so it answers on the
// path of every client on the bus.
// With `linger` the portal answers the request at once but returns from
// the call only later, as a busy one may.
std::string pick_code(int response, const std::string& results, bool linger = false) {
  return "import dbus.lowlevel\n"
         "tok = args[1]['handle_token']\n"
         "for n in self.connection.list_names():\n"
         "    if n.startswith(':'):\n"
         "        m = dbus.lowlevel.SignalMessage('/org/freedesktop/portal/desktop/request/' + "
         "n[1:].replace('.', '_') + '/' + tok, 'org.freedesktop.portal.Request', 'Response')\n"
         "        m.append(dbus.UInt32(" + std::to_string(response) + "), " + results +
         ", signature='ua{sv}')\n"
         "        self.connection.send_message(m)\n"
         "self.connection.flush()\n" +
         std::string(linger ? "import time\ntime.sleep(60)\n" : "") +
         "ret = dbus.ObjectPath('/org/freedesktop/portal/desktop/request/x/' + tok)\n";
}

TEST(PickPortal, ThePortalsPickIsTheAnswer) {
  Backend b;
  PrivateBus bus(b.dir());
  Process portal = bus.mock({"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                             "org.freedesktop.portal.Screenshot"});
  ASSERT_TRUE(bus.wait_name("org.freedesktop.portal.Desktop"));
  ASSERT_TRUE(b.start(page_path("hello.html"), {}, bus.env()));
  ASSERT_TRUE(b.wait_page_ready());

  struct Case {
    int response;
    std::string results;
    json color;
    bool linger = false;
  } cases[] = {
      {0, "dbus.Dictionary({'color': dbus.Struct((dbus.Double(0.2), dbus.Double(0.4), "
          "dbus.Double(0.6)), signature='ddd')}, signature='sv')", "#336699"},
      {1, "dbus.Dictionary({}, signature='sv')", nullptr},  // cancelled
      {0, "dbus.Dictionary({'color': dbus.Struct((dbus.Double(1.0), dbus.Double(0.0), "
          "dbus.Double(0.0)), signature='ddd')}, signature='sv')", "#ff0000", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    ASSERT_TRUE(bus.gdbus({"call", "--session", "--dest", "org.freedesktop.portal.Desktop",
                           "--object-path", "/org/freedesktop/portal/desktop", "--method",
                           "org.freedesktop.DBus.Mock.AddMethod", "org.freedesktop.portal.Screenshot",
                           "PickColor", "sa{sv}", "o",
                           pick_code(c.response, c.results, c.linger)}));
    const std::string qid = "pc" + std::to_string(++n);
    b.send("PICKCOLOR " + qid);
    std::optional<std::string> got;
    while ((got = b.read_line()) && got->rfind("GOT " + qid + " ", 0) != 0) {
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(json::parse(got->substr(5 + qid.size()), nullptr, false),
              (json{{"ok", true}, {"color", c.color}}));
  }
  // The portal goes before it returned from the last call: that call
  // fails after its pick was answered, and the launcher goes on.
  portal = Process();
  b.send("GET g1 screens");
  std::optional<std::string> got;
  while ((got = b.read_line()) && got->rfind("GOT g1 ", 0) != 0) {
  }
  EXPECT_TRUE(got);
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0) << b.launcher().stderr_text();
}

}  // namespace
}  // namespace kivo::test
