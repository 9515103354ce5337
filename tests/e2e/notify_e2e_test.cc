// Notifications against a notification server on a private session bus:
// python3-dbusmock's notification daemon records what it is sent and the
// test makes it emit what a user's clicks and replies would; once, the
// real dunst. Without a server the desktop portal (a mock) gets them.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "fixture.h"
#include "services_fixture.h"

namespace kivo::test {
namespace {

// Drives the launcher against a notification service on a private bus and checks both directions:
// what a NOTIFY line from the backend makes the service receive, and what the service's signals
// send back as NOTIFYCLICK or NOTIFYACTION lines. A test puts a service on the bus first, then
// starts the app, sends its lines, and waits in notified() for the calls to reach the shared log.
// With the banner up, emit() and invoke() play the user and next_event() reads the answer. The
// tests address banners by the server's own numbers, which count from 1 in the order of the calls.
class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!path_exists("/usr/bin/dbus-daemon") ||
        !path_exists("/usr/lib/python3/dist-packages/dbusmock"))
      GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";
    bus = std::make_unique<PrivateBus>(b.dir());
    ASSERT_FALSE(bus->address().empty());
    log = b.dir() + "/server.log";
  }

  // The capability names decide what the launcher may send: buttons, an inline reply or markup.
  // The name must be owned before the app starts, or the launcher could find no server.
  void serve(const std::string& caps) {
    server = bus->mock({"-l", log, "--template", "notification_daemon", "-p",
                        "{\"capabilities\": \"" + caps + "\"}"});
    ASSERT_TRUE(bus->wait_name("org.freedesktop.Notifications"));
  }

  // The app as a bundle (the usual case), or started by a backend.
  void start(bool bundle = true) {
    if (bundle) {
      app = std::make_unique<DemoBundle>(b.dir(), "org.example.Notes");
      ASSERT_TRUE(app->start(b, launcher, bus->env()));
    } else {
      // The backend starts the launcher here, so the launcher member stays empty. The app id set
      // below is what comes back as the desktop-entry hint.
      Env env = bus->env();
      env["KIVOJS_APP_ID"] = "org.example.Dev";
      ASSERT_TRUE(b.start(page_path("hello.html"), {}, env));
    }
  }

  // The Notify calls the server has had, once there are `n` of them.
  std::vector<std::string> notified(size_t n) {
    std::vector<std::string> calls;
    poll_until([&] {
      calls.clear();
      std::ifstream in(log);
      std::string text(std::istreambuf_iterator<char>(in), {});
      // A call's line ends with the timeout; bodies may hold line breaks.
      std::regex call(R"((^|\n)\d+\.\d+ Notify ([\s\S]*?) -1(?=\n|$))");
      // Group 2 is the argument text between "Notify " and the closing " -1". The pattern looks
      // ahead at the line break without consuming it, because the next call's match has to begin
      // with that same break.
      for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it)
        calls.push_back((*it)[2]);
      return calls.size() >= n;
    }, 20s);
    return calls;
  }

  // sig is the D-Bus signature of the signal and args an array of variants in GVariant text: "us"
  // goes with [<uint32 2>, <'kivo:ok'>].
  void emit(const std::string& signal, const std::string& sig, const std::string& args) {
    ASSERT_TRUE(bus->gdbus({"call", "--session", "--dest", "org.freedesktop.Notifications",
                            "--object-path", "/org/freedesktop/Notifications", "--method",
                            "org.freedesktop.DBus.Mock.EmitSignal", "org.freedesktop.Notifications",
                            signal, sig, args}));
  }
  void invoke(int id, const std::string& key) {
    emit("ActionInvoked", "us", "[<uint32 " + std::to_string(id) + ">, <'" + key + "'>]");
  }

  // Skips lines of other kinds but returns the first NOTIFY event, expected or not. An event that
  // should not have come therefore shows up as a mismatch in the next call.
  std::string next_event() {
    while (auto line = b.read_line())
      if (line->rfind("NOTIFY", 0) == 0) return *line;
    return "<nothing>";
  }

  // Declared first and so destroyed last: the bus, the log and the bundle are all set up in its
  // directory.
  Backend b;
  Process launcher, server;
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<DemoBundle> app;
  std::string log;
};

TEST_F(Notify, EveryNotificationReachesTheServerInOrder) {
  serve("body actions");
  start();
  // One write: the first waits for the server's capabilities, the others
  // queue behind it.
  b.send_raw("NOTIFY a\tFirst\tbody one\tsub\t1\n"
             "NOTIFY b\tSecond\n"
             "NOTIFY c\tThird\t\tonly a subtitle\ttrue\n");
  // The server numbered the first banner 1, so this call must carry 1 as the replaced id where the
  // others carry 0. It has no sound field and so no sound hint; nor has "c", whose field says
  // "true" and not "1".
  b.send("NOTIFY a\tFirst again\tnew body");
  const auto calls = notified(4);
  ASSERT_EQ(calls.size(), 4u);
  struct Case {
    const char* head;  // app name, replaced id, icon, title, body
    const char* hints;
  } cases[] = {
      {"\"Demo\" 0 \"\" \"First\" \"sub\nbody one\"",
       "{\"desktop-entry\": \"org.example.Notes\", \"sound-name\": \"message-new-instant\"}"},
      {"\"Demo\" 0 \"\" \"Second\" \"\"", "{\"desktop-entry\": \"org.example.Notes\"}"},
      {"\"Demo\" 0 \"\" \"Third\" \"only a subtitle\"", "{\"desktop-entry\": \"org.example.Notes\"}"},
      // The same identifier replaces its last banner.
      {"\"Demo\" 1 \"\" \"First again\" \"new body\"", "{\"desktop-entry\": \"org.example.Notes\"}"},
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].rfind(cases[i].head, 0), 0u) << calls[i];
    // The hints are matched up to their closing brace, so an unexpected extra hint fails too.
    EXPECT_NE(calls[i].find(" [\"default\", \"Open\"] " + std::string(cases[i].hints)),
              std::string::npos)
        << calls[i];
  }
}

TEST_F(Notify, ClicksAndButtonsOfThisAppsBannersOnly) {
  serve("body actions");
  start();
  b.send("NOTIFY \tNo id");
  b.send("NOTIFY n2\tButtons\t\t\t\t" +
         std::string(R"([{"id":"default","title":"Def"},{"id":"inline-reply"},{"id":"ok"},)"
                     R"({"title":"no id"},5,{"id":"later","title":"Later","destructive":true}])"));
  // Of the six entries sent, the one without an id and the bare 5 are dropped, and a missing title
  // falls back to the id.
  const auto calls = notified(2);
  ASSERT_EQ(calls.size(), 2u);
  // Action keys cannot be taken for the banner's own keys.
  EXPECT_NE(calls[1].find("[\"default\", \"Open\", \"kivo:default\", \"Def\", \"kivo:inline-reply\", "
                          "\"inline-reply\", \"kivo:ok\", \"ok\", \"kivo:later\", \"Later\"]"),
            std::string::npos)
      << calls[1];
  // Must cause no event. If it did, that line would be read below in place of the click on banner
  // 1, whose empty id the launcher replaced with a random UUID.
  invoke(77, "default");  // another client's banner
  invoke(1, "default");
  const std::string click = next_event();
  EXPECT_TRUE(std::regex_match(click, std::regex("NOTIFYCLICK [0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-"
                                                 "[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << click;
  struct Case {
    std::string key;
    std::string event;
  } cases[] = {
      {"kivo:default", "NOTIFYACTION n2\tdefault\t"},
      {"kivo:inline-reply", "NOTIFYACTION n2\tinline-reply\t"},
      {"inline-reply", ""},     // the server's own key: no such action
      {"kivo:nothing", ""},
      {"kivo:later", "NOTIFYACTION n2\tlater\t"},
      {"default", "NOTIFYCLICK n2"},
  };
  // A case with an empty event reads nothing itself; the case after it does the check. A stray
  // event for "kivo:nothing" would be read as the answer to "kivo:later", so the last case has to
  // expect an event.
  for (const Case& c : cases) {
    invoke(2, c.key);
    if (!c.event.empty()) EXPECT_EQ(next_event(), c.event) << c.key;
  }
  // Closed banners are forgotten.
  emit("NotificationClosed", "uu", "[<uint32 2>, <uint32 2>]");
  invoke(2, "default");
  // Banner 1 is still open. Its click arriving next shows that the closed banner 2 stayed silent.
  invoke(1, "default");
  EXPECT_EQ(next_event(), click);
}

TEST_F(Notify, RepliesInTheBannerComeBackEscaped) {
  serve("body actions inline-reply");
  start();
  b.send("NOTIFY chat\tNew message\t\t\t\t" +
         std::string(R"([{"id":"r","title":"Reply","reply":true,"placeholder":"Say","buttonTitle":"Go"},)"
                     R"({"id":"r2","title":"Other","reply":true}])"));
  const auto calls = notified(1);
  ASSERT_EQ(calls.size(), 1u);
  // The server has one reply field, under its own key "inline-reply". The first reply action takes
  // it and the second becomes an ordinary button.
  EXPECT_NE(calls[0].find("[\"default\", \"Open\", \"inline-reply\", \"Reply\", \"kivo:r2\", \"Other\"]"),
            std::string::npos)
      << calls[0];
  EXPECT_NE(calls[0].find("\"x-kde-reply-placeholder-text\": \"Say\""), std::string::npos);
  EXPECT_NE(calls[0].find("\"x-kde-reply-submit-button-text\": \"Go\""), std::string::npos);
  // GVariant turns these escapes into a real line break, a tab and one backslash. The event must
  // carry them escaped again, since tabs separate its fields and a line break ends it.
  emit("NotificationReplied", "us", "[<uint32 1>, <'two\\nlines\\tand \\\\ a backslash'>]");
  EXPECT_EQ(next_event(), "NOTIFYACTION chat\tr\ttwo\\nlines\\tand \\\\ a backslash");
  emit("NotificationReplied", "us", "[<uint32 9>, <'not ours'>]");
  invoke(1, "default");
  EXPECT_EQ(next_event(), "NOTIFYCLICK chat");
}

TEST_F(Notify, AReplyTheServerCannotTakeIsTypedInADialog) {
  if (!path_exists("/usr/bin/xdotool")) GTEST_SKIP() << "needs xdotool";
  serve("body actions");
  start();
  b.send("NOTIFY chat\tNew message\t\t\t\t" +
         std::string(R"([{"id":"r","title":"Answer","reply":true,"buttonTitle":"Send"}])"));
  ASSERT_EQ(notified(1).size(), 1u);
  // Cancel goes first: had it sent its text, the two reads at the end would find two replies
  // instead of a reply and a click.
  for (const char* answer : {"cancel", "send"}) {
    invoke(1, "kivo:r");
    auto w = wait_window_titled(launcher.pid(), "Answer");
    ASSERT_TRUE(w && w->viewable);
    xdotool("windowfocus --sync " + std::to_string(w->id));
    xdotool("type --delay 20 hi");
    xdotool("key space");
    xdotool("type --delay 20 there");
    xdotool(std::string("key ") + (answer == std::string("send") ? "Return" : "Escape"));
    // Waits until just the main window is left, so that the next round cannot pick up the dialog
    // that is closing.
    ASSERT_TRUE(poll_until([&] { return count_windows(launcher.pid()) == 1; }, 20s));
  }
  // Only the sent one comes back.
  invoke(1, "default");
  EXPECT_EQ(next_event(), "NOTIFYACTION chat\tr\thi there");
  EXPECT_EQ(next_event(), "NOTIFYCLICK chat");
}

TEST_F(Notify, BodiesAreEscapedForAServerThatReadsMarkup) {
  serve("body body-markup");
  start();
  b.send("NOTIFY m\t<b>Title</b>\tx < y & \"z\"\t<i>sub</i>");
  const auto calls = notified(1);
  ASSERT_EQ(calls.size(), 1u);
  // The subtitle comes first, joined to the body by a line break, and both are escaped. The title
  // keeps its tags, as markup applies to the body alone.
  EXPECT_EQ(calls[0].rfind("\"Demo\" 0 \"\" \"<b>Title</b>\" \"&lt;i&gt;sub&lt;/i&gt;\nx &lt; y &amp; "
                           "&quot;z&quot;\"", 0),
            0u)
      << calls[0];
}

TEST_F(Notify, DevelopmentModeDeliversTheSameWay) {
  serve("body actions");
  start(false);
  b.send("NOTIFY d\tFrom development\tplain <b>");
  const auto calls = notified(1);
  ASSERT_EQ(calls.size(), 1u);
  // Without "body-markup" among the capabilities, the <b> must arrive as it was written.
  EXPECT_EQ(calls[0].rfind("\"kivojs\" 0 \"\" \"From development\" \"plain <b>\"", 0), 0u) << calls[0];
  EXPECT_NE(calls[0].find("{\"desktop-entry\": \"org.example.Dev\"}"), std::string::npos);
  invoke(1, "default");
  EXPECT_EQ(next_event(), "NOTIFYCLICK d");
}

TEST_F(Notify, WithoutAServerThePortalShowsThem) {
  Process portal = bus->mock({"-l", log, "org.freedesktop.portal.Desktop",
                              "/org/freedesktop/portal/desktop",
                              "org.freedesktop.portal.Notification"});
  ASSERT_TRUE(bus->wait_name("org.freedesktop.portal.Desktop"));
  // The mock answers and logs just the methods it has been given, so AddNotification has to exist
  // before the app sends anything.
  ASSERT_TRUE(bus->gdbus({"call", "--session", "--dest", "org.freedesktop.portal.Desktop",
                          "--object-path", "/org/freedesktop/portal/desktop", "--method",
                          "org.freedesktop.DBus.Mock.AddMethod", "org.freedesktop.portal.Notification",
                          "AddNotification", "sa{sv}", "", ""}));
  start();
  b.send("NOTIFY p1\tFirst\tbody\tsub\t1\t[{\"id\":\"x\"}]");
  b.send("NOTIFY p2\tSecond");
  std::string text;
  ASSERT_TRUE(poll_until([&] {
    std::ifstream in(log);
    text.assign(std::istreambuf_iterator<char>(in), {});
    // Waiting for the second banner covers the first, which was sent before it.
    return text.find("\"p2\"") != std::string::npos;
  }, 20s));
  // The closing brace shows that neither the sound nor the button is passed on. An empty body is
  // left out altogether, as "p2" shows.
  EXPECT_NE(text.find("AddNotification \"p1\" {\"title\": \"First\", \"body\": \"sub\nbody\"}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("AddNotification \"p2\" {\"title\": \"Second\"}"), std::string::npos) << text;
}

TEST_F(Notify, ARealServerShowsTheBannerAndReportsItsClick) {
  if (!path_exists("/usr/bin/dunst") || !path_exists("/usr/bin/dunstctl"))
    GTEST_SKIP() << "needs dunst";
  Env env = bus->env();
  Process dunst({"/usr/bin/dunst"}, env);
  ASSERT_TRUE(bus->wait_name("org.freedesktop.Notifications"));
  start();
  b.send("NOTIFY real\tA real banner\tshown by dunst");
  // The action below works on a banner that is on display, so the count must reach 1 first.
  ASSERT_TRUE(poll_until([&] {
    auto out = bus->gdbus({"call", "--session", "--dest", "org.freedesktop.Notifications",
                           "--object-path", "/org/freedesktop/Notifications", "--method",
                           "org.freedesktop.DBus.Properties.Get", "org.dunstproject.cmd0",
                           "displayedLength"});
    return out && out->find("<uint32 1>") != std::string::npos;
  }, 20s));
  Process action({"/usr/bin/dunstctl", "action", "0"}, env);
  EXPECT_EQ(action.wait_exit(), 0) << action.stderr_text();
  EXPECT_EQ(next_event(), "NOTIFYCLICK real");
}

}  // namespace
}  // namespace kivo::test
