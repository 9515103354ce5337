// The page API shim (window.kivo) in a real page: its local functions, the
// events entry, the hello of each document, the fetch proxy, coded errors,
// the page filter chain, the sampler host, drag regions and resize grips.
// The test plays the backend: it reads the CALL lines the shim sends and
// answers them with RET, and runs script in the page with EVAL.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixture.h"

namespace kivo::test {
namespace {

// Appends one code point as UTF-8: the lead byte takes the top bits and each following byte six
// more. U+00E9 takes the two-byte branch: 0xE9 >> 6 is 3, giving 0xC3, and 0xE9 & 0x3F is 0x29,
// giving 0xA9. The function has no notion of surrogates, so json_string_at joins a pair into one
// code point before it calls here.
void put_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the JSON string that starts at s[i] (the opening quote).
std::optional<std::string> json_string_at(const std::string& s, size_t i) {
  if (i >= s.size() || s[i] != '"') return std::nullopt;
  std::string out;
  // Stops at the first unescaped quote, so whatever follows the literal on the line is ignored.
  // Input that ends before that quote falls out of the loop and gives nullopt.
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    // Steps onto the character after the backslash; a backslash as the last character has nothing
    // to escape, so the literal counts as unfinished.
    if (++i >= s.size()) return std::nullopt;
    switch (s[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        // The four hex digits sit at i + 1 to i + 4, so index i + 4 has to exist before they are
        // read.
        if (i + 4 >= s.size()) return std::nullopt;
        unsigned cp = std::stoul(s.substr(i + 1, 4), nullptr, 16);
        // Leaves i on the last hex digit, because the loop's own ++i moves past it.
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && s.compare(i + 1, 2, "\\u") == 0) {
          unsigned lo = std::stoul(s.substr(i + 3, 4), nullptr, 16);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          // Passes the second escape as well: backslash, u and four digits.
          i += 6;
        }
        put_utf8(out, cp);
        break;
      }
      // Quote, backslash and slash stand for themselves after a backslash.
      default: out += s[i];
    }
  }
  return std::nullopt;
}

// One page call as the backend sees it: its call id and the text the page
// passed to __invoke (for the shim's calls, the JSON of method and params).
struct Call {
  std::string id;
  std::string text;
};

// Reads backend output until a page call turns up, and drops other lines on the way. In a line
// such as CALL main:1 ["..."] the id starts at index 5 and ends at the next space, here index 11;
// the bracket follows at 12 and the opening quote at 13, which is sp + 2. The first element of the
// array is the text returned. When no line comes, the placeholder text makes the caller's
// comparison fail with a readable message.
Call next_call(Backend& b) {
  for (;;) {
    auto line = b.read_line();
    if (!line) return {"", "<nothing>"};
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    if (line->rfind("CALL ", 0) != 0) continue;
    size_t sp = line->find(' ', 5);
    // A CALL line of another shape comes back whole as the text, with an empty id, so the failed
    // expectation prints what really arrived.
    if (sp == std::string::npos || line->compare(sp + 1, 1, "[") != 0) return {"", *line};
    auto text = json_string_at(*line, sp + 2);
    return {line->substr(5, sp - 5), text ? *text : *line};
  }
}

// Settles the page's promise for call c. The flag comes first, 0 to resolve and 1 to reject, then
// a space and the JSON value; the id from the CALL line ties the two together, so c has to be a
// call that next_call parsed.
void answer(Backend& b, const Call& c, const std::string& flag_and_json) {
  b.send("RET " + c.id + " " + flag_and_json);
}

// Makes the page report how promise `expr` settles, as a new call. Errors
// are reported with their message and code.
std::string report(const std::string& expr) {
  // Evaluating expr inside a then callback turns a synchronous throw into a rejection, so both
  // kinds of failure are reported alike. A rejection value that is not an Error is written out as
  // it is, and an Error without a code shows its message alone, since JSON.stringify leaves out
  // undefined members.
  return "Promise.resolve().then(() => " + expr + ").then("
         "v => __invoke('resolved ' + JSON.stringify(v)), "
         "e => __invoke('rejected ' + JSON.stringify(e instanceof Error ? "
         "{ error: e.message, code: e.code } : e)))";
}

std::string base64(const std::string& bytes) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because size is unsigned and the subtraction
  // would wrap for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended where char is signed, which would
    // set bits above the 24 in use and index past the table.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  // One or two bytes may be left over; a length that is a multiple of three takes neither branch.
  // For the two bytes of "hi", v is 0x686900, whose top three groups of six bits are 26, 6 and 36,
  // giving "aGk" and one "=" as padding.
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Gives the same form as the page's hex helper, two lower-case digits a byte, so binary data can
// be compared across the two sides as plain text.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Every byte value once, 0 to 255.
std::string all_bytes() {
  std::string s;
  // Starts with a zero byte, which std::string keeps as ordinary content; code that treats the
  // result as a C string would see it as empty.
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// Reads the shim's source so that a test can run it again in a loaded page. A file that cannot be
// opened gives an empty string, which the caller has to check for.
std::string shim_source() {
  std::string path = KIVO_BRIDGE_JS;
  // The shim lies beside the bridge script, so the last "bridge.js" in the path, nine characters,
  // is swapped for its name. A path without that name makes replace throw std::out_of_range.
  path.replace(path.rfind("bridge.js"), 9, "kivo_client.js");
  std::ifstream in(path);
  std::stringstream src;
  src << in.rdbuf();
  return src.str();
}

// Page helper: bytes of a Uint8Array as lower-case hex.
const char* kHexFn = "const hex = u => Array.from(u, x => x.toString(16).padStart(2, '0')).join('');";

// Gives each test its own backend and page with the shim's hello already read. The hello is left
// unanswered, and the tests work without its answer. Tests then script the conversation: exchange
// runs a promise and answers its calls in turn, while ask runs a script and reads one call. Calls
// are read strictly in order, so one left unread shows up in the next comparison.
class Shim : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a page
    // that did not start.
    ASSERT_TRUE(b.start());
    Call hello = next_call(b);
    ASSERT_EQ(hello.id, "main:1");
    ASSERT_EQ(hello.text, R"({"method":"client.hello"})");
    ASSERT_TRUE(b.wait_page_ready());
  }

  // Runs `expr` (a promise) in the page, checks the calls it makes in turn
  // and answers each, then gives how the promise settled.
  struct Step {
    std::string want;    // the call's text
    std::string answer;  // flag and JSON
  };
  // An empty list of steps means that the expression must settle without calling the backend.
  // After the last step the next call has to be the one from report, so a surplus call by the shim
  // is returned in its place and fails the caller's comparison.
  std::string exchange(const std::string& expr, const std::vector<Step>& steps) {
    b.send(eval(report(expr)));
    for (const auto& s : steps) {
      Call c = next_call(b);
      EXPECT_EQ(c.text, s.want) << expr;
      // Stops here because the answers that follow are meant for other calls; sending them would
      // settle the wrong promise and hide the first mismatch.
      if (c.text != s.want) return "<unexpected call>";
      answer(b, c, s.answer);
    }
    return next_call(b).text;
  }

  // The text of the next call made by running `script` in the page.
  std::string ask(const std::string& script) {
    // The script has to lead to at least one call, normally an __invoke of its own at the end. A
    // call that the shim makes earlier is what comes back, and some tests use that to read the
    // shim's request.
    b.send(eval(script));
    return next_call(b).text;
  }

  Backend b;
};

// Uses its own Backend, because the fixture's SetUp would already have consumed the first hello
// that this test is about.
TEST(ShimHello, OncePerDocumentAsItsFirstCall) {
  Backend b;
  ASSERT_TRUE(b.start());
  for (int doc = 0; doc < 3; ++doc) {
    Call hello = next_call(b);
    EXPECT_EQ(hello.id, "main:1") << "document " << doc;
    EXPECT_EQ(hello.text, R"({"method":"client.hello"})") << "document " << doc;
    // A rejected hello changes nothing; the next call is the page's own.
    answer(b, hello, "1 {\"error\":\"nope\"}");
    // The typeof in the text shows that the shim's functions are still in place after the refused
    // hello.
    b.send(eval("__invoke('after hello ' + typeof kivo.api.call)"));
    Call after = next_call(b);
    // Call ids count up within a document, so main:2 here proves that the hello was a single call:
    // a second one would have taken this id.
    EXPECT_EQ(after.id, "main:2");
    EXPECT_EQ(after.text, "after hello function");
    // Starts the next document, whose hello the next pass reads with the id counter back at 1. The
    // reload of the third pass has no reader, and the test ends there.
    b.send(eval("location.reload()"));
  }
}

// The path's form decides its URL. A letter, a colon and a separator make a drive path, and two
// leading slashes or backslashes make a server path; in both, backslashes become slashes. Other
// paths keep a backslash as an escaped character and gain a leading slash if they have none. A
// percent sign is escaped too, so /already%3a becomes %253a and is not taken as encoded already.
TEST_F(Shim, FileURLOfPathsOfEveryPlatform) {
  struct Case {
    std::string path;  // as the page has it (a raw JS template literal)
    std::string url;
  } cases[] = {
      {R"(C:\Users\Me\My File.txt)", "file:///C:/Users/Me/My%20File.txt"},
      {R"(c:/tmp/a.wav)", "file:///c:/tmp/a.wav"},
      {R"(\\server\share\a b.wav)", "file://server/share/a%20b.wav"},
      {R"(//server/share/x)", "file://server/share/x"},
      {R"(/tmp/a#b.wav)", "file:///tmp/a%23b.wav"},
      {R"(/home/me/é?&=.txt)", "file:///home/me/%C3%A9%3F%26%3D.txt"},
      {R"(relative/dir)", "file:///relative/dir"},
      {R"(/odd:name)", "file:///odd:name"},
      {R"(/a\b)", "file:///a%5Cb"},         // not a drive path: backslash is a character
      {R"(/already%3a)", "file:///already%253a"},
      {R"(C:)", "file:///C:"},                // no separator after the colon: not a drive path
      {"", "file:///"},
  };
  for (const auto& c : cases) {
    // String.raw keeps the backslashes of the Windows paths; in a normal literal \U would lose its
    // backslash. A path used here must not contain a backtick or end in a backslash, since either
    // would break the literal.
    EXPECT_EQ(ask("__invoke(kivo.fileURL(String.raw`" + c.path + "`))"), c.url) << c.path;
  }
  // Anything is taken as its string form.
  EXPECT_EQ(ask("__invoke(kivo.fileURL(42))"), "file:///42");
}

// The target's own ?, & and # have to be escaped, or they would end the u parameter early. In the
// first case &y=2 becomes %26y%3D2 and stays part of the target. A URL object goes in by its
// string form, and an empty string still gives a well-formed address.
TEST_F(Shim, ProxyURLEncodesTheWholeURL) {
  struct Case {
    std::string expr;
    std::string url;
  } cases[] = {
      {"'https://example.com/a b?x=1&y=2#f'",
       "kivo-media://proxy/?u=https%3A%2F%2Fexample.com%2Fa%20b%3Fx%3D1%26y%3D2%23f"},
      {"new URL('http://h:8080/p?q=1')", "kivo-media://proxy/?u=http%3A%2F%2Fh%3A8080%2Fp%3Fq%3D1"},
      {"''", "kivo-media://proxy/?u="},
  };
  for (const auto& c : cases) EXPECT_EQ(ask("__invoke(kivo.proxyURL(" + c.expr + "))"), c.url) << c.expr;
}

// The first expectation reads the real user agent, so it holds on Linux alone. The swapped agents
// then show the order of the checks: Windows first, in either letter case, then X11 or Linux, and
// macOS for what is left, which includes the empty string.
TEST_F(Shim, SystemOsFollowsTheUserAgent) {
  EXPECT_EQ(ask("__invoke(JSON.stringify([kivo.system.os(), kivo.system.isLinux(), "
                "kivo.system.isMacOS(), kivo.system.isWindows()]))"),
            R"(["linux",true,false,false])");
  // Other agents, by swapping the navigator's text.
  struct Case {
    std::string ua, os;
  } cases[] = {
      {"Mozilla/5.0 (WINDOWS NT 10.0)", "windows"},
      {"Mozilla/5.0 (X11; Linux x86_64; Windows compatible)", "windows"},
      {"Mozilla/5.0 (x11; FreeBSD)", "linux"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "macos"},
      {"", "macos"},
  };
  for (const auto& c : cases) {
    // Defining the property on the navigator object hides the getter it inherits, and configurable
    // lets the next case define it again. The three booleans come in the order Windows, Linux,
    // macOS, unlike the array above, so a Linux agent gives "linux falsetruefalse".
    EXPECT_EQ(ask("Object.defineProperty(navigator, 'userAgent', { value: '" + c.ua +
                  "', configurable: true });"
                  "__invoke(kivo.system.os() + ' ' + kivo.system.isWindows() + kivo.system.isLinux() + "
                  "kivo.system.isMacOS())"),
              c.os + " " + (c.os == "windows" ? "true" : "false") + (c.os == "linux" ? "true" : "false") +
                  (c.os == "macos" ? "true" : "false"))
        << c.ua;
  }
}

TEST_F(Shim, WinIdIsReadOnEveryAccess) {
  // The id starts as main, follows the global once it is set to side, and falls back to main when
  // the global is empty. A value cached at load would give main three times.
  EXPECT_EQ(ask("const seen = [kivo.win.id]; window.__KIVO_WIN = 'side'; seen.push(kivo.win.id);"
                "window.__KIVO_WIN = ''; seen.push(kivo.win.id); __invoke(seen.join(' '))"),
            "main side main");
}

TEST_F(Shim, EmitCallsACopyOfTheSubscribers) {
  // Events go in the way the backend sends them: EVAL of window.__emit.
  b.send(eval(R"(
    window.log = [];
    const unA = kivo.api.on('ev', d => { log.push('a' + d); unA(); unB(); });
    const unB = kivo.api.on('ev', d => { log.push('b' + d); kivo.api.on('ev', d => log.push('late' + d)); });
    const c = d => log.push('c' + d);
    kivo.api.on('ev', c);
    kivo.api.on('ev', c);
    kivo.api.on('other', d => log.push('other:' + typeof d));
  )"));
  // The first event reaches a, b and c twice. The a callback removes itself and b, yet b1 is still
  // logged because the round runs over a copy; for the same reason the subscriber that b adds has
  // to wait for the next event.
  b.send(eval(R"(window.__emit({"event":"ev","data":1}))"));
  // c was registered twice and off takes away one registration, so event 2 logs c2 once, followed
  // by late2. Removing an unknown function or using an unknown event name changes nothing.
  b.send(eval(R"(kivo.api.off('ev', c); kivo.api.off('ev', () => 0); kivo.api.off('nosuch', c))"));
  b.send(eval(R"(window.__emit({"event":"ev","data":2}))"));
  // An event with no subscribers passes without effect; the later entries in the log show that the
  // entry point still works.
  b.send(eval(R"(window.__emit({"event":"silent","data":3}))"));
  // An event sent without data hands undefined to its subscribers, hence other:undefined in the
  // log.
  b.send(eval(R"(window.__emit({"event":"other"}))"));
  // A throwing subscriber does not keep the others from their call.
  b.send(eval(R"(kivo.api.on('boom', () => { throw new Error('x'); }); kivo.api.on('boom', d => log.push('after' + d));
                 window.__emit({"event":"boom","data":4}))"));
  EXPECT_EQ(ask("__invoke(log.join(','))"), "a1,b1,c1,c1,c2,late2,other:undefined,after4");
}

// Each shortcut subscribes to one event and hands on the useful part of its data, such as the id,
// the paths or the whole object. The event is sent once before and once after unsubscribing, so
// exactly one argument list may be recorded.
TEST_F(Shim, SubscriptionShortcutsPassTheirPartAndUnsubscribe) {
  struct Case {
    std::string subscribe;  // takes fn
    std::string event;
    std::string data;
    std::string got;  // JSON of the argument lists fn saw
  } cases[] = {
      {"kivo.menu.on", "menu", R"({"id":"m1"})", R"([["m1"]])"},
      {"kivo.menu.onContext", "contextmenu", R"({"id":"c1"})", R"([["c1"]])"},
      {"kivo.hotkey.on", "hotkey", R"({"id":"h"})", R"([["h"]])"},
      {"kivo.tray.on", "tray", R"({"id":"t"})", R"([["t"]])"},
      {"kivo.tray.onClick", "trayclick", R"({"x":1})", R"([[]])"},
      {"kivo.theme.on", "theme", R"({"dark":true})", R"([[true]])"},
      {"kivo.win.onDrop", "drop", R"({"paths":["/a","/b"]})", R"([[["/a","/b"]]])"},
      {"kivo.win.onState", "window-state", R"({"win":"main","focused":true})",
       R"([[{"win":"main","focused":true}]])"},
      {"kivo.app.onOpenUrl", "open-url", R"({"url":"x:y"})", R"([["x:y"]])"},
      {"kivo.app.onOpenFiles", "open-files", R"({"paths":["/f"]})", R"([[["/f"]]])"},
      {"kivo.app.onNotificationClick", "notification-click", R"({"id":"n"})", R"([["n"]])"},
      {"kivo.app.onNotificationAction", "notification-action", R"({"id":"n","action":"a"})",
       R"([[{"id":"n","action":"a"}]])"},
      {"kivo.app.onMediaKey", "media-key", R"({"command":"next","time":1})",
       R"([[{"command":"next","time":1}]])"},
      {"kivo.audioTap.on", "audio-tap", R"({"frames":2})", R"([[{"frames":2}]])"},
  };
  for (const auto& c : cases) {
    const std::string emit = "window.__emit({\"event\":\"" + c.event + "\",\"data\":" + c.data + "});";
    // The braces give each case its own scope, so that got and un can be declared again. Rest
    // parameters record how many arguments came: [[]] for the tray click means one call with none.
    EXPECT_EQ(ask("{ const got = []; const un = " + c.subscribe + "((...a) => got.push(a)); " + emit +
                  " un(); " + emit + " __invoke(JSON.stringify(got)); }"),
              c.got)
        << c.subscribe;
  }
}

// The shim remembers whether a clipboard watch is on. The first onChange starts one with empty
// params, later ones share it, and unwatch clears the memory so that the next onChange starts a
// new one. An explicit watch(250) is sent even while a watch is on. None of these calls is
// answered, so the shim must track this without waiting for the backend.
TEST_F(Shim, ClipboardOnChangeStartsOneWatch) {
  b.send(eval("kivo.clipboard.onChange(() => 0); kivo.clipboard.onChange(() => 0); __invoke('mark 1')"));
  EXPECT_EQ(next_call(b).text, R"({"method":"clip.watch","params":{}})");
  EXPECT_EQ(next_call(b).text, "mark 1");  // the second onChange did not watch again
  b.send(eval("kivo.clipboard.unwatch(); kivo.clipboard.onChange(() => 0); "
              "kivo.clipboard.watch(250); kivo.clipboard.onChange(() => 0); __invoke('mark 2')"));
  EXPECT_EQ(next_call(b).text, R"({"method":"clip.unwatch"})");
  EXPECT_EQ(next_call(b).text, R"({"method":"clip.watch","params":{}})");
  EXPECT_EQ(next_call(b).text, R"({"method":"clip.watch","params":{"intervalMs":250}})");
  EXPECT_EQ(next_call(b).text, "mark 2");
}

// promptMissing asks for the requirements, shows one dialog for what is missing and, if the user
// agrees, writes the install command to the clipboard. The test plays each backend answer and
// compares the full text of each call, so the order of the JSON members matters as well as their
// values.
TEST_F(Shim, PromptMissingMergesAndAsks) {
  // This requirement and the next share the manager, the start of the command and the libav
  // package, which is what allows their commands to be merged.
  const std::string aac =
      R"({"id":"media.aac","ok":false,"feature":"AAC audio","detail":"No decoder.","install":{"manager":"apt","packages":["gstreamer1.0-libav"],"command":"sudo apt install gstreamer1.0-libav"}})";
  const std::string h264 =
      R"({"id":"media.h264","ok":false,"feature":"H.264 video","detail":"No codec.","install":{"manager":"apt","packages":["gstreamer1.0-libav","gstreamer1.0-plugins-bad"],"command":"sudo apt install gstreamer1.0-libav gstreamer1.0-plugins-bad"}})";
  // Missing but with nothing to install, so there is no command to offer and an alert is enough.
  const std::string speech = R"({"id":"speech","ok":false,"feature":"Speech","detail":"No voice.","install":null})";
  const std::string tray = R"({"id":"tray","ok":true,"feature":"Tray","detail":"","install":null})";
  // Has no ok member, which counts as missing, and a command that does not contain its package
  // name. The shim cannot rebuild such a command from the package list and has to pass it on
  // unchanged.
  const std::string odd =
      R"({"id":"x","feature":"Odd","detail":"Other tool.","install":{"manager":"flatpak","packages":["org.x"],"command":"flatpak install flathub something-else"}})";
  // The union of both package lists in the order first seen: libav occurs in both but is named
  // once.
  const std::string merged_cmd = "sudo apt install gstreamer1.0-libav gstreamer1.0-plugins-bad";
  // In a raw string \n stays a backslash and an n. That is intended: the text is placed inside
  // JSON and compared with the JSON of the call, where line breaks are escaped.
  const std::string both_detail =
      R"(• AAC audio — No decoder.\n\n• H.264 video — No codec.\n\n)" + merged_cmd;

  // The cases differ in what the dialog offers and how it is answered. Without a list, ids is
  // null. One missing item puts its feature in the title, several give a general title. Agreement
  // has to be the value true: the answer "yes" counts as declined and no clipboard call follows. A
  // refused clipboard write still resolves, with copied false, and when nothing is missing no
  // dialog appears.
  struct Case {
    std::string name;
    std::string expr;
    std::vector<Step> steps;
    std::string settled;
  } cases[] = {
      {"two installers share one command",
       "kivo.system.promptMissing(['media.aac', 'media.h264', 'tray'])",
       {{R"({"method":"system.requirements","params":{"ids":["media.aac","media.h264","tray"]}})",
         "0 [" + aac + "," + h264 + "," + tray + "]"},
        {R"({"method":"dialog.confirm","params":{"message":"Some features need system packages","detail":")" +
             both_detail + R"(","ok":"Copy install command","cancel":"Not now"}})",
         "0 true"},
        {R"({"method":"clip.write","params":{"text":")" + merged_cmd + R"("}})", "0 null"}},
       R"(resolved {"missing":[)" + aac + "," + h264 + R"(],"copied":true})"},
      {"nothing to install: an alert",
       "kivo.system.promptMissing()",
       {{R"({"method":"system.requirements","params":{"ids":null}})", "0 [" + speech + "," + tray + "]"},
        {R"({"method":"dialog.alert","params":{"message":"Speech needs a system package","detail":"• Speech — No voice."}})",
         "0 null"}},
       R"(resolved {"missing":[)" + speech + R"(],"copied":false})"},
      {"own texts, declined",
       "kivo.system.promptMissing(['media.aac'], { title: 'T', ok: 'Yes', cancel: 'No' })",
       {{R"({"method":"system.requirements","params":{"ids":["media.aac"]}})", "0 [" + aac + "]"},
        {R"({"method":"dialog.confirm","params":{"message":"T","detail":"• AAC audio — No decoder.\n\nsudo apt install gstreamer1.0-libav","ok":"Yes","cancel":"No"}})",
         "0 \"yes\""}},
       R"(resolved {"missing":[)" + aac + R"(],"copied":false})"},
      {"the clipboard refuses",
       "kivo.system.promptMissing(['media.aac'])",
       {{R"({"method":"system.requirements","params":{"ids":["media.aac"]}})", "0 [" + aac + "]"},
        {R"({"method":"dialog.confirm","params":{"message":"AAC audio needs a system package","detail":"• AAC audio — No decoder.\n\nsudo apt install gstreamer1.0-libav","ok":"Copy install command","cancel":"Not now"}})",
         "0 true"},
        {R"({"method":"clip.write","params":{"text":"sudo apt install gstreamer1.0-libav"}})", "1 \"busy\""}},
       R"(resolved {"missing":[)" + aac + R"(],"copied":false})"},
      {"a command without the package name is kept as it is; ok missing counts as missing",
       "kivo.system.promptMissing(['x'])",
       {{R"({"method":"system.requirements","params":{"ids":["x"]}})", "0 [" + odd + "]"},
        {R"({"method":"dialog.confirm","params":{"message":"Odd needs a system package","detail":"• Odd — Other tool.\n\nflatpak install flathub something-else","ok":"Copy install command","cancel":"Not now"}})",
         "0 true"},
        {R"({"method":"clip.write","params":{"text":"flatpak install flathub something-else"}})", "0 null"}},
       R"(resolved {"missing":[)" + odd + R"(],"copied":true})"},
      {"nothing missing",
       "kivo.system.promptMissing(['tray'])",
       {{R"({"method":"system.requirements","params":{"ids":["tray"]}})", "0 [" + tray + "]"}},
       R"(resolved {"missing":[],"copied":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(c.expr, c.steps), c.settled);
  }
}

// Both start functions treat the answer as success only when ok is exactly true, so {"ok":1} and
// null end in an error. A missing code becomes "failed", and a missing message is built from the
// name and the code, as in "audioTap: not-declared". Where the backend rejects the call itself,
// its value reaches the page unchanged, without being wrapped in an Error. On success audioTap
// gives true, while mouseTracking gives an object without the extra members of the answer.
TEST_F(Shim, StartFailuresThrowErrorsWithACode) {
  struct Case {
    std::string expr;
    std::string want;    // the call
    std::string answer;  // flag and JSON
    std::string settled;
  } cases[] = {
      {"kivo.audioTap.start()", R"({"method":"audioTap.start","params":{}})", R"(0 {"ok":true})", "resolved true"},
      {"kivo.audioTap.start({ scope: 'system', interval: 20 })",
       R"({"method":"audioTap.start","params":{"scope":"system","interval":20}})",
       R"(0 {"ok":false,"code":"not-declared"})",
       R"(rejected {"error":"audioTap: not-declared","code":"not-declared"})"},
      {"kivo.audioTap.start()", R"({"method":"audioTap.start","params":{}})",
       R"(0 {"ok":false,"code":"unsupported","message":"No tap on this system"})",
       R"(rejected {"error":"No tap on this system","code":"unsupported"})"},
      {"kivo.audioTap.start()", R"({"method":"audioTap.start","params":{}})", "0 null",
       R"(rejected {"error":"audioTap: failed","code":"failed"})"},
      {"kivo.audioTap.start()", R"({"method":"audioTap.start","params":{}})", R"(0 {"ok":1})",
       R"(rejected {"error":"audioTap: failed","code":"failed"})"},
      {"kivo.audioTap.start()", R"({"method":"audioTap.start","params":{}})", R"(1 {"why":"gone"})",
       R"(rejected {"why":"gone"})"},
      {"kivo.app.mouseTracking.start()", R"({"method":"app.mouseTracking.start"})", R"(0 {"ok":true,"x":1})",
       R"(resolved {"ok":true})"},
      {"kivo.app.mouseTracking.start()", R"({"method":"app.mouseTracking.start"})",
       R"(0 {"ok":false,"code":"denied"})", R"(rejected {"error":"mouseTracking: denied","code":"denied"})"},
      {"kivo.app.mouseTracking.start()", R"({"method":"app.mouseTracking.start"})",
       R"(0 {"ok":false,"message":"Needs accessibility"})",
       R"(rejected {"error":"Needs accessibility","code":"failed"})"},
  };
  for (const auto& c : cases) {
    // A single step for each case: the start call is answered with the case's flag and JSON, and
    // the report shows the outcome.
    EXPECT_EQ(exchange(c.expr, {{c.want, c.answer}}), c.settled) << c.expr << " / " << c.answer;
  }
  // The rejection is a real Error.
  EXPECT_EQ(exchange("kivo.audioTap.start().catch(e => String(e instanceof Error) + ' ' + e.code)",
                     {{R"({"method":"audioTap.start","params":{}})", R"(0 {"ok":false,"code":"denied"})"}}),
            R"(resolved "true denied")");
}

TEST_F(Shim, PageSideChecksBeforeTheCall) {
  // Tools cannot go to the model from a page: a console warning, and the
  // call carries only the prompt and the instructions.
  b.send(eval(R"(
    window.warned = [];
    console.warn = (...a) => warned.push(a.join(' '));
    kivo.macos.ai.generate('hi', { instructions: 'be brief', tools: [{ name: 't' }], temperature: 1 });
    kivo.macos.ai.generate('plain');
    __invoke(JSON.stringify(warned));
  )"));
  EXPECT_EQ(next_call(b).text,
            R"({"method":"macos.ai.generate","params":{"prompt":"hi","instructions":"be brief"}})");
  EXPECT_EQ(next_call(b).text, R"({"method":"macos.ai.generate","params":{"prompt":"plain"}})");
  // One entry in the list shows that the second generate, which passed no tools, gave no warning.
  EXPECT_EQ(next_call(b).text,
            R"(["kivo.macos.ai.generate: `tools` only works from the backend (app.macos.ai.generate) — ignored here"])");

  // Sampler sources: a path, bytes in any form, nothing else.
  struct Case {
    // Holds either the text of the sampler.load call or, for a source of the wrong kind, the name
    // and message of the error thrown before any call is made.
    std::string source;
    std::string call;
  } cases[] = {
      {"'/s/a.wav'", R"({"method":"sampler.load","params":{"name":"7","path":"/s/a.wav"}})"},
      {"new Uint8Array([104, 105]).buffer", R"({"method":"sampler.load","params":{"name":"7","bytesB64":"aGk="}})"},
      {"new Uint8Array([0, 104, 105, 0]).subarray(1, 3)",
       R"({"method":"sampler.load","params":{"name":"7","bytesB64":"aGk="}})"},
      {"new Blob([new Uint8Array([104, 105])])", R"({"method":"sampler.load","params":{"name":"7","bytesB64":"aGk="}})"},
      {"42", "Error sampler.load: pass a path or an ArrayBuffer"},
      {"undefined", "Error sampler.load: pass a path or an ArrayBuffer"},
  };
  for (const auto& c : cases) {
    // The catch sees synchronous throws, so a wrong source has to be refused before load returns.
    // The number 7 has to reach the backend as the string "7". The subarray case views two bytes
    // of a four-byte buffer and must send those two, the same "aGk=" as the plain buffer.
    EXPECT_EQ(ask("try { kivo.audio.sampler.load(7, " + c.source + "); } catch (e) { "
                  "__invoke(e.constructor.name + ' ' + e.message); }"),
              c.call)
        << c.source;
  }
}

// ---- The fetch proxy ----

TEST_F(Shim, FetchSendsTheRequestAndBuildsTheResponse) {
  // Holding each byte value shows that the body survives base64 and the page's decoding as binary,
  // with no text conversion on the way.
  const std::string body = all_bytes();
  const std::string head =
      R"({"status":201,"statusText":"Made","headers":{"content-type":"application/x-bytes","x-n":"1"},"url":"http://example.test/final","redirected":true,"bodyB64":")" +
      base64(body) + "\"}";
  // X-A is given twice: the later value 3 wins but keeps the place of the first, so it still
  // stands before X-B. The five body bytes 0, 1, 2, 255 and 128 travel as AAEC/4A=.
  std::string settled = exchange(
      std::string("(async () => {") + kHexFn +
          "const r = await kivo.fetch('http://example.test/start?a=1', { method: 'POST', "
          "headers: [['X-A', '1'], ['X-B', '2'], ['X-A', '3']], body: new Uint8Array([0, 1, 2, 255, 128]), "
          "redirect: 'manual' });"
          "return [r instanceof Response, r.status, r.statusText, r.ok, r.url, r.redirected, "
          "r.headers.get('content-type'), hex(new Uint8Array(await r.arrayBuffer()))]; })()",
      {{R"({"method":"fetch","params":{"url":"http://example.test/start?a=1","id":"f1","stream":false,"method":"POST","headers":{"X-A":"3","X-B":"2"},"redirect":"manual","bodyB64":"AAEC/4A="}})",
        "0 " + head}});
  // A Response built in script has an empty url and redirected false by default, so these two
  // values show that the shim fills them in from the backend's answer.
  EXPECT_EQ(settled, R"(resolved [true,201,"Made",true,"http://example.test/final",true,"application/x-bytes",")" +
                         hex(body) + "\"]");
}

// Strings, URLSearchParams and plain values such as 42 travel as bodyText; buffers, views and
// blobs as bodyB64. The DataView case starts at byte 1 and is 3 long, so it sends 104, 105, 33,
// which is aGkh. The Uint16Array starts at byte 2 with one element, so it sends bytes 3 and 4,
// which is AwQ=. A Headers object yields lower-case names, while a plain object keeps its
// spelling.
TEST_F(Shim, FetchRequestBodiesAndHeaders) {
  struct Case {
    std::string init;    // the init object, in the page
    std::string params;  // after "url" and "id" and "stream"
  } cases[] = {
      {"{}", ""},
      {"undefined", ""},
      {"{ body: null, method: 'GET' }", R"(,"method":"GET")"},
      {"{ body: 'tëxt\\n' }", R"(,"bodyText":"tëxt\n")"},
      {"{ body: new URLSearchParams({ a: '1', b: 'x y' }) }", R"(,"bodyText":"a=1&b=x+y")"},
      {"{ body: new Uint8Array([104, 105]).buffer }", R"(,"bodyB64":"aGk=")"},
      // A view sends exactly the bytes it views.
      {"{ body: new DataView(new Uint8Array([0, 104, 105, 33, 0]).buffer, 1, 3) }", R"(,"bodyB64":"aGkh")"},
      {"{ body: new Uint16Array(new Uint8Array([1, 2, 3, 4, 5, 6]).buffer, 2, 1) }", R"(,"bodyB64":"AwQ=")"},
      {"{ body: new Blob(['hi', new Uint8Array([255])]) }", R"(,"bodyB64":"aGn/")"},
      {"{ body: 42 }", R"(,"bodyText":"42")"},
      {"{ headers: new Headers({ 'X-One': 'a', 'x-two': 'b' }) }", R"(,"headers":{"x-one":"a","x-two":"b"})"},
      {"{ headers: { Accept: 'text/plain' } }", R"(,"headers":{"Accept":"text/plain"})"},
  };
  // The page's fetch counter runs on through the loop, as the document stays the same, so the nth
  // case has to carry the id f followed by n.
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "f" + std::to_string(++n);
    EXPECT_EQ(exchange("kivo.fetch('http://h.test/', " + c.init + ").then(r => r.status)",
                       {{R"({"method":"fetch","params":{"url":"http://h.test/","id":")" + id +
                             R"(","stream":false)" + c.params + "}}",
                         R"(0 {"status":200})"}}),
              "resolved 200")
        << c.init;
  }
}

TEST_F(Shim, FetchFailuresAndBodilessAnswers) {
  // The backend's error value is the rejection.
  EXPECT_EQ(exchange("kivo.fetch('http://h.test/')",
                     {{R"({"method":"fetch","params":{"url":"http://h.test/","id":"f1","stream":false}})",
                       R"(1 {"error":"ECONNREFUSED"})"}}),
            R"(rejected {"error":"ECONNREFUSED"})");
  // No body, or an empty one; statuses that cannot carry one.
  struct Case {
    // What the page reports: the status, whether the response has a body, and its text. A missing
    // and an empty bodyB64 both have to give a null body. For 204 and 304 this is required,
    // because the Response constructor throws if such a status is given a body.
    std::string head;
    std::string settled;
  } cases[] = {
      {R"({"status":200})", R"(resolved [200,false,""])"},
      {R"({"status":200,"bodyB64":""})", R"(resolved [200,false,""])"},
      {R"({"status":404,"statusText":"Not Found","bodyB64":"bm8="})", R"(resolved [404,true,"no"])"},
      {R"({"status":204})", R"(resolved [204,false,""])"},
      {R"({"status":304,"bodyB64":""})", R"(resolved [304,false,""])"},
  };
  // Starts at 1 because the refused fetch above already used f1; the first case here is f2.
  int n = 1;
  for (const auto& c : cases) {
    const std::string id = "f" + std::to_string(++n);
    EXPECT_EQ(exchange("kivo.fetch('http://h.test/').then(async r => [r.status, r.body !== null, await r.text()])",
                       {{R"({"method":"fetch","params":{"url":"http://h.test/","id":")" + id +
                             R"(","stream":false}})",
                         "0 " + c.head}}),
              c.settled)
        << c.head;
  }
}

// Streaming splits a fetch in two. The first answer carries the status and headers and resolves
// the promise; the body then comes through fetch.pull calls with the fetch's id, each answered
// with one chunk, until an answer says done.
TEST_F(Shim, StreamingFetchPullsOneChunkPerRead) {
  const std::string binary = all_bytes();
  // The page sends a "read" call after each chunk, which lets the test see the order of reads and
  // pulls from outside. The final call lists the response's data and each chunk as hex.
  b.send(eval(std::string(kHexFn) + R"(
    kivo.fetch('http://h.test/s', { stream: true, method: 'GET' }).then(async r => {
      const parts = [];
      const reader = r.body.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        parts.push(hex(value));
        __invoke('read ' + parts.length);
      }
      __invoke(JSON.stringify({ status: r.status, url: r.url, redirected: r.redirected,
                                type: r.headers.get('content-type'), parts }));
    }, e => __invoke('rejected ' + JSON.stringify(e)));
  )"));
  Call head = next_call(b);
  EXPECT_EQ(head.text, R"({"method":"fetch","params":{"url":"http://h.test/s","id":"f1","stream":true,"method":"GET"}})");
  answer(b, head,
         R"(0 {"status":200,"statusText":"OK","headers":{"content-type":"audio/x-raw"},"url":"http://h.test/final","redirected":true})");
  // The explicit length 2 is needed because the first chunk begins with a zero byte, where a plain
  // C string would end. The last chunk is empty to show that an empty chunk is not the end of the
  // stream.
  const std::string chunks[] = {std::string("\0\xff", 2), binary, ""};
  int reads = 0;
  for (const auto& chunk : chunks) {
    Call pull = next_call(b);
    ASSERT_EQ(pull.text, R"({"method":"fetch.pull","params":{"id":"f1"}})");
    // If the shim fetched ahead, a fetch.pull would stand where the "read" line is expected next,
    // and the comparison would fail.
    answer(b, pull, "0 {\"bodyB64\":\"" + base64(chunk) + "\"}");
    // The page reads the chunk before it asks for the next one.
    EXPECT_EQ(next_call(b).text, "read " + std::to_string(++reads));
  }
  Call last = next_call(b);
  ASSERT_EQ(last.text, R"({"method":"fetch.pull","params":{"id":"f1"}})");
  answer(b, last, R"(0 {"done":true})");
  // The empty third part shows that the empty chunk reached the reader as a value of length 0;
  // done alone ended the loop.
  EXPECT_EQ(next_call(b).text,
            R"({"status":200,"url":"http://h.test/final","redirected":true,"type":"audio/x-raw","parts":["00ff",")" +
                hex(binary) + R"(",""]})");
}

// Responses with status 204, 205 or 304 may not have a body, so even a fetch with stream set has
// to give a null body and an empty text, and must not pull.
TEST_F(Shim, StreamingFetchWithoutBodyStatusHasNoStream) {
  struct Case {
    int status;
  } cases[] = {{204}, {205}, {304}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "f" + std::to_string(++n);
    b.send(eval(report("kivo.fetch('http://h.test/e', { stream: true }).then(async r => [r.status, r.body, await r.text()])")));
    Call head = next_call(b);
    ASSERT_EQ(head.text, R"({"method":"fetch","params":{"url":"http://h.test/e","id":")" + id +
                             R"(","stream":true}})");
    answer(b, head, "0 {\"status\":" + std::to_string(c.status) + "}");
    // No "fetch.pull": the next call is the report.
    EXPECT_EQ(next_call(b).text, "resolved [" + std::to_string(c.status) + ",null,\"\"]");
  }
}

// Covers the two ways a stream ends early. A cancel by the reader has to tell the backend, which
// otherwise would keep the fetch open; a pull that the backend refuses has to reach the page's
// reader.
TEST_F(Shim, StreamingFetchCancelAndErrors) {
  // Cancelling the reader sends "fetch.cancel" with the fetch's id.
  b.send(eval(R"(
    kivo.fetch('http://h.test/c', { stream: true }).then(async r => {
      const reader = r.body.getReader();
      const first = await reader.read();
      __invoke('got ' + first.value.length);
      await reader.cancel('enough');
      __invoke('cancelled');
    });
  )"));
  Call head = next_call(b);
  ASSERT_EQ(head.text, R"({"method":"fetch","params":{"url":"http://h.test/c","id":"f1","stream":true}})");
  answer(b, head, R"(0 {"status":200})");
  Call pull = next_call(b);
  ASSERT_EQ(pull.text, R"({"method":"fetch.pull","params":{"id":"f1"}})");
  // AAAA decodes to three zero bytes, hence "got 3" below.
  answer(b, pull, R"(0 {"bodyB64":"AAAA"})");
  EXPECT_EQ(next_call(b).text, "got 3");
  Call cancel = next_call(b);
  // The params carry the id alone: the reason "enough" given to cancel stays in the page.
  EXPECT_EQ(cancel.text, R"({"method":"fetch.cancel","params":{"id":"f1"}})");
  answer(b, cancel, "0 true");
  EXPECT_EQ(next_call(b).text, "cancelled");

  // A failing pull errors the stream with the backend's value.
  b.send(eval(report("kivo.fetch('http://h.test/x', { stream: true }).then(r => r.body.getReader().read())")));
  head = next_call(b);
  ASSERT_EQ(head.text, R"({"method":"fetch","params":{"url":"http://h.test/x","id":"f2","stream":true}})");
  // The head succeeds, so fetch itself has already resolved when the pull fails. The rejection
  // reported below therefore comes from read.
  answer(b, head, R"(0 {"status":200})");
  pull = next_call(b);
  ASSERT_EQ(pull.text, R"({"method":"fetch.pull","params":{"id":"f2"}})");
  answer(b, pull, R"(1 {"error":"reset"})");
  EXPECT_EQ(next_call(b).text, R"(rejected {"error":"reset"})");
}

// Ids need to be unique within a document only, because the counter lives in the page and a reload
// clears it. A backend that keeps fetches by id has to reckon with a new f1 after each hello.
TEST_F(Shim, FetchIdsStartAgainInANewDocument) {
  b.send(eval("kivo.fetch('a:1'); kivo.fetch('a:2')"));
  EXPECT_EQ(next_call(b).text, R"({"method":"fetch","params":{"url":"a:1","id":"f1","stream":false}})");
  EXPECT_EQ(next_call(b).text, R"({"method":"fetch","params":{"url":"a:2","id":"f2","stream":false}})");
  b.send(eval("location.reload()"));
  // Reading the new document's hello before sending more script makes sure that the next fetch
  // runs in that document and not in the one being left.
  EXPECT_EQ(next_call(b).text, R"({"method":"client.hello"})");
  b.send(eval("kivo.fetch('a:3')"));
  EXPECT_EQ(next_call(b).text, R"({"method":"fetch","params":{"url":"a:3","id":"f1","stream":false}})");
}

// ---- The page filter chain ----

// Renders one second of a constant 1 on both channels through a page chain
// set up by `setup` (which sees `chain`), offline at 8000 frames a second,
// and reports "left/right" at the given frames.
std::string render_chain(const std::string& setup, const std::string& frames = "[7999]") {
  // With a constant 1 as the source, each output sample equals the gain of the chain at that
  // frame. The setup runs before rendering starts, so its changes apply from time 0. By the
  // default frame 7999, close to a second later, a ramp with a time constant of 0.015 s has long
  // settled, and two decimals hide what remains. A throw in the setup becomes a rejection in the
  // report.
  return "(async () => {"
         "const ctx = new OfflineAudioContext(2, 8000, 8000);"
         "const chain = kivo.audio.pageChain(ctx);"
         "const src = ctx.createConstantSource();"
         "src.connect(chain.input); chain.output.connect(ctx.destination); src.start();" +
         setup +
         ";const buf = await ctx.startRendering();"
         "const l = buf.getChannelData(0), r = buf.getChannelData(1);"
         "return " + frames + ".map(i => l[i].toFixed(2) + '/' + r[i].toFixed(2)).join(' ');"
         "})()";
}

// Balance lowers the side turned away from and leaves the other at 1: 0.25 takes a quarter off the
// left, -0.5 takes half off the right. Values are limited to the range -1 to 1, so 2 and Infinity
// act as 1. Strings holding a number are converted, and anything that is no number counts as 0.
TEST_F(Shim, PageChainBalanceLaw) {
  struct Case {
    std::string value;  // as the page passes it
    std::string gains;  // left/right once settled
  } cases[] = {
      {"2", "0.00/1.00"},    {"1", "0.00/1.00"},     {"0.25", "0.75/1.00"}, {"0", "1.00/1.00"},
      {"-0.5", "1.00/0.50"}, {"-1", "1.00/0.00"},    {"-7", "1.00/0.00"},   {"'0.5'", "0.50/1.00"},
      {"'x'", "1.00/1.00"},  {"undefined", "1.00/1.00"}, {"Infinity", "0.00/1.00"},
  };
  for (const auto& c : cases) {
    // The empty step list also asserts that the page chain does its work without the backend. The
    // setup throws if balance does not return true.
    EXPECT_EQ(exchange(render_chain("if (chain.balance(" + c.value + ") !== true) throw 'not true'"), {}),
              "resolved \"" + c.gains + "\"")
        << c.value;
  }
}

TEST_F(Shim, PageChainRampsChangesAndSetsNewFiltersAtOnce) {
  // Frames 0 and 120 (one time constant, 0.015 s) and the end; "-" marks
  // frame 0 as not looked at.
  const std::string frames = "[0, 120, 7999]";
  // After one time constant a ramp has e^-1, about 0.37, of its way left. So balance(1) shows 0.37
  // on the left at frame 120, and a gain going from 0.5 to 0.25 shows 0.25 + 0.25 * 0.37, about
  // 0.34. New or rebuilt filters start at their value instead. A constant signal has frequency 0,
  // so a highpass removes it and a lowpass lets it through.
  struct Case {
    std::string name, setup, gains;
  } cases[] = {
      {"empty chain passes through", "", "1.00/1.00 1.00/1.00 1.00/1.00"},
      {"balance ramps", "chain.balance(1)", "1.00/1.00 0.37/1.00 0.00/1.00"},
      {"a new gain filter is set at once", "chain.filters([{ type: 'gain', gain: '0.5' }])",
       "0.50/0.50 0.50/0.50 0.50/0.50"},
      {"a gain filter without a gain is 1", "chain.filters([{ type: 'gain' }])", "1.00/1.00 1.00/1.00 1.00/1.00"},
      {"filters multiply in order",
       "chain.filters([{ type: 'gain', gain: 0.5 }, { type: 'gain', gain: 0.5 }])",
       "0.25/0.25 0.25/0.25 0.25/0.25"},
      {"a patch of the same type ramps",
       "chain.filters([{ type: 'gain', gain: 0.5 }]); chain.filter(0, { gain: 0.25 })",
       "0.50/0.50 0.34/0.34 0.25/0.25"},
      {"a patch of another type rebuilds at once",
       "chain.filters([{ type: 'gain', gain: 0.5 }]); chain.filter(0, { type: 'highpass', freq: 2000 })",
       "- 0.00/0.00 0.00/0.00"},
      {"a patch past the end does nothing",
       "chain.filters([{ type: 'gain', gain: 0.5 }]); if (chain.filter(3, { gain: 0 }) !== true) throw 'x'",
       "0.50/0.50 0.50/0.50 0.50/0.50"},
      {"biquads default to peaking at 0 dB", "chain.filters([{ freq: 100 }, {}])", "1.00/1.00 1.00/1.00 1.00/1.00"},
      {"a lowpass keeps the constant", "chain.filters([{ type: 'lowpass', freq: 500, q: 0.7 }])",
       "- 1.00/1.00 1.00/1.00"},
      {"the caller's list is copied",
       "const list = [{ type: 'gain', gain: 0.5 }]; chain.filters(list); list[0].gain = 0; "
       "chain.filter(0, {})",
       "0.50/0.50 0.50/0.50 0.50/0.50"},
      {"clear removes filters and centres",
       "chain.filters([{ type: 'gain', gain: 0.5 }]); chain.balance(-1); if (chain.clear() !== true) throw 'x'",
       "1.00/1.00 1.00/1.00 1.00/1.00"},
  };
  for (const auto& c : cases) {
    // A biquad's own start-up transient is not looked at.
    const bool biquad = c.gains[0] == '-';
    // For biquads frame 0 is left out of the rendering request, and substr(2) drops the "- " from
    // the expected text to match.
    EXPECT_EQ(exchange(render_chain(c.setup, biquad ? "[120, 7999]" : frames), {}),
              "resolved \"" + (biquad ? c.gains.substr(2) : c.gains) + "\"")
        << c.name;
  }
}

// ---- The sampler host ----

// A short mono 16-bit WAV file.
std::string tiny_wav() {
  const int frames = 800, rate = 8000;
  // WAV numbers are little-endian: the lowest byte goes first.
  auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::string data;
  // A square wave of 40 frames a period, 200 Hz at this rate. The cast to uint16_t gives the two's
  // complement bits that signed 16-bit samples need.
  for (int i = 0; i < frames; ++i) data += u16(static_cast<uint16_t>((i % 40 < 20) ? 8000 : -8000));
  // The RIFF size counts what follows it: 4 bytes for WAVE, 24 for the fmt chunk, 8 for the data
  // chunk's header and then the data. With 800 frames of 2 bytes that is 36 + 1600. The fmt fields
  // are PCM, one channel, the rate, bytes a second, bytes a frame and bits a sample.
  return "RIFF" + u32(36 + data.size()) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) + u32(rate) +
         u32(rate * 2) + u16(2) + u16(16) + "data" + u32(data.size()) + data;
}

// Replaces stop and setTargetAtTime with wrappers that log and then pass the call on, so real
// nodes still play. A stop with a time argument is logged as "later", the end of a fade, and one
// without as "now". Of 33 voices the first is faded out, leaving 32; stopping v3 leaves 31, the
// number that unload then stops at once. The set and stop of v1 log nothing, as that voice is
// gone.
TEST_F(Shim, SamplerLoadsThroughTheBackendAndStealsTheOldestVoice) {
  // Watch what the voices' nodes are told to do.
  b.send(eval(R"(
    window.stops = [];
    window.fades = [];
    const stop = AudioScheduledSourceNode.prototype.stop;
    AudioBufferSourceNode.prototype.stop = function (...a) {
      stops.push(this.playbackRate.value.toFixed(2) + (a.length ? ' later' : ' now'));
      return stop.apply(this, a);
    };
    const target = AudioParam.prototype.setTargetAtTime;
    AudioParam.prototype.setTargetAtTime = function (v, t, tc) {
      fades.push(v + '@' + tc);
      return target.call(this, v, t, tc);
    };
    __kivoSampler.load('blip', '/no/such/file.wav');
  )"));
  // The host asks for the sample's bytes by name and does not send the path, so the test can use a
  // path that does not exist.
  Call bytes = next_call(b);
  EXPECT_EQ(bytes.text, R"({"method":"sampler.bytes","params":{"name":"blip"}})");
  answer(b, bytes, "0 {\"b64\":\"" + base64(tiny_wav()) + "\"}");
  // The ok result comes after decoding, so from here on play can use the sample; a play sent
  // earlier might find none.
  EXPECT_EQ(next_call(b).text, R"({"method":"sampler.hostResult","params":{"name":"blip","ok":true}})");

  // A sample that does not decode is reported.
  b.send(eval("__kivoSampler.load('bad', '/no/such/either.wav')"));
  bytes = next_call(b);
  EXPECT_EQ(bytes.text, R"({"method":"sampler.bytes","params":{"name":"bad"}})");
  answer(b, bytes, "0 {\"b64\":\"" + base64("not audio at all") + "\"}");
  Call result = next_call(b);
  // Compares the start of the text only, since the rest is the decoder's own error message, which
  // depends on the browser engine.
  EXPECT_EQ(result.text.rfind(R"({"method":"sampler.hostResult","params":{"name":"bad","ok":false,"error":")", 0), 0u)
      << result.text;

  // 33 looping voices: the 33rd takes the place of the first, with a fade.
  // Rates tell the voices apart: voice i plays at 1 + i/100.
  EXPECT_EQ(ask(R"(
    for (let i = 1; i <= 33; i++) __kivoSampler.play('v' + i, 'blip', 0.5, 0, 1 + i / 100, true);
    __kivoSampler.play('x', 'nosuch', 1, 0, 1, false);
    __invoke(JSON.stringify({ stops, fades }));
  )"), R"({"stops":["1.01 later"],"fades":["0@0.005"]})");

  // set glides volume and pan; unknown ids do nothing; stop fades; unload
  // stops the rest at once.
  EXPECT_EQ(ask(R"(
    stops.length = 0; fades.length = 0;
    __kivoSampler.set('v2', 0.1, -1, 2);
    __kivoSampler.set('v1', 0.1, -1, 2);
    __kivoSampler.stop('v1');
    __kivoSampler.stop('v3');
    __kivoSampler.master(0.5);
    const afterStop = stops.slice();
    __kivoSampler.unload('blip');
    __kivoSampler.play('again', 'blip', 1, 0, 1, false);
    __invoke(JSON.stringify({ afterStop, fades, unloaded: stops.length - afterStop.length,
                              nowOnly: stops.slice(afterStop.length).every(s => s.endsWith(' now')) }));
  )"), R"({"afterStop":["1.03 later"],"fades":["0.1@0.005","-1@0.005","0@0.005","0.5@0.005"],"unloaded":31,"nowOnly":true})");
}

// ---- Drag regions ----

TEST_F(Shim, DragRegionsStartDragsAndZoom) {
  // Replaces the body with one region holding each kind of child that matters, and an element
  // outside it. The region appears after the shim has run, so the shim must not depend on finding
  // its regions at load.
  b.send(eval(R"(document.body.innerHTML = `
    <div id="region" data-kivo-drag>
      <span id="inner">title</span>
      <button id="btn"><span id="btnspan">b</span></button>
      <a id="link" href="#x">l</a>
      <input id="inp"><textarea id="ta"></textarea><select id="sel"></select>
      <div id="edit" contenteditable><b id="editb">e</b></div>
      <div id="noedit" contenteditable="false">n</div>
      <span id="nodrag" data-kivo-nodrag><i id="nodragi">x</i></span>
    </div>
    <p id="outside">o</p>`; __invoke('built'))"));
  ASSERT_EQ(next_call(b).text, "built");
  // A press acts only with button 0 and inside a region. A click count of 2 zooms, while 1 and 3
  // start a drag. Controls, links, editable content and marked areas are excluded along with their
  // children, so btnspan, editb and nodragi give no call. An element with contenteditable set to
  // false is not editable and drags as usual.
  struct Case {
    std::string target;
    int button, clicks;
    std::string call;  // empty: none
  } cases[] = {
      {"region", 0, 1, R"({"method":"win.startDrag"})"},
      {"inner", 0, 1, R"({"method":"win.startDrag"})"},
      {"inner", 0, 2, R"({"method":"win.zoom"})"},
      {"region", 0, 3, R"({"method":"win.startDrag"})"},
      {"noedit", 0, 1, R"({"method":"win.startDrag"})"},
      {"inner", 2, 1, ""},
      {"inner", 1, 2, ""},
      {"btn", 0, 1, ""},
      {"btnspan", 0, 2, ""},
      {"link", 0, 1, ""},
      {"inp", 0, 1, ""},
      {"ta", 0, 1, ""},
      {"sel", 0, 1, ""},
      {"edit", 0, 1, ""},
      {"editb", 0, 2, ""},
      {"nodrag", 0, 1, ""},
      {"nodragi", 0, 1, ""},
      {"outside", 0, 1, ""},
  };
  for (const auto& c : cases) {
    // dispatchEvent runs the listeners before it returns, so a call made by the press comes before
    // "mark". With no call expected, "mark" has to be the very next line, which proves the absence
    // without a timeout. The event must bubble to reach a listener further up.
    b.send(eval("document.getElementById('" + c.target + "').dispatchEvent(new MouseEvent('mousedown', "
                "{ bubbles: true, button: " + std::to_string(c.button) + ", detail: " +
                std::to_string(c.clicks) + " })); __invoke('mark')"));
    if (!c.call.empty()) {
      EXPECT_EQ(next_call(b).text, c.call) << c.target << " " << c.clicks;
    }
    EXPECT_EQ(next_call(b).text, "mark") << c.target << " button " << c.button << " clicks " << c.clicks;
  }
}

// ---- Resize grips ----

// The grips are set up when the shim runs, so these cases run the shim
// again in the page after setting what a host would set first.
TEST_F(Shim, ResizeGripsOnlyForFramelessResizableWindows) {
  const std::string shim = shim_source();
  ASSERT_FALSE(shim.empty());
  // Sums up the grips as one line of text: position, stacking, pointer events and count of the
  // layer, then each strip's edge, cursor, pointer events and offsets, with "-" for an offset that
  // is not set. Without a grip layer it says "none".
  const std::string summary =
      "{ const g = document.getElementById('__kivoGrips');"
      "  __invoke(g ? [g.style.position, g.style.zIndex, g.style.pointerEvents, g.children.length,"
      "    ...Array.from(g.children, s => s.getAttribute('data-edge') + ':' + s.style.cursor + ':' +"
      "      s.style.pointerEvents + ':' + ['left', 'right', 'top', 'bottom', 'width', 'height']"
      "        .map(k => s.style[k] || '-').join(','))].join(' ') : 'none'); }";
  // The layer itself lets the pointer through (none) and its strips catch it (auto), so the page
  // under the layer stays usable. Corners are 5px squares, and the sides are 5px thick and start
  // 5px in from the corners, so no two strips overlap.
  const std::string mounted =
      "fixed 2147483647 none 8 "
      "nw:nwse-resize:auto:0px,-,0px,-,5px,5px "
      "ne:nesw-resize:auto:-,0px,0px,-,5px,5px "
      "sw:nesw-resize:auto:0px,-,-,0px,5px,5px "
      "se:nwse-resize:auto:-,0px,-,0px,5px,5px "
      "n:ns-resize:auto:5px,5px,0px,-,-,5px "
      "s:ns-resize:auto:5px,5px,-,0px,-,5px "
      "w:ew-resize:auto:0px,-,5px,5px,5px,- "
      "e:ew-resize:auto:-,0px,5px,5px,5px,-";
  // A boolean flag of either value makes the shim ask for the window's state; another type or no
  // flag means no question. The state then decides: chrome has to be present with frame false, and
  // resizable blocks the grips only when it is false, so leaving it out still mounts them. An
  // opt-out attribute on the body or the root element prevents mounting even though the state was
  // asked for.
  struct Case {
    std::string name;
    std::string frameless;  // the value the host set, as script
    std::string before;     // more set-up
    std::string state;      // answer to "win.getState"; empty: no such call expected
    std::string grips;
  } cases[] = {
      {"frameless and resizable", "true", "", R"(0 {"chrome":{"frame":false},"resizable":true})", mounted},
      {"a false flag still asks", "false", "", R"(0 {"chrome":{"frame":false}})", mounted},
      {"framed", "true", "", R"(0 {"chrome":{"frame":true},"resizable":true})", "none"},
      {"no chrome in the state", "true", "", R"(0 {"resizable":true})", "none"},
      {"not resizable", "true", "", R"(0 {"chrome":{"frame":false},"resizable":false})", "none"},
      {"state refused", "true", "", R"(1 {"error":"x"})", "none"},
      {"body opts out", "true", "document.body.setAttribute('data-kivo-noresize', '');",
       R"(0 {"chrome":{"frame":false}})", "none"},
      {"root opts out", "true", "document.documentElement.setAttribute('data-kivo-noresize', '');",
       R"(0 {"chrome":{"frame":false}})", "none"},
      {"no flag", "undefined", "", "", "none"},
      {"a flag that is no boolean", "'yes'", "", "", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Grips and attributes left by the previous case are removed first, then the case's own set-up
    // and flag go in, and the shim comes last because it reads them as it runs. Each such run also
    // sends a hello of its own, which has to be read before anything else.
    b.send(eval("document.getElementById('__kivoGrips')?.remove();"
                "document.body.removeAttribute('data-kivo-noresize');"
                "document.documentElement.removeAttribute('data-kivo-noresize');" +
                c.before + "window.__KIVO_FRAMELESS = " + c.frameless + ";\n" + shim));
    EXPECT_EQ(next_call(b).text, R"({"method":"client.hello"})");
    if (!c.state.empty()) {
      Call state = next_call(b);
      EXPECT_EQ(state.text, R"({"method":"win.getState"})");
      answer(b, state, c.state);
    }
    EXPECT_EQ(ask(summary), c.grips);
  }
  // Mounted once only, and a press on a strip asks for a resize from that
  // edge without reaching the page.
  b.send(eval("document.getElementById('__kivoGrips')?.remove(); window.__KIVO_FRAMELESS = true;" + shim));
  EXPECT_EQ(next_call(b).text, R"({"method":"client.hello"})");
  Call state = next_call(b);
  answer(b, state, R"(0 {"chrome":{"frame":false}})");
  // Runs the shim again while the first grips are still there. The state answer allows mounting
  // once more, so the count of 1 below shows that an existing layer is kept rather than doubled.
  b.send(eval("window.__KIVO_FRAMELESS = true;" + shim));
  EXPECT_EQ(next_call(b).text, R"({"method":"client.hello"})");
  state = next_call(b);
  answer(b, state, R"(0 {"chrome":{"frame":false}})");
  EXPECT_EQ(ask("__invoke(String(document.querySelectorAll('#__kivoGrips').length))"), "1");
  // Counts the presses that bubble up to the body, standing in for the page's own listeners.
  b.send(eval("window.reached = 0; document.body.addEventListener('mousedown', () => reached++);"));
  for (const char* edge : {"se", "n", "w"}) {
    // A left press first, then a right one, on the same strip. The left one has to be cancelled
    // and stopped before the body; the right one must pass through to the page. The counter is
    // reset for each edge so that the results do not add up.
    b.send(eval(std::string("reached = 0;"
                            "{ const s = document.querySelector('#__kivoGrips [data-edge=\"") + edge + "\"]');"
                "  const e = new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 0 });"
                "  s.dispatchEvent(e);"
                "  __invoke('prevented ' + e.defaultPrevented + ' reached ' + reached);"
                "  s.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 2 }));"
                "  __invoke('right button reached ' + reached); }"));
    // The startResize call comes ahead of the script's own report because the strip's listener
    // runs during dispatchEvent. A second startResize from a doubled listener would take the place
    // of the report and fail the next comparison.
    EXPECT_EQ(next_call(b).text, std::string(R"({"method":"win.startResize","params":{"edge":")") + edge + "\"}}");
    EXPECT_EQ(next_call(b).text, "prevented true reached 0");
    EXPECT_EQ(next_call(b).text, "right button reached 1");  // no resize for other buttons
  }
}

}  // namespace
}  // namespace kivo::test
