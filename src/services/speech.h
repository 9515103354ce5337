// "SAY", "SAYSTOP" and "VOICES": speaking text with the system's voices.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"

namespace kivo {

struct SayReq : Req {
  std::string qid;
  std::string text;
  std::string voice;  // an identifier or a language code; empty: the default
  double rate = 0;    // 0 to 1; 0 or less keeps the default
};
struct VoicesReq : Req {
  std::string qid;
};

bool parse_say(std::string_view line, std::unique_ptr<Req>& out);
bool parse_voices(std::string_view line, std::unique_ptr<Req>& out);

struct Voice {
  std::string id;    // what the engine selects it by
  std::string name;
  std::string lang;  // "en-US"
};

// The voice asked for: one with that identifier, else one for that
// language code (case and "-" or "_" do not matter; a bare language takes
// its first regional voice), else none (-1), which means the default voice.
int choose_voice(const std::vector<Voice>& voices, std::string_view wanted);

// The voice for someone whose locale is `locale` ("de_DE.UTF-8",
// "pt_BR@x", "C"): one for that language and region, else for the
// language, else -1 (the engine's own default).
int default_voice(const std::vector<Voice>& voices, std::string_view locale);

// The rate scale 0..1 in words per minute: 0 is 80, 0.5 the usual 175,
// 1 is 450, in between on straight lines; outside clamped.
int words_per_minute(double rate);

// A language code as pages know them: "en-us" is "en-US", "en-029" stays,
// "en-gb-scotland" is "en-GB-scotland".
std::string language_tag(std::string_view code);

// {"ok":true,"voices":[{"id":..,"name":..,"lang":..,"quality":"default"},..]}
std::string voices_json(const std::vector<Voice>& voices);
// {"ok":true} or {"ok":false}
std::string say_json(bool ok);

void do_say(webview_t w, std::unique_ptr<Req> req);
void do_saystop(webview_t w, std::unique_ptr<Req> req);
void do_voices(webview_t w, std::unique_ptr<Req> req);

}  // namespace kivo
