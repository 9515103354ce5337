// Remote media through the kivo-media: scheme: who may use it, what reaches
// the upstream server, what comes back to the page, and that a page that
// stops listening stops the upstream transfer. The test serves the
// upstream itself (HttpProbe) and reads the page's results back over the
// bridge.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>

#include "fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string media_url(const std::string& upstream) {
  std::string out = "kivo-media://proxy/?u=";
  for (unsigned char c : upstream) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Waits for the page's report `tag` (sent as "tag " + JSON) and gives its
// JSON; null when it never came.
json page_report(Backend& b, const std::string& tag) {
  while (auto line = b.read_line()) {
    if (line->rfind("CALL ", 0) != 0) continue;
    json call = json::parse(line->substr(line->find(' ', 5) + 1), nullptr, false);
    if (!call.is_array() || !call[0].is_string()) continue;
    std::string text = call[0];
    if (text.rfind(tag + " ", 0) == 0) return json::parse(text.substr(tag.size() + 1));
  }
  return nullptr;
}

// Page script: fetches `url` with `init` and reports status, the headers
// the test names and the body as hex (or the error's name) under `tag`.
std::string fetch_script(const std::string& tag, const std::string& url,
                         const std::string& init = "{}") {
  return "(async () => { const r = {}; try {"
         " const res = await fetch(" + json(url).dump() + ", " + init + ");"
         " r.status = res.status; r.headers = {};"
         " for (const [k, v] of res.headers) r.headers[k] = v;"
         " const bytes = new Uint8Array(await res.arrayBuffer());"
         " r.hex = Array.from(bytes, b => b.toString(16).padStart(2, '0')).join('');"
         " } catch (e) { r.error = e.name; }"
         " __invoke(" + json(tag + " ").dump() + " + JSON.stringify(r)); })()";
}

std::string hex(const std::string& bytes) {
  std::string out;
  char buf[3];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

const std::string kRefusedSuffix =
    " (not trusted: allow media.proxy in kivojs.json \"api\".origins)";

std::string quit_and_stderr(Backend& b) {
  b.send("QUIT");
  b.wait_exit();
  return b.launcher().stderr_text();
}

// A page loaded from a file uses the proxy with no rules at all; the
// page's Range goes upstream with its user agent and nothing else of the
// page's, and the 206 with its range comes back, readable across origins.
TEST(MediaScheme, FilePageRangeAndHeaders) {
  HttpProbe up;
  HttpProbe::Response clip;
  clip.ranged = true;
  clip.body = "abcdefghijklmnopqrstuvwxyz";
  clip.headers = {{"Content-Type", "audio/wav"},
                  {"Accept-Ranges", "bytes"},
                  {"Access-Control-Allow-Origin", "https://only.example"},
                  {"Content-Security-Policy", "default-src 'none'"},
                  {"X-Upstream", "kept"}};
  up.respond("/clip.wav", clip);
  Backend b;
  ASSERT_TRUE(b.start(page_path("hello.html"), {}, {{"KIVOJS_MEDIA_ORIGINS", std::nullopt}}));
  ASSERT_TRUE(b.wait_page_ready());
  b.send(eval(fetch_script("range", media_url(up.url("/clip.wav?x=1")),
                           "{headers: {Range: 'bytes=2-5', 'X-Page': 'secret'}}")));
  json r = page_report(b, "range");
  ASSERT_TRUE(r.is_object());
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["status"], 206);
  EXPECT_EQ(r["hex"], hex("cdef"));
  EXPECT_EQ(r["headers"]["content-range"], "bytes 2-5/26");
  EXPECT_EQ(r["headers"]["access-control-allow-origin"], "*");
  EXPECT_EQ(r["headers"]["content-security-policy"], "sandbox");
  EXPECT_EQ(r["headers"]["x-upstream"], "kept");

  auto req = up.wait_request("/clip.wav");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->target, "/clip.wav?x=1");
  EXPECT_EQ(req->headers["range"], "bytes=2-5");
  EXPECT_NE(req->headers["user-agent"].find("AppleWebKit"), std::string::npos);
  for (const char* never : {"x-page", "origin", "referer", "cookie", "accept-encoding"})
    EXPECT_EQ(req->headers.count(never), 0u) << never;
  EXPECT_EQ(quit_and_stderr(b).find("kivo-media proxy refused"), std::string::npos);
}

// A page on a web server is refused (no upstream traffic, a diagnostic)
// unless a proxy rule matches its whole origin.
TEST(MediaScheme, WebPageNeedsAMatchingRule) {
  HttpProbe up;
  up.serve("/a.bin", "upstream bytes", "application/octet-stream");
  HttpProbe site;
  site.serve("/", "<!doctype html><title>site</title><p>site");
  const std::string origin = "http://127.0.0.1:" + std::to_string(site.port());
  struct Case {
    std::optional<std::string> rules;
    bool served;
  } cases[] = {
      {std::nullopt, false},
      {"proxy http://127.0.0.1:*", true},
      {"camera http://127.0.0.1:*\nmicrophone http://127.0.0.1:*", false},
      {"proxy http://127.0.0.1", false},
      {"proxy " + origin, true},
      {"proxy http://localhost:*\nproxy " + origin + "\n", true},
      {"proxy " + origin + "/", false},
      {"proxy http://127.0.0.1:*9", site.port() % 10 == 9},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules ? *c.rules : "(unset)");
    const std::string tag = "web" + std::to_string(++n);
    const std::string path = "/a.bin?n=" + std::to_string(n);
    Backend b;
    ASSERT_TRUE(b.start(site.url("/"), {}, {{"KIVOJS_MEDIA_ORIGINS", c.rules}}));
    ASSERT_TRUE(b.wait_page_ready());
    b.send(eval(fetch_script(tag, media_url(up.url(path)))));
    json r = page_report(b, tag);
    ASSERT_TRUE(r.is_object());
    const std::string err = quit_and_stderr(b);
    const std::string line = "kivojs: kivo-media proxy refused for " + origin + kRefusedSuffix;
    if (c.served) {
      EXPECT_EQ(r["hex"], hex("upstream bytes")) << r.dump();
      EXPECT_EQ(err.find("proxy refused"), std::string::npos) << err;
    } else {
      EXPECT_EQ(r["error"], "TypeError") << r.dump();
      EXPECT_NE(err.find(line + "\n"), std::string::npos) << err;
      EXPECT_TRUE(up.requests(path).empty());
    }
  }
}

// Requests that fail before any upstream traffic: a frame navigating to
// the proxy (whatever the rules), and a "u" that is not http(s).
TEST(MediaScheme, DocumentLoadsAndBadUpstreams) {
  HttpProbe up;
  up.serve("/x", "x", "text/plain");
  Backend b;
  ASSERT_TRUE(b.start(page_path("hello.html"), {},
                      {{"KIVOJS_MEDIA_ORIGINS", "proxy *"}}));
  ASSERT_TRUE(b.wait_page_ready());
  struct Case {
    std::string url;
  } bad[] = {
      {media_url("ftp://127.0.0.1:" + std::to_string(up.port()) + "/x")},
      {"kivo-media://proxy/"},
      {"kivo-media://proxy/?v=" + media_url(up.url("/x")).substr(22)},
      {media_url(up.url("/x")) + "&u=" + media_url("file:///etc/passwd").substr(22)},
      {media_url("not a url")},
  };
  int n = 0;
  for (const auto& c : bad) {
    SCOPED_TRACE(c.url);
    const std::string tag = "bad" + std::to_string(++n);
    b.send(eval(fetch_script(tag, c.url)));
    json r = page_report(b, tag);
    EXPECT_EQ(r["error"], "TypeError") << r.dump();
  }
  // The last "u" wins when it is the good one.
  b.send(eval(fetch_script("last", "kivo-media://proxy/?u=" + media_url("ftp://x/").substr(22) +
                                       "&u=" + media_url(up.url("/x")).substr(22))));
  EXPECT_EQ(page_report(b, "last")["hex"], hex("x"));

  b.send(eval("const f = document.createElement('iframe');"
              "f.src = " + json(media_url(up.url("/x?frame"))).dump() + ";"
              "document.body.appendChild(f);"));
  EXPECT_TRUE(poll_until([&] {
    return b.launcher().stderr_text().find("kivojs: kivo-media proxy refused for file:// "
                                           "(document load)\n") != std::string::npos;
  }, 15s)) << b.launcher().stderr_text();
  const std::string err = quit_and_stderr(b);
  EXPECT_EQ(err.find(kRefusedSuffix), std::string::npos) << err;
  EXPECT_TRUE(up.requests("/x?frame").empty());
  EXPECT_EQ(up.requests("/x").size(), 1u);  // only the good last "u"
}

// A live stream (audio, no length): announced as 2^40 bytes with the
// range headers dropped when it answers 200, passed as it is when it
// answers 206. Cancelling the reader closes the upstream connection.
TEST(MediaScheme, LiveStreamsAndStopsAfterTheHead) {
  HttpProbe up;
  HttpProbe::Response radio;
  radio.endless = true;
  radio.headers = {{"Content-Type", "audio/mpeg"},
                   {"Accept-Ranges", "bytes"},
                   {"Access-Control-Allow-Origin", "https://radio.example"}};
  up.respond("/radio", radio);
  radio.status = 206;
  radio.headers.push_back({"Content-Range", "bytes 0-/*"});
  up.respond("/radio206", radio);
  Backend b;
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(b.wait_page_ready());
  struct Case {
    std::string path;
    int status;
    json length;
    json accept_ranges;
  } cases[] = {
      {"/radio", 200, "1099511627776", nullptr},
      {"/radio206", 206, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    b.send(eval(
        "(async () => { const r = {}; try {"
        " const res = await fetch(" + json(media_url(up.url(c.path))).dump() + ");"
        " r.status = res.status; r.length = res.headers.get('content-length');"
        " r.ranges = res.headers.get('accept-ranges');"
        " r.acao = res.headers.get('access-control-allow-origin');"
        " const reader = res.body.getReader(); let got = 0;"
        " while (got < 20000) { const { value, done } = await reader.read(); if (done) break;"
        "   got += value.length; }"
        " r.got = got; await reader.cancel();"
        " } catch (e) { r.error = e.name + ': ' + e.message; }"
        " __invoke('radio ' + JSON.stringify(r)); })()"));
    json r = page_report(b, "radio");
    ASSERT_TRUE(r.is_object());
    EXPECT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["length"], c.length);
    EXPECT_EQ(r["ranges"], c.accept_ranges);
    EXPECT_EQ(r["acao"], "*");
    EXPECT_GE(r["got"].get<int>(), 20000);
    EXPECT_TRUE(up.wait_client_closed(c.path)) << "the upstream stream was never closed";
  }
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
}

// A page that gives up before the upstream answered: the upstream
// connection is closed, nothing is left downloading.
TEST(MediaScheme, StopBeforeTheHeadClosesTheUpstream) {
  HttpProbe up;
  HttpProbe::Response slow;
  slow.stall = true;
  up.respond("/slow", slow);
  Backend b;
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(b.wait_page_ready());
  b.send(eval("window.ac = new AbortController();"
              "fetch(" + json(media_url(up.url("/slow"))).dump() + ", {signal: ac.signal})"
              ".catch(e => __invoke('aborted ' + JSON.stringify(e.name)));"));
  ASSERT_TRUE(up.wait_request("/slow"));
  b.send(eval("ac.abort()"));
  EXPECT_EQ(page_report(b, "aborted"), "AbortError");
  EXPECT_TRUE(up.wait_client_closed("/slow")) << "the upstream request was left open";
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
}

// Compressed bodies reach the page byte for byte, under the upstream's own
// encoding header: the proxy neither asks for nor undoes compression.
TEST(MediaScheme, CompressedBodiesPassUnchanged) {
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\xce\x2c\xcb\x57\x48\xaf\xca\x2c\x50\x48\xca"
      "\x4f\xa9\x54\xc8\x1e\xe5\xe2\xe6\x02\x00\xb5\x97\x75\xa6\x2c\x01\x00\x00",
      40);
  HttpProbe up;
  HttpProbe::Response r;
  r.body = gz;
  r.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Encoding", "gzip"}};
  up.respond("/body.gz", r);
  Backend b;
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(b.wait_page_ready());
  b.send(eval(fetch_script("gz", media_url(up.url("/body.gz")))));
  json got = page_report(b, "gz");
  EXPECT_EQ(got["hex"], hex(gz)) << got.dump();
  auto req = up.wait_request("/body.gz");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->headers.count("accept-encoding"), 0u) << req->headers["accept-encoding"];
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
}

// The rules come from KIVOJS_MEDIA_ORIGINS when it is set at all, even
// empty; otherwise from the bundle's KivojsMediaOrigins.
TEST(MediaScheme, BundleKeyUnlessTheVariableIsSet) {
  HttpProbe up;
  up.serve("/b.bin", "bundle rule", "application/octet-stream");
  HttpProbe site;
  site.serve("/", "<!doctype html><title>site</title><p>site");
  const std::string dir = make_temp_dir();
  // Not an .app: the launcher runs in development mode and still reads the
  // Info.plist of the folder it sits in.
  const std::string root = dir + "/Plain";
  write_file(root + "/Contents/Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
             "<key>KivojsMediaOrigins</key><string>proxy http://127.0.0.1:*</string>\n"
             "</dict></plist>\n");
  fs::create_directories(root + "/Contents/MacOS");
  fs::copy_file(launcher_path(), root + "/Contents/MacOS/kivo-launcher");
  fs::copy(fs::path(launcher_path()).parent_path() / "webext", root + "/Contents/MacOS/webext");
  struct Case {
    std::optional<std::string> var;
    bool served;
  } cases[] = {{std::nullopt, true}, {"", false}, {"proxy http://localhost:*", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var ? "\"" + *c.var + "\"" : "(unset)");
    const std::string tag = "bundle" + std::to_string(++n);
    Backend b;
    Process p({root + "/Contents/MacOS/kivo-launcher", site.url("/"), b.socket_path()},
              {{"KIVOJS_MEDIA_ORIGINS", c.var}, {"NO_AT_BRIDGE", "1"},
               {"XDG_DATA_HOME", b.dir() + "/xdg-data"}, {"XDG_CACHE_HOME", b.dir() + "/xdg-cache"}});
    ASSERT_TRUE(b.accept());
    ASSERT_TRUE(b.wait_page_ready());
    b.send(eval(fetch_script(tag, media_url(up.url("/b.bin?" + tag)))));
    json r = page_report(b, tag);
    if (c.served) {
      EXPECT_EQ(r["hex"], hex("bundle rule")) << r.dump();
    } else {
      EXPECT_EQ(r["error"], "TypeError") << r.dump();
    }
    b.send("QUIT");
    EXPECT_EQ(p.wait_exit(), 0);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

// A WAV file of a loud sine tone: `seconds` of 16-bit mono at 8 kHz.
std::string sine_wav(int seconds) {
  const uint32_t rate = 8000, samples = rate * static_cast<uint32_t>(seconds);
  std::string out;
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i)); };
  auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) out += static_cast<char>(v >> (8 * i)); };
  out += "RIFF";
  u32(36 + samples * 2);
  out += "WAVEfmt ";
  u32(16); u16(1); u16(1); u32(rate); u32(rate * 2); u16(2); u16(16);
  out += "data";
  u32(samples * 2);
  for (uint32_t i = 0; i < samples; ++i)
    u16(static_cast<uint16_t>(static_cast<int16_t>(20000 * std::sin(2 * M_PI * 440 * i / rate))));
  return out;
}

// A WAV of `seconds` of the same tone made as it is read, for files too
// long to keep.
HttpProbe::Response long_wav_response(int seconds) {
  const std::string head = sine_wav(0);
  const std::string period = sine_wav(1).substr(head.size());  // 440 Hz fits 1 s exactly
  const uint32_t data = 16000u * static_cast<uint32_t>(seconds);
  std::string h = head;
  auto put32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) h[at + i] = static_cast<char>(v >> (8 * i)); };
  put32(4, 36 + data);
  put32(40, data);
  HttpProbe::Response r;
  r.ranged = true;
  r.length = h.size() + data;
  r.make = [h, period](size_t from, size_t count) {
    std::string out;
    out.reserve(count);
    for (size_t i = from; i < from + count; ++i)
      out += i < h.size() ? h[i] : period[(i - h.size()) % period.size()];
    return out;
  };
  r.headers = {{"Content-Type", "audio/wav"}, {"Accept-Ranges", "bytes"}};
  return r;
}

HttpProbe::Response wav_response(int seconds) {
  HttpProbe::Response r;
  r.ranged = true;
  r.body = sine_wav(seconds);
  r.headers = {{"Content-Type", "audio/wav"}, {"Accept-Ranges", "bytes"}};
  return r;
}

// Where an element ended up and what it did: its src, crossorigin, and the
// first of loadedmetadata or error.
std::string element_report_script(const std::string& tag, const std::string& find) {
  return "(() => { const a = " + find + "; const r = {};"
         " const done = (what) => { if (r.what) return; r.what = what;"
         "  r.src = a.currentSrc || a.getAttribute('src'); r.cors = a.getAttribute('crossorigin');"
         "  r.code = a.error ? a.error.code : 0;"
         "  __invoke(" + json(tag + " ").dump() + " + JSON.stringify(r)); };"
         " if (a.readyState >= 1) done('loadedmetadata');"
         " a.addEventListener('loadedmetadata', () => done('loadedmetadata'));"
         " a.addEventListener('error', () => done('error'));"
         " if (a.error) done('error'); })()";
}

bool is_route(const std::string& url) {
  static const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return false;
  size_t slash = url.find('/', prefix.size());
  return slash != std::string::npos && url.size() - slash - 1 == 32 &&
         url.find_first_not_of("0123456789abcdef", slash + 1) == std::string::npos;
}

// Media elements play proxied URLs through the loopback route, however the
// URL was given: markup, a <source> child, a src set from script.
TEST(MediaRoute, ElementsPlayThroughTheRoute) {
  HttpProbe up;
  up.respond("/tone.wav", wav_response(2));
  const std::string u = media_url(up.url("/tone.wav"));
  struct Case {
    const char* what;
    std::string markup;
    std::string script;  // run after load; "" for none
    std::string find;
  } cases[] = {
      {"markup", "<audio id=a src='" + u + "&n=1'></audio>", "", "document.getElementById('a')"},
      {"source", "<audio id=a><source src='" + u + "&n=2' type='audio/wav'></audio>", "",
       "document.getElementById('a')"},
      {"script", "<audio id=a></audio>",
       "document.getElementById('a').src = " + json(u + "&n=3").dump() + ";",
       "document.getElementById('a')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = make_temp_dir();
    write_file(dir + "/page.html", "<!doctype html><title>media</title>" + c.markup);
    Backend b;
    ASSERT_TRUE(b.start(dir + "/page.html"));
    ASSERT_TRUE(b.wait_page_ready());
    if (!c.script.empty()) b.send(eval(c.script));
    b.send(eval(element_report_script("el", c.find)));
    json r = page_report(b, "el");
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["what"], "loadedmetadata") << r.dump();
    EXPECT_TRUE(is_route(r["src"].get<std::string>())) << r.dump();
    EXPECT_EQ(r["cors"], "anonymous");
    auto req = up.wait_request("/tone.wav");
    ASSERT_TRUE(req);
    EXPECT_NE(req->headers["user-agent"].find("AppleWebKit"), std::string::npos);
    b.send("QUIT");
    EXPECT_EQ(b.wait_exit(), 0);
    fs::remove_all(dir);
  }
}


// What a raw request to the loopback route gets: the status line.
std::string raw_status(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    while (got.find("\r\n") == std::string::npos && ::poll(&p, 1, 15000) == 1) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

// A page that may not use the proxy gets no loopback URL: its element
// fails on the kivo-media: URL, nothing reaches the upstream, and the
// refusal is written. A ticket nobody was given finds nothing, and
// only GET and HEAD are served.
TEST(MediaRoute, UntrustedPagesAndUnknownTickets) {
  HttpProbe up;
  up.respond("/tone.wav", wav_response(1));
  HttpProbe site;
  site.serve("/", "<!doctype html><title>site</title><audio id=a src='" +
                      media_url(up.url("/tone.wav?untrusted")) + "'></audio>");
  {
    Backend b;
    ASSERT_TRUE(b.start(site.url("/"), {}, {{"KIVOJS_MEDIA_ORIGINS", "camera *\nmicrophone *"}}));
    ASSERT_TRUE(b.wait_page_ready());
    b.send(eval(element_report_script("el", "document.getElementById('a')")));
    json r = page_report(b, "el");
    EXPECT_EQ(r["what"], "error") << r.dump();
    EXPECT_EQ(r["code"], 4);
    EXPECT_EQ(r["src"].get<std::string>().rfind("kivo-media:", 0), 0u) << r.dump();
    const std::string err = quit_and_stderr(b);
    const std::string line = "kivojs: kivo-media proxy refused for http://127.0.0.1:" +
                             std::to_string(site.port()) + kRefusedSuffix + "\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_TRUE(up.requests("/tone.wav").empty());
  }
  const std::string dir = make_temp_dir();
  write_file(dir + "/page.html", "<!doctype html><title>media</title><audio id=a src='" +
                                     media_url(up.url("/tone.wav?trusted")) + "'></audio>");
  Backend b;
  ASSERT_TRUE(b.start(dir + "/page.html"));
  ASSERT_TRUE(b.wait_page_ready());
  b.send(eval(element_report_script("el", "document.getElementById('a')")));
  json r = page_report(b, "el");
  const std::string route = r["src"];
  ASSERT_TRUE(is_route(route)) << r.dump();
  const int port = std::stoi(route.substr(17, route.find('/', 17) - 17));
  const std::string ticket = route.substr(route.rfind('/') + 1);
  std::string other = ticket;
  other[0] = other[0] == '0' ? '1' : '0';
  const size_t before = up.requests("/tone.wav").size();
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET /" + other + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /" + ticket + "/x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /" + ticket + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"HEAD /" + ticket + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_status(port, c.request), c.status) << c.request;
  // Only the HEAD went upstream, as a HEAD.
  auto seen = up.requests("/tone.wav");
  ASSERT_EQ(seen.size(), before + 1);
  EXPECT_EQ(seen.back().method, "HEAD");
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
  fs::remove_all(dir);
}


// Playing reads the real samples through an audio graph (the route answers
// every origin, the element asks anonymously), and a seek far ahead asks
// the upstream for that range instead of fetching from the start.
TEST(MediaRoute, AudioGraphReadsSamplesAndSeeksUseRanges) {
  HttpProbe up;
  up.respond("/long.wav", long_wav_response(4 * 3600));
  const std::string dir = make_temp_dir();
  write_file(dir + "/page.html",
             "<!doctype html><title>media</title><audio id=a preload=auto></audio>");
  Backend b;
  ASSERT_TRUE(b.start(dir + "/page.html"));
  ASSERT_TRUE(b.wait_page_ready());
  b.send(eval(
      "(async () => { const r = {}; try {"
      " const a = document.getElementById('a');"
      " a.src = kivo.proxyURL(" + json(up.url("/long.wav")).dump() + ");"
      " a.addEventListener('error', () => { r.errorEvent = true; });"
      " const ctx = new AudioContext(); const an = ctx.createAnalyser();"
      " ctx.createMediaElementSource(a).connect(an); an.connect(ctx.destination);"
      " await a.play(); r.played = true;"
      " const buf = new Float32Array(an.fftSize); let peak = 0;"
      " for (let i = 0; i < 200 && peak < 0.05; ++i) {"
      "   await new Promise(res => setTimeout(res, 25)); an.getFloatTimeDomainData(buf);"
      "   for (const v of buf) peak = Math.max(peak, Math.abs(v)); }"
      " r.peak = peak; r.src = a.currentSrc;"
      " } catch (e) { r.error = e.name + ': ' + e.message; }"
      " __invoke('graph ' + JSON.stringify(r)); })()"));
  json r = page_report(b, "graph");
  ASSERT_TRUE(r.is_object());
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_FALSE(r.contains("errorEvent")) << r.dump();
  EXPECT_TRUE(is_route(r.value("src", ""))) << r.dump();
  EXPECT_GT(r.value("peak", 0.0), 0.05) << "the graph heard silence: " << r.dump();

  const size_t before = up.requests("/long.wav").size();
  b.send(eval("(() => { const a = document.getElementById('a');"
              " a.addEventListener('seeked', () => __invoke('seeked ' + a.currentTime), {once: true});"
              " a.currentTime = 3 * 3600; })()"));
  EXPECT_TRUE(page_report(b, "seeked").is_number());
  auto seen = up.requests("/long.wav");
  ASSERT_GT(seen.size(), before) << "the seek asked nothing upstream";
  // The player may also have gone on buffering near the start meanwhile;
  // what matters is that the seek's data was asked for where it is, and
  // nothing was fetched from the start again.
  bool far = false;
  for (size_t i = before; i < seen.size(); ++i) {
    const std::string range = seen[i].headers["range"];
    ASSERT_EQ(range.rfind("bytes=", 0), 0u) << "a whole refetch after the seek";
    const unsigned long long from = std::stoull(range.substr(6));
    EXPECT_NE(from, 0u) << "a whole refetch after the seek";
    far = far || from > 2ull * 3600 * 16000;
  }
  EXPECT_TRUE(far) << "the seek's range was not asked for";
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
  fs::remove_all(dir);
}

// An internet radio through the route: no length upstream, none to the
// player either, which plays it without looking for its end; when the page
// lets it go the upstream connection is closed.
TEST(MediaRoute, LiveStreamPlaysAndStopsUpstream) {
  HttpProbe up;
  // A stream's WAV head gives no data size (all ones), as live encoders
  // write it.
  HttpProbe::Response radio = long_wav_response(3600);
  radio.make = [make = radio.make](size_t from, size_t count) {
    std::string out = make(from, count);
    for (size_t i = from; i < from + count && i < 44; ++i)
      if ((i >= 4 && i < 8) || i >= 40) out[i - from] = '\xff';
    return out;
  };
  radio.endless = true;
  radio.ranged = false;
  radio.headers = {{"Content-Type", "audio/wav"}, {"Icy-Name", "Tone FM"}};
  up.respond("/radio.wav", radio);
  const std::string dir = make_temp_dir();
  write_file(dir + "/page.html", "<!doctype html><title>radio</title><audio id=a src='" +
                                     media_url(up.url("/radio.wav")) + "'></audio>");
  Backend b;
  ASSERT_TRUE(b.start(dir + "/page.html"));
  ASSERT_TRUE(b.wait_page_ready());
  b.send(eval(element_report_script("el", "document.getElementById('a')")));
  json r = page_report(b, "el");
  EXPECT_EQ(r["what"], "loadedmetadata") << r.dump();
  EXPECT_TRUE(is_route(r.value("src", ""))) << r.dump();
  ASSERT_TRUE(up.wait_request("/radio.wav"));
  b.send(eval("(() => { const a = document.getElementById('a'); a.pause();"
              " a.removeAttribute('src'); a.load(); })()"));
  EXPECT_TRUE(up.wait_client_closed("/radio.wav")) << "the radio kept streaming upstream";
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
  fs::remove_all(dir);
}

// An upstream that cannot be reached: the route answers 502 (before any
// head was sent) and the element reports an error.
TEST(MediaRoute, UnreachableUpstreamIsABadGateway) {
  // A port that was free a moment ago: nothing listens on it.
  int dead_port;
  {
    HttpProbe gone;
    dead_port = gone.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port) + "/x.wav";
  const std::string dir = make_temp_dir();
  write_file(dir + "/page.html", "<!doctype html><title>media</title><audio id=a src='" +
                                     media_url(dead) + "'></audio>");
  Backend b;
  ASSERT_TRUE(b.start(dir + "/page.html"));
  ASSERT_TRUE(b.wait_page_ready());
  b.send(eval(element_report_script("el", "document.getElementById('a')")));
  json r = page_report(b, "el");
  EXPECT_EQ(r["what"], "error") << r.dump();
  const std::string route = r.value("src", "");
  ASSERT_TRUE(is_route(route)) << r.dump();
  const int port = std::stoi(route.substr(17, route.find('/', 17) - 17));
  EXPECT_EQ(raw_status(port, "GET " + route.substr(route.find('/', 17)) + " HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.1 502 Bad Gateway");
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kivo::test
