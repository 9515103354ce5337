/*
 * Pins down which page origins may use media capabilities, and what the proxy behind kivo-media
 * URLs accepts and answers. The first tests follow the steps of a decision: glob matching,
 * reducing a URL to its origin, parsing rule text, trusting an origin, extracting the upstream URL
 * and rewriting the response headers. Later blocks cover tickets for upstream URLs, the route's
 * method and header filters, camera and microphone trust, and the titles and texts of page
 * dialogs. The tests build their own inputs and can run in any order.
 */
#include <gtest/gtest.h>

#include <map>

#include "web/media_rules.h"

namespace kivo {
namespace {

// The star is the only wildcard and may match nothing; a question mark stands for itself, and case
// counts. The pattern has to cover the whole text: "a*a" fails on "a" because one character cannot
// serve both ends. In "*aab" against "aaab" the star must take exactly one a, so a matcher that
// tries the literal at the first position and gives up there would fail.
TEST(MediaGlob, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"http://localhost:*", "http://localhost:5173", true},
      {"http://localhost:*", "http://localhost", false},
      {"http://localhost:*", "http://localhost:", true},
      {"http://localhost", "http://localhost", true},
      {"http://localhost", "http://localhost:5173", false},
      {"http://localhost", "HTTP://localhost", false},
      {"https://*.example.com", "https://a.b.example.com", true},
      {"https://*.example.com", "https://example.com", false},
      {"*", "", true},
      {"*", "anything", true},
      {"", "", true},
      {"", "x", false},
      {"**", "x", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "acb", false},
      {"a*a", "a", false},
      {"a*ab", "aab", true},
      {"*aab", "aaab", true},
      {"*ab*ab*", "xabyab", true},
      {"*ab*ab*", "xaby", false},
      {"a*", "ba", false},
      {"*a", "ab", false},
      {"?", "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(media_glob(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

// Inputs of the shape that make a backtracking matcher retry every start:
// near misses many times over, then the one place that fits.
TEST(MediaGlob, LongHostileInputs) {
  std::string text(200000, 'a');
  // With no b in the text, a naive search for the first literal compares about 1000 characters at
  // each of some 199,000 starts, close to 200 million steps, before it can say no.
  std::string pattern = "*" + std::string(1000, 'a') + "b*" + std::string(1000, 'a') + "*";
  EXPECT_FALSE(media_glob(pattern, text));
  // The text now holds a single b, with 200,000 a's before it and 2000 after, so the first literal
  // can end only there and the second still finds its 1000.
  text += "b" + std::string(2000, 'a');
  EXPECT_TRUE(media_glob(pattern, text));
}

// Scheme and host are lower-cased, and a port is kept only when it is not the scheme's default: 80
// goes for http but stays for https, 443 the other way round, and 0080 counts as 80. User info,
// path, query and fragment fall away. Text from which no scheme can be read gives the string
// "null", not an empty one.
TEST(MediaOrigin, Table) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"file:///home/u/app/index.html", "file://"},
      {"FILE:///x", "file://"},
      {"http://127.0.0.1:5173/index.html", "http://127.0.0.1:5173"},
      {"http://Example.COM/a", "http://example.com"},
      {"HTTPS://example.com:443/", "https://example.com"},
      {"http://example.com:80/", "http://example.com"},
      {"http://example.com:443/", "http://example.com:443"},
      {"https://example.com:80/", "https://example.com:80"},
      {"https://user:pw@host.test:8443/p?q#f", "https://host.test:8443"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://[::1]/", "http://[::1]"},
      {"http://host:0080/", "http://host"},
      {"http://host?x", "http://host"},
      {"about:blank", "about://"},
      {"", "null"},
      {"no scheme here", "null"},
      {":nothing", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin_str(c.url), c.origin) << c.url;
}

TEST(MediaRules, ParseAndTrust) {
  auto rules = parse_media_rules(
      "proxy http://localhost:*\nnospace\ncamera https://cam.test\n\nmicrophone  lead space\n"
      "proxy https://a b");
  // ASSERT stops the test here, since a shorter list would make the indexing below read past its
  // end.
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].capability, "proxy");
  EXPECT_EQ(rules[0].pattern, "http://localhost:*");
  EXPECT_EQ(rules[2].pattern, " lead space");
  EXPECT_EQ(rules[3].pattern, "https://a b");

  struct Case {
    const char* cap;
    const char* origin;
    bool trusted;
  } cases[] = {
      {"proxy", "file://", true},
      {"camera", "file://", true},
      {"proxy", "http://localhost:5173", true},
      {"camera", "http://localhost:5173", false},
      {"camera", "https://cam.test", true},
      {"proxy", "https://cam.test", false},
      {"proxy", "https://a b", true},
      {"proxy", "null", false},
      {"nospace", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(media_trusted(rules, c.cap, c.origin), c.trusted) << c.cap << " " << c.origin;
  // Without rules even a page from a loopback address is refused, so a local http server has to be
  // listed like any other origin.
  EXPECT_FALSE(media_trusted({}, "proxy", "http://127.0.0.1:5173"));
}

TEST(MediaRules, SourceOfTheRules) {
  InfoDict info;
  info.strings["KivojsMediaOrigins"] = "proxy https://bundle.test";
  // The fake environment answers to one variable name, so a lookup under any other name would get
  // nullopt and fall through to the bundle. The optional keeps "not set" apart from "set to an
  // empty string", the difference this test rests on.
  auto env_with = [](std::optional<std::string> v) {
    return [v](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "KIVOJS_MEDIA_ORIGINS") return v;
      return std::nullopt;
    };
  };
  EXPECT_EQ(media_rules_text(env_with("proxy https://env.test"), info), "proxy https://env.test");
  // Set but empty: no rules, the bundle is not asked.
  EXPECT_EQ(media_rules_text(env_with(""), info), "");
  // An unset variable is what leads to the bundle's entry; when that is missing too, the text is
  // empty.
  EXPECT_EQ(media_rules_text(env_with(std::nullopt), info), "proxy https://bundle.test");
  EXPECT_EQ(media_rules_text(env_with(std::nullopt), InfoDict{}), "");
}

TEST(MediaUpstream, Table) {
  struct Case {
    const char* url;
    std::optional<std::string> upstream;
  } cases[] = {
      {"kivo-media://proxy/?u=https%3A%2F%2Fradio.test%2Flive.mp3",
       "https://radio.test/live.mp3"},
      {"kivo-media://proxy/?u=http://a.test/x?y=1", "http://a.test/x?y=1"},
      {"kivo-media://proxy/?u=HTTP%3A%2F%2Fa.test%2F", "HTTP://a.test/"},
      // The last "u" counts, even when it is the bad one.
      {"kivo-media://proxy/?u=http%3A%2F%2Fa.test%2F&u=http%3A%2F%2Fb.test%2F", "http://b.test/"},
      {"kivo-media://proxy/?u=http%3A%2F%2Fa.test%2F&u=ftp%3A%2F%2Fb.test%2F", std::nullopt},
      {"kivo-media://proxy/?x=1&%75=http%3A%2F%2Fc.test%2F", "http://c.test/"},
      {"kivo-media://other/path?u=http%3A%2F%2Fa.test%2F#frag", "http://a.test/"},
      {"kivo-media://proxy/?u=ftp%3A%2F%2Fa.test%2Ff", std::nullopt},
      {"kivo-media://proxy/", std::nullopt},
      {"kivo-media://proxy/?v=http%3A%2F%2Fa.test%2F", std::nullopt},
      {"kivo-media://proxy/?u", std::nullopt},
      {"kivo-media://proxy/?u=", std::nullopt},
      {"kivo-media://proxy/?u=not%20a%20url", std::nullopt},
      {"kivo-media://proxy/?u=http%3A%2F%2Fa.test%2Fa%20b", std::nullopt},
      {"kivo-media://proxy/?u=http%3Anohost", std::nullopt},
      {"kivo-media://proxy/?u=http%3A%2F%2F%2Fpath", std::nullopt},
      {"kivo-media://proxy/?u=file%3A%2F%2F%2Fetc%2Fpasswd", std::nullopt},
      {"kivo-media://proxy/?u=%", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(media_upstream_url(c.url), c.upstream) << c.url;
}

TEST(MediaRequest, OriginAndDocumentLoads) {
  EXPECT_EQ(media_request_origin(std::string("http://localhost:5173"), "file:///x.html"),
            "http://localhost:5173");
  EXPECT_EQ(media_request_origin(std::nullopt, "file:///x.html"), "file://");
  EXPECT_EQ(media_request_origin(std::string("null"), "file:///x.html"), "null");
  EXPECT_EQ(media_request_origin(std::nullopt, "http://127.0.0.1:80/p"), "http://127.0.0.1");
  EXPECT_TRUE(media_is_document_load(std::string("text/html,application/xhtml+xml,*/*;q=0.8")));
  EXPECT_FALSE(media_is_document_load(std::string("*/*")));
  EXPECT_FALSE(media_is_document_load(std::nullopt));
  EXPECT_EQ(media_refusal_line("http://127.0.0.1:5173", false),
            "kivojs: kivo-media proxy refused for http://127.0.0.1:5173 (not trusted: allow "
            "media.proxy in kivojs.json \"api\".origins)\n");
  EXPECT_EQ(media_refusal_line("file://", true),
            "kivojs: kivo-media proxy refused for file:// (document load)\n");
}

// Finds a header whatever its case by lower-casing the stored names; the name asked for must
// already be lower-case. It counts hits over the whole list instead of stopping at the first, so
// an upstream header left in beside its replacement shows up as "<twice>" and fails the
// comparison. The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string header(const MediaHead& h, const std::string& name) {
  std::string found;
  int n = 0;
  for (const auto& [k, v] : h.headers) {
    std::string lk = k;
    for (auto& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lk == name) {
      found = v;
      ++n;
    }
  }
  return n > 1 ? "<twice>" : n == 0 ? "<none>" : found;
}

// Audio of unknown length with status 200 gets a made-up Content-Length of 1099511627776, and its
// chunking and range headers go. A 206 loses the range headers too but gets no length. A body of
// known length keeps its own numbers, and text/plain keeps its chunked encoding. The mime type is
// recognised in any case, as AUDIO/OGG shows, and passed on as written.
TEST(MediaHead, Table) {
  const HeaderList upstream{{"Content-Type", "audio/mpeg"},
                            {"Transfer-Encoding", "chunked"},
                            {"Accept-Ranges", "bytes"},
                            {"Content-Range", "bytes 0-9/*"},
                            {"Access-Control-Allow-Origin", "https://only.test"},
                            {"access-control-allow-credentials", "true"},
                            {"Content-Security-Policy", "default-src 'none'"},
                            {"Content-Security-Policy-Report-Only", "x"},
                            {"Icy-Name", "Radio"}};
  struct Case {
    const char* what;
    int status;
    HeaderList headers;
    const char* mime;
    bool length_known;
    std::map<std::string, std::string> expect;
    std::optional<long long> length;
  } cases[] = {
      {"radio, 200", 200, upstream, "audio/mpeg", false,
       {{"content-length", "1099511627776"}, {"transfer-encoding", "<none>"},
        {"accept-ranges", "<none>"}, {"content-range", "<none>"}, {"icy-name", "Radio"},
        {"content-type", "audio/mpeg"}},
       kOpenEndedLength},
      {"radio, 206: no made-up length", 206, upstream, "audio/mpeg", false,
       {{"content-length", "<none>"}, {"accept-ranges", "<none>"}},
       std::nullopt},
      {"video of known length", 206,
       {{"Content-Type", "video/mp4"}, {"Content-Length", "10"}, {"Content-Range", "bytes 0-9/100"},
        {"Accept-Ranges", "bytes"}},
       "video/mp4", true,
       {{"content-length", "10"}, {"content-range", "bytes 0-9/100"}, {"accept-ranges", "bytes"}},
       10},
      {"not media: chunked passes", 200, {{"Transfer-Encoding", "chunked"}}, "text/plain", false,
       {{"transfer-encoding", "chunked"}, {"content-type", "text/plain"},
        {"content-length", "<none>"}},
       std::nullopt},
      {"no type at all", 404, {}, "", true, {{"content-type", "<none>"}}, std::nullopt},
      {"upper-case mime", 200, {}, "AUDIO/OGG", false,
       {{"content-type", "AUDIO/OGG"}, {"content-length", "1099511627776"}}, kOpenEndedLength},
  };
  for (const auto& c : cases) {
    MediaHead h = media_response_head(c.status, c.headers, c.mime, c.length_known);
    EXPECT_EQ(h.status, c.status) << c.what;
    EXPECT_EQ(h.length, c.length) << c.what;
    // For status 200, open_ended must be true exactly when the made-up length is expected. For
    // other statuses the row's name decides: "radio, 206" starts with "radio" and must be
    // open-ended although its length is nullopt. Renaming a row or adding a 206 row can therefore
    // change what is checked.
    EXPECT_EQ(h.open_ended, c.status == 200 ? c.length == kOpenEndedLength
                                            : std::string(c.what).rfind("radio", 0) == 0)
        << c.what;
    for (const auto& [name, value] : c.expect) EXPECT_EQ(header(h, name), value) << c.what << " " << name;
    // Every answer is readable from any page and sandboxed as a document.
    EXPECT_EQ(header(h, "access-control-allow-origin"), "*") << c.what;
    EXPECT_EQ(header(h, "access-control-allow-headers"), "*") << c.what;
    EXPECT_EQ(header(h, "access-control-expose-headers"), "*") << c.what;
    // The upstream list spells this header in lower case and the allowed origin in mixed case, so
    // both are gone only if the removal ignores case.
    EXPECT_EQ(header(h, "access-control-allow-credentials"), "<none>") << c.what;
    EXPECT_EQ(header(h, "content-security-policy"), "sandbox") << c.what;
    EXPECT_EQ(header(h, "content-security-policy-report-only"), "<none>") << c.what;
  }
}

}  // namespace
}  // namespace kivo

#include "web/media_route.h"

namespace kivo {
namespace {

// Three places are just enough for a, b and c, so d and then a2 each push one ticket out. A URL
// still held gets its old ticket back instead of taking a second place.
TEST(MediaTickets, MintFindAndBound) {
  MediaTickets t(3);
  auto a = t.mint("http://a.test/1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(t.mint("http://a.test/1"), a);  // the same URL keeps its ticket
  auto b = t.mint("http://a.test/2");
  auto c = t.mint("http://a.test/3");
  // Both are dereferenced below, which needs them to hold a value.
  ASSERT_TRUE(b && c);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*b, *c);
  EXPECT_EQ(t.find(*a), "http://a.test/1");
  EXPECT_EQ(t.find(*c), "http://a.test/3");
  // Full: the oldest goes, and its URL gets a new ticket when asked again.
  auto d = t.mint("http://a.test/4");
  EXPECT_EQ(t.size(), 3u);
  EXPECT_FALSE(t.find(*a));
  EXPECT_EQ(t.find(*d), "http://a.test/4");
  // This second eviction drops b, the next oldest. Age runs from the first mint: a was minted
  // again and looked up before d came and still went first, where a least-recently-used rule would
  // have dropped b instead.
  auto a2 = t.mint("http://a.test/1");
  EXPECT_NE(a2, a);
  EXPECT_FALSE(t.find(*b));
  for (const char* bad : {"", "0", "../etc", "00000000000000000000000000000000"})
    EXPECT_FALSE(t.find(bad)) << bad;
}

// Methods are compared exactly, so "get" fails, while header names match in any case. The names
// counted as hop headers concern one connection or the framing of its body; type and range headers
// describe the content and are not among them.
TEST(MediaRoute, MethodsAndHopHeaders) {
  EXPECT_TRUE(media_route_method_ok("GET"));
  EXPECT_TRUE(media_route_method_ok("HEAD"));
  for (const char* m : {"POST", "get", "PUT", "OPTIONS", ""}) EXPECT_FALSE(media_route_method_ok(m));
  for (const char* h : {"Connection", "Transfer-Encoding", "content-length", "Keep-Alive"})
    EXPECT_TRUE(media_route_hop_header(h)) << h;
  for (const char* h : {"Content-Type", "Content-Range", "Accept-Ranges", "Icy-Name"})
    EXPECT_FALSE(media_route_hop_header(h)) << h;
}

}  // namespace
}  // namespace kivo

#include "web/page_prompts.h"

namespace kivo {
namespace {

// Each device asked for needs its own rule, so cam.test passes for the camera alone but not for
// camera and microphone together, and a proxy rule grants neither. Asking for no device is refused
// even for both.test; a check that merely looped over the devices would let that row through.
TEST(CaptureTrust, BothRulesForBothDevices) {
  const auto rules = parse_media_rules(
      "camera https://both.test\nmicrophone https://both.test\ncamera https://cam.test\n"
      "microphone https://mic.test\nproxy https://proxy.test\ncamera https://frame.test");
  struct Case {
    const char* origin;
    const char* frame;
    bool camera, microphone;
    bool trusted;
  } cases[] = {
      {"file://", "file://", true, true, true},
      {"https://both.test", "https://both.test", true, true, true},
      {"https://cam.test", "https://cam.test", true, false, true},
      {"https://cam.test", "https://cam.test", false, true, false},
      {"https://cam.test", "https://cam.test", true, true, false},
      {"https://mic.test", "https://mic.test", false, true, true},
      {"https://mic.test", "https://mic.test", true, true, false},
      {"https://proxy.test", "https://proxy.test", true, false, false},
      // The frame must be trusted as well as the page.
      {"https://cam.test", "https://other.test", true, false, false},
      {"https://cam.test", "https://frame.test", true, false, true},
      {"file://", "https://other.test", false, true, false},
      {"https://both.test", "https://both.test", false, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capture_trusted(rules, c.origin, c.frame, c.camera, c.microphone), c.trusted)
        << c.origin << " " << c.frame << " " << c.camera << c.microphone;
}


// The title is the bare host, without port, user info or the brackets of an IPv6 address; an
// unclosed bracket leaves no host and gives the app's name. The data: and kivo-media: rows carry
// an http URL further in and must still give "Notes", or the dialog would bear the name of a site
// it does not come from.
TEST(PageDialogs, TitleIsThePagesHostOrTheApp) {
  struct Case {
    const char* url;
    const char* title;
  } cases[] = {
      {"file:///home/a/page.html", "Notes"},
      {"about:blank", "Notes"},
      {"", "Notes"},
      {"http://127.0.0.1:8080/x", "127.0.0.1"},
      {"https://user:pw@example.test/a?b#c", "example.test"},
      {"https://example.test?x=1", "example.test"},
      {"http://[::1]:99/", "::1"},
      {"http://[::1", "Notes"},
      {"data:text/html,http://evil.test/", "Notes"},
      {"kivo-media:?u=https://radio.test/", "Notes"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_dialog_title(c.url, "Notes"), c.title) << c.url;
}

TEST(PageDialogs, ScriptDialogsAndTheCaptureQuestion) {
  // The title is repeated as the message and the page's own text goes into the detail, which keeps
  // the page's words apart from the name of who is asking. The last argument is the starting text
  // of a prompt; an alert drops it and has no cancel label.
  DialogPlan a = script_dialog_plan(ScriptDialog::Alert, "site.test", "hi", "ignored");
  EXPECT_EQ(a.kind, DialogPlan::Alert);
  EXPECT_EQ(a.title, "site.test");
  EXPECT_EQ(a.message, "site.test");
  EXPECT_EQ(a.detail, "hi");
  EXPECT_EQ(a.ok_label, "OK");
  EXPECT_EQ(a.cancel_label, "");
  EXPECT_EQ(a.initial, "");
  DialogPlan c = script_dialog_plan(ScriptDialog::Confirm, "App", "", "");
  EXPECT_EQ(c.kind, DialogPlan::Confirm);
  EXPECT_EQ(c.cancel_label, "Cancel");
  DialogPlan p = script_dialog_plan(ScriptDialog::Prompt, "App", "Name?", "Ann");
  EXPECT_EQ(p.kind, DialogPlan::Prompt);
  EXPECT_EQ(p.initial, "Ann");
  EXPECT_EQ(p.cancel_label, "Cancel");

  struct Q {
    bool camera, microphone;
    const char* detail;
  } qs[] = {
      {true, false, "http://h.test:81 wants to use your camera."},
      {false, true, "http://h.test:81 wants to use your microphone."},
      {true, true, "http://h.test:81 wants to use your camera and microphone."},
  };
  for (const auto& q : qs) {
    // The title holds the host, but the detail gives the full origin, because the same host on
    // another port is a different origin.
    DialogPlan d = capture_question("h.test", "http://h.test:81", q.camera, q.microphone);
    EXPECT_EQ(d.kind, DialogPlan::Confirm);
    EXPECT_EQ(d.title, "h.test");
    EXPECT_EQ(d.detail, q.detail);
    EXPECT_FALSE(d.cancel_label.empty());
  }
}

}  // namespace
}  // namespace kivo
