// "NOWPLAYING" and the "MEDIAKEY" events: what the app is playing, shown
// by the desktop's media controls, and those controls' presses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/dispatch.h"

namespace kivo {

struct NowPlayingReq : Req {
  std::string json;  // the description, empty, or "clear"
};

bool parse_nowplaying(std::string_view line, std::unique_ptr<Req>& out);

// A description as published. Members of the wrong type are left out; a
// description that does not parse is an empty one (paused, nothing known).
struct NowPlaying {
  bool clear = false;  // empty or "clear": nothing plays
  std::optional<std::string> title, artist, album;
  std::optional<double> duration, elapsed;  // seconds
  bool playing = false;
};
NowPlaying read_nowplaying(std::string_view json);

// The same track as before: a new one gets a new track id.
bool same_track(const NowPlaying& a, const NowPlaying& b);

// Whether `next`, a new description of the same track, puts it somewhere
// other than where `prev` would have been by now (`since_s` seconds after
// it was published): a jump the desktop's position display must hear of.
bool jumped(const NowPlaying& prev, double since_s, const NowPlaying& next);

// Seconds as the desktop's microseconds: negative and non-finite values
// are 0, huge ones the largest count.
int64_t to_micros(double seconds);

// Where the track is `since_s` seconds after it was published: elapsed
// moves on while playing, never past the duration when there is one.
double position_after(const NowPlaying& np, double since_s);

// Media keys the desktop's controls send.
enum class MediaKey { Play, Pause, Toggle, Next, Previous };
std::string mediakey_line(MediaKey key);
// A jump to `seconds` (negative ones are 0), with three decimals in the C
// locale.
std::string mediakey_seek_line(double seconds);

// The bus name the desktop's media controls look for: the app id made a
// valid name ("instance" and the process id added when `instance` is set,
// for a second copy of the app).
std::string mpris_bus_name(std::string_view app_id, long instance = 0);

void do_nowplaying(webview_t w, std::unique_ptr<Req> req);

}  // namespace kivo
