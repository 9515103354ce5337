/*
 * Turns speech commands into request objects and settles what the speaking code needs to know:
 * which voice, how fast, and how a language code is spelled. default_voice reduces a locale and
 * hands it to choose_voice, so both share one matching order and return an index into the caller's
 * list. No state is kept between calls.
 */
#include "services/speech.h"

#include <cmath>

#include "core/numbers.h"
#include "core/wire.h"

namespace kivo {

bool parse_say(std::string_view line, std::unique_ptr<Req>& out) {
  const std::string_view rest = line.substr(4);
  const size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  auto r = std::make_unique<SayReq>();
  r->qid = rest.substr(0, sp);
  const auto f = split_tabs(rest.substr(sp + 1));
  r->text = wire_unescape(f[0]);
  if (f.size() > 1) r->voice = wire_unescape(f[1]);
  if (f.size() > 2) {
    std::string_view s = f[2];
    double v = 0;
    // A malformed, infinite or NaN rate does not reject the request; the rate stays 0, which means
    // the default.
    if (scan_double(s, v) && std::isfinite(v)) r->rate = v;
  }
  out = std::move(r);
  return true;
}

bool parse_voices(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<VoicesReq>();
  r->qid = line.substr(7);
  out = std::move(r);
  return true;
}

namespace {

std::string folded(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

}  // namespace

// Each pass covers the whole list before the next begins, so an identifier match late in the list
// beats a language match early in it.
int choose_voice(const std::vector<Voice>& voices, std::string_view wanted) {
  if (wanted.empty()) return -1;
  const std::string w = folded(wanted);
  for (size_t i = 0; i < voices.size(); ++i)
    if (folded(voices[i].id) == w) return static_cast<int>(i);
  for (size_t i = 0; i < voices.size(); ++i)
    if (folded(voices[i].lang) == w) return static_cast<int>(i);
  // The added "-" lets "en" match "en-US" but not a longer code such as "eng-x". A wanted code
  // that already has a region is not widened here.
  if (w.find('-') == std::string::npos)
    for (size_t i = 0; i < voices.size(); ++i)
      if (folded(voices[i].lang).rfind(w + "-", 0) == 0) return static_cast<int>(i);
  return -1;
}

int default_voice(const std::vector<Voice>& voices, std::string_view locale) {
  // Cuts the encoding and modifier: "de_DE.UTF-8" becomes "de_DE", tried whole first and then as
  // "de".
  const size_t end = locale.find_first_of(".@");
  if (end != std::string_view::npos) locale = locale.substr(0, end);
  if (locale.empty() || locale == "C" || locale == "POSIX") return -1;
  const int full = choose_voice(voices, locale);
  if (full >= 0) return full;
  const size_t sep = locale.find_first_of("_-");
  return sep == std::string_view::npos ? -1 : choose_voice(voices, locale.substr(0, sep));
}

int words_per_minute(double rate) {
  // Written as a negation so that NaN also gives 80.
  if (!(rate > 0)) return 80;
  if (rate >= 1) return 450;
  // A rate of 0.25 gives 80 + 95 * 0.5 = 127.5, rounded to 128.
  const double wpm = rate <= 0.5 ? 80 + (175 - 80) * rate / 0.5 : 175 + (450 - 175) * (rate - 0.5) / 0.5;
  return static_cast<int>(std::lround(wpm));
}

std::string language_tag(std::string_view code) {
  std::string out;
  size_t part = 0, start = 0;
  // The "<=" gives a trailing separator its empty last part, so "en-" keeps its dash.
  while (start <= code.size()) {
    size_t dash = code.find_first_of("-_", start);
    if (dash == std::string_view::npos) dash = code.size();
    std::string p(code.substr(start, dash - start));
    const bool letters = !p.empty() && p.find_first_not_of(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos;
    for (char& c : p) {
      // Only a two-letter part after the first is a region in capitals; other parts become lower
      // case.
      const bool up = part > 0 && p.size() == 2 && letters;
      if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (part > 0) out += '-';
    out += p;
    ++part;
    start = dash + 1;
  }
  return out;
}

std::string voices_json(const std::vector<Voice>& voices) {
  std::string out = "{\"ok\":true,\"voices\":[";
  for (size_t i = 0; i < voices.size(); ++i) {
    if (i) out += ',';
    out += "{\"id\":" + json_escape(voices[i].id) + ",\"name\":" + json_escape(voices[i].name) +
           ",\"lang\":" + json_escape(voices[i].lang) + ",\"quality\":\"default\"}";
  }
  return out + "]}";
}

std::string say_json(bool ok) { return ok ? "{\"ok\":true}" : "{\"ok\":false}"; }

}  // namespace kivo
