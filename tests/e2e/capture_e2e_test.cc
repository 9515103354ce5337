// Camera and microphone: pages the app's rules trust get them without a
// question, others only when the person allows it (the fake devices of the
// test setting stand in for real ones).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.h"

namespace kivo::test {
namespace {

using nlohmann::json;

// The page asks for `constraints`; its report: the kinds of the tracks it
// got, or the error's name.
std::string capture_script(const std::string& constraints) {
  return "navigator.mediaDevices.getUserMedia(" + constraints + ").then("
         " s => { const kinds = s.getTracks().map(t => t.kind).sort();"
         "        s.getTracks().forEach(t => t.stop());"
         "        __invoke('capture ' + JSON.stringify({kinds})); },"
         " e => __invoke('capture ' + JSON.stringify({error: e.name})))";
}

json capture_report(Backend& b) {
  while (auto line = b.read_line()) {
    if (line->rfind("CALL ", 0) != 0) continue;
    json call = json::parse(line->substr(line->find(' ', 5) + 1), nullptr, false);
    if (!call.is_array() || !call[0].is_string()) continue;
    std::string text = call[0];
    if (text.rfind("capture ", 0) == 0) return json::parse(text.substr(8));
  }
  return nullptr;
}

TEST(Capture, TrustedOriginsGetTheDevices) {
  HttpProbe site;
  site.serve("/", "<!doctype html><title>site</title><p>site");
  const std::string web = "http://127.0.0.1:" + std::to_string(site.port());
  const std::string both = "{audio: true, video: true}";
  struct Case {
    const char* what;
    bool file_page;
    std::optional<std::string> rules;
    std::string constraints;
    json want;
  } cases[] = {
      {"file page, microphone", true, std::nullopt, "{audio: true}", {{"kinds", {"audio"}}}},
      {"file page, both", true, std::nullopt, both, {{"kinds", {"audio", "video"}}}},
      {"web page, no rules", false, std::nullopt, "{audio: true}", {{"error", "NotAllowedError"}}},
      {"web page, proxy rule only", false, "proxy " + web, "{video: true}",
       {{"error", "NotAllowedError"}}},
      {"web page, camera rule", false, "camera " + web, "{video: true}", {{"kinds", {"video"}}}},
      {"web page, camera rule, both asked", false, "camera " + web, both,
       {{"error", "NotAllowedError"}}},
      {"web page, both rules", false, "camera " + web + "\nmicrophone " + web, both,
       {{"kinds", {"audio", "video"}}}},
      {"web page, microphone by pattern", false, "microphone http://127.0.0.1:*", "{audio: true}",
       {{"kinds", {"audio"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Backend b;
    ASSERT_TRUE(b.start(c.file_page ? page_path("hello.html") : site.url("/"), {},
                        // Untrusted pages are asked; the answer here is no.
                        {{"KIVOJS_MEDIA_ORIGINS", c.rules},
                         {"KIVOJS_TEST_MOCK_CAPTURE", "1"},
                         {"KIVOJS_TEST_AUTODLG", "cancel"}}));
    ASSERT_TRUE(b.wait_page_ready());
    b.send(eval(capture_script(c.constraints)));
    EXPECT_EQ(capture_report(b), c.want);
    b.send("QUIT");
    EXPECT_EQ(b.wait_exit(), 0);
  }
}

// Without devices a trusted page is refused at once, with nothing to ask.
TEST(Capture, NoDevicesNoCapture) {
  Backend b;
  ASSERT_TRUE(b.start(page_path("hello.html"), {}, {{"KIVOJS_TEST_MOCK_CAPTURE", std::nullopt}}));
  ASSERT_TRUE(b.wait_page_ready());
  b.send(eval(capture_script("{audio: true}")));
  json r = capture_report(b);
  ASSERT_TRUE(r.is_object());
  EXPECT_TRUE(r.contains("error")) << r.dump();
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
}

}  // namespace
}  // namespace kivo::test
