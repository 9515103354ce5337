/*
 * Turns a NOWPLAYING line into a request, its JSON into a NowPlaying, and the desktop's controls
 * back into MEDIAKEY lines. parse_nowplaying just unescapes the text; read_nowplaying interprets
 * it later. A description is a snapshot: position_after projects it forward by the seconds since
 * publication, and jumped compares two such projections to tell a seek from ordinary playing.
 * Nothing here keeps state, so callers hold the last description and its time.
 */
#include "services/nowplaying.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <limits>

#include "core/wire.h"

namespace kivo {

bool parse_nowplaying(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<NowPlayingReq>();
  // The word takes 10 characters and its separator one. A bare line leaves json empty, which
  // read_nowplaying takes as "clear".
  if (line.size() > 10) r->json = wire_unescape(line.substr(11));
  out = std::move(r);
  return true;
}

NowPlaying read_nowplaying(std::string_view json) {
  NowPlaying np;
  if (json.empty() || json == "clear") {
    np.clear = true;
    return np;
  }
  // With exceptions off, bad JSON yields a discarded value, which the object test below turns away
  // with clear still false.
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object()) return np;
  const auto text = [&doc](const char* key) -> std::optional<std::string> {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto number = [&doc](const char* key) -> std::optional<double> {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  };
  np.title = text("title");
  np.artist = text("artist");
  np.album = text("album");
  np.duration = number("duration");
  np.elapsed = number("elapsed");
  const auto playing = doc.find("playing");
  np.playing = playing != doc.end() && playing->is_boolean() && playing->get<bool>();
  return np;
}

// Elapsed and playing are left out, so pausing or seeking keeps the track.
bool same_track(const NowPlaying& a, const NowPlaying& b) {
  return a.clear == b.clear && a.title == b.title && a.artist == b.artist && a.album == b.album &&
         a.duration == b.duration;
}

bool jumped(const NowPlaying& prev, double since_s, const NowPlaying& next) {
  if (prev.clear || next.clear || !same_track(prev, next)) return false;
  // A second's leeway: the app's own clock and ours drift apart a little.
  const double diff = position_after(next, 0) - position_after(prev, since_s);
  // If prev was playing at 10 s and 5 s have passed, 15 is expected: a next of 15.8 is no jump,
  // one of 40 is.
  return diff > 1 || diff < -1;
}

int64_t to_micros(double seconds) {
  // Written as a negation so that NaN, which fails every ordering comparison, also gives 0.
  if (!(seconds > 0)) return 0;
  const double us = seconds * 1e6;
  // Checked before rounding, because llround has no defined result past the int64_t range, about
  // 9.22e18.
  if (us >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(std::llround(us));
}

double position_after(const NowPlaying& np, double since_s) {
  double pos = np.elapsed.value_or(0);
  if (np.playing && since_s > 0) pos += since_s;
  if (np.duration && *np.duration > 0 && pos > *np.duration) pos = *np.duration;
  return pos < 0 ? 0 : pos;
}

std::string mediakey_line(MediaKey key) {
  switch (key) {
    case MediaKey::Play: return "MEDIAKEY play";
    case MediaKey::Pause: return "MEDIAKEY pause";
    case MediaKey::Toggle: return "MEDIAKEY toggle";
    case MediaKey::Next: return "MEDIAKEY next";
    case MediaKey::Previous: return "MEDIAKEY previous";
  }
  return "MEDIAKEY toggle";
}

std::string mediakey_seek_line(double seconds) {
  if (!(seconds > 0)) seconds = 0;
  // Keeps the milliseconds at 1e18 or less, within int64_t.
  if (seconds > 1e15) seconds = 1e15;
  // Formatted by hand: "%.3f" would follow the user's decimal point.
  const int64_t ms = std::llround(seconds * 1000);
  char buf[48];
  // 83.5 becomes 83500 ms and prints as 83.500.
  std::snprintf(buf, sizeof buf, "MEDIAKEY seek\t%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return buf;
}

// "com.2x.my app" gives org.mpris.MediaPlayer2.com._2x.my_app.
std::string mpris_bus_name(std::string_view app_id, long instance) {
  // Each dot-separated element: letters, digits, "_" and "-", not starting
  // with a digit, never empty.
  std::string out = "org.mpris.MediaPlayer2", element;
  auto flush = [&] {
    // Leading, trailing or doubled dots add no element.
    if (element.empty()) return;
    if (element[0] >= '0' && element[0] <= '9') element.insert(element.begin(), '_');
    out += "." + element;
    element.clear();
  };
  for (char c : app_id) {
    if (c == '.') {
      flush();
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    element += ok ? c : '_';
  }
  flush();
  // Still the bare prefix: the id was empty or nothing but dots.
  if (out == "org.mpris.MediaPlayer2") out += ".kivojs";
  if (instance > 0) out += ".instance" + std::to_string(instance);
  // The bus refuses names longer than 255 bytes.
  if (out.size() > 255) out = "org.mpris.MediaPlayer2.kivojs" +
                              (instance > 0 ? ".instance" + std::to_string(instance) : std::string());
  return out;
}

}  // namespace kivo
