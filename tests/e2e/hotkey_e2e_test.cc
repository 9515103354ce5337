// Hot keys and synthetic keystrokes with a real window manager: keys are
// pressed through the X server (xdotool) and typed by the launcher into a
// real page.
#include <gtest/gtest.h>

#include <fstream>

#include "fixture.h"
// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xlib.h>

namespace kivo::test {
namespace {

class Hotkeys : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!path_exists("/usr/bin/xdotool")) GTEST_SKIP() << "needs xdotool";
    ASSERT_TRUE(wm.ok());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.wait_page_ready());
  }

  // Every command before this one has run once its answer is here: a
  // keystroke of no key answers at once.
  void sync() {
    const std::string q = "s" + std::to_string(++syncs_);
    b.send("KEYSTROKE " + q + " nokey");
    while (auto line = b.read_line())
      if (line->rfind("GOT " + q + " ", 0) == 0) return;
    FAIL() << "no answer to " << q;
  }

  // The next line that is not an answer or a page call.
  std::string next_event() {
    while (auto line = b.read_line())
      if (line->rfind("GOT ", 0) != 0 && line->rfind("CALL ", 0) != 0) return *line;
    return "<nothing>";
  }

  // A hot key that only marks a place in the stream of events: whatever
  // was pressed before it and did not fire comes too late to come after.
  std::string marked(const std::string& keys) {
    b.send("HKREG mark\tctrl+alt+shift+m");
    sync();
    xdotool("key " + keys);
    xdotool("key ctrl+alt+shift+m");
    return next_event();
  }

  WindowManager wm;
  Backend b;
  int syncs_ = 0;
};

TEST_F(Hotkeys, PressesFireTheRegisteredIdWhateverTheLockKeys) {
  b.send("HKREG first\tctrl+alt+k");
  b.send("HKREG second\tCmd+Shift+F5");
  b.send("HKREG third\toption+delete");
  sync();
  struct Case {
    const char* keys;
    const char* want;
  } cases[] = {
      {"ctrl+alt+k", "HOTKEY first"},
      {"ctrl+shift+F5", "HOTKEY second"},
      {"alt+BackSpace", "HOTKEY third"},
  };
  for (const Case& c : cases) {
    xdotool(std::string("key ") + c.keys);
    EXPECT_EQ(next_event(), c.want) << c.keys;
  }
  // With Num Lock and Caps Lock on the key still fires.
  xdotool("key Num_Lock Caps_Lock");
  for (const Case& c : cases) {
    xdotool(std::string("key ") + c.keys);
    EXPECT_EQ(next_event(), c.want) << c.keys << " with the locks on";
  }
  xdotool("key Num_Lock Caps_Lock");
  // A press without the modifiers is not the hot key.
  EXPECT_EQ(marked("k"), "HOTKEY mark");
}

TEST_F(Hotkeys, RemovedOrFailedRegistrationsAreSilent) {
  b.send("HKREG a\tctrl+alt+k");
  b.send("HKREG b\tctrl+alt+j");
  b.send("HKREG c\tctrl+alt+h");
  b.send("HKUNREG a");
  b.send("HKREG b\tctrl+alt+zz");  // unknown key: b keeps nothing
  b.send("HKREG c\tctrl+alt");     // no key
  sync();
  EXPECT_EQ(marked("ctrl+alt+k ctrl+alt+j ctrl+alt+h"), "HOTKEY mark");
  // Re-registered, each fires again.
  b.send("HKREG a\tctrl+alt+k");
  sync();
  xdotool("key ctrl+alt+k");
  EXPECT_EQ(next_event(), "HOTKEY a");
}

TEST_F(Hotkeys, AHeldCombinationIsRefusedToASecondId) {
  b.send("HKREG one\tctrl+alt+u");
  b.send("HKREG two\tcontrol+option+U");
  sync();
  xdotool("key ctrl+alt+u");
  EXPECT_EQ(next_event(), "HOTKEY one");
  EXPECT_EQ(marked(""), "HOTKEY mark");
  // The refused id did not take the key from the first when it went.
  b.send("HKUNREG two");
  sync();
  xdotool("key ctrl+alt+u");
  EXPECT_EQ(next_event(), "HOTKEY one");
}

TEST_F(Hotkeys, ACombinationAnotherClientHoldsIsRefused) {
  ::Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeyCode g = XKeysymToKeycode(other, 'g');
  const Window root = DefaultRootWindow(other);
  XGrabKey(other, g, ControlMask | Mod1Mask, root, False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  b.send("HKREG taken\tctrl+alt+g");
  sync();
  EXPECT_EQ(marked("ctrl+alt+g"), "HOTKEY mark");
  // Once the other client lets go the id can have it.
  XUngrabKey(other, g, ControlMask | Mod1Mask, root);
  XCloseDisplay(other);
  b.send("HKREG taken\tctrl+alt+g");
  sync();
  xdotool("key ctrl+alt+g");
  EXPECT_EQ(next_event(), "HOTKEY taken");
}

class Keystrokes : public Hotkeys {
 protected:
  void SetUp() override {
    Hotkeys::SetUp();
    if (IsSkipped()) return;
    b.send(eval("document.body.innerHTML = '<input id=t>'; document.getElementById('t').focus()"));
    auto w = wait_window(b.launcher().pid(), [](const XWindowInfo& i) { return i.viewable; });
    ASSERT_TRUE(w);
    xdotool("windowactivate --sync " + std::to_string(w->id));
  }

  // Polls the input's value until it is `want`; gives the last seen.
  std::string wait_value(const std::string& want) {
    std::string seen;
    poll_until([&] {
      b.send(eval("__invoke(document.getElementById('t').value)"));
      while (auto line = b.read_line()) {
        if (line->rfind("CALL ", 0) != 0) continue;
        const size_t q = line->find("[\"");
        const size_t e = line->find("\",\"file://\"]");
        seen = q == std::string::npos || e == std::string::npos ? *line
                                                                : line->substr(q + 2, e - q - 2);
        break;
      }
      return seen == want;
    }, 20s);
    return seen;
  }
};

TEST_F(Keystrokes, TypeIntoTheFocusedPage) {
  struct Case {
    const char* combo;
    const char* value;  // the input's value after it
  } cases[] = {
      {"h", "h"},
      {"shift+i", "hI"},
      {"space", "hI "},
      {"hyper+1", "hI 1"},  // hyper is a key name; 1, the last, wins
      {"delete", "hI "},
      {"ctrl+a", "hI "},    // selects all; nothing typed
      {"x", "x"},           // and replaces the selection
  };
  for (const Case& c : cases) {
    b.send(std::string("KEYSTROKE k ") + c.combo);
    EXPECT_EQ(b.read_line(), "GOT k {\"ok\":true,\"trusted\":true}") << c.combo;
    EXPECT_EQ(wait_value(c.value), c.value) << c.combo;
  }
  // No modifier is left held: a plain key types a plain letter.
  b.send("KEYSTROKE k shift+alt+ctrl+cmd+nokey");
  EXPECT_EQ(b.read_line(), "GOT k {\"ok\":false,\"trusted\":true}");
  b.send("KEYSTROKE k y");
  EXPECT_EQ(b.read_line(), "GOT k {\"ok\":true,\"trusted\":true}");
  EXPECT_EQ(wait_value("xy"), "xy");
}

TEST_F(Keystrokes, CmdVPastesTheClipboard) {
  if (!path_exists("/usr/bin/xclip")) GTEST_SKIP() << "needs xclip";
  // xclip itself is the process (not a pipeline's shell), so it ends with
  // the test.
  write_file(b.dir() + "/clip", "from xclip");
  Process xclip({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", b.dir() + "/clip"}, {});
  // xclip owns the clipboard once it answers for it.
  ASSERT_TRUE(poll_until([] {
    Process p({"/bin/sh", "-c", "xclip -o -selection clipboard | grep -qx 'from xclip'"}, {});
    return p.wait_exit() == 0;
  }, 10s));
  b.send("KEYSTROKE p cmd+v");
  EXPECT_EQ(b.read_line(), "GOT p {\"ok\":true,\"trusted\":true}");
  EXPECT_EQ(wait_value("from xclip"), "from xclip");
}

// A display without the XTEST extension cannot take synthetic input.
TEST(KeystrokesWithoutXtest, AnswerNotTrusted) {
  if (!path_exists("/usr/bin/Xvfb")) GTEST_SKIP() << "needs Xvfb";
  const std::string dir = make_temp_dir();
  Process x({"/bin/sh", "-c",
             "exec Xvfb -displayfd 1 -extension XTEST -screen 0 800x600x24 > " + dir + "/display"},
            {});
  std::string display;
  ASSERT_TRUE(poll_until([&] {
    std::ifstream in(dir + "/display");
    std::getline(in, display);
    return !display.empty();
  }, 10s));
  Backend b;
  ASSERT_TRUE(b.start(page_path("hello.html"), {}, {{"DISPLAY", ":" + display}}));
  b.send("KEYSTROKE q cmd+v");
  EXPECT_EQ(b.read_line(), "GOT q {\"ok\":false,\"trusted\":false}");
  b.send("KEYSTROKE q zz");
  EXPECT_EQ(b.read_line(), "GOT q {\"ok\":false,\"trusted\":false}");
}

}  // namespace
}  // namespace kivo::test
