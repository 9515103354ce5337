// What the launcher tells the backend about windows and the system:
// "WINSTATE", "SYS theme", "SYSLOCALE". The JSON and the rules.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

struct WinStateFacts {
  bool fullscreen = false;
  bool maximized = false;  // reported only when not full screen
  bool minimized = false;
  bool focused = false;
};

// {"fullscreen":..,"maximized":..,"minimized":..,"focused":..}
std::string winstate_json(const WinStateFacts& f);

// The last "WINSTATE" JSON sent per window id.
extern std::map<std::string, std::string> g_last_winstate;

// The "WINSTATE " line to send for a window, or nothing when it would
// repeat the last one sent for that id. Remembers what it gives.
std::optional<std::string> winstate_line(const std::string& id, const WinStateFacts& f);

// Dark or light from what the desktop says: the portal's colour scheme
// (1: prefers dark, 2: prefers light, 0 or absent: no preference) wins;
// otherwise GTK's dark-theme preference or a theme whose name ends in
// "-dark" / ":dark".
bool theme_is_dark(std::optional<unsigned> portal_scheme, bool gtk_prefer_dark,
                   const std::string& gtk_theme_name);

struct LocaleFacts {
  std::vector<std::string> languages;  // preferred, best first
  std::optional<std::vector<std::string>> system;  // the system-wide list, when set
  std::optional<std::string> region;
  std::string time_zone;
};

// {"language":..,"languages":[..],"system":[..],"region":..,"timeZone":..}
std::string locale_json(const LocaleFacts& f);

// BCP 47 tags from POSIX locale names ("de_AT.UTF-8@euro" -> "de-AT"),
// skipping "C" and "POSIX" and repeats.
std::vector<std::string> languages_from_posix(const std::vector<std::string>& names);
// The country of a POSIX locale name ("pt_BR.UTF-8" -> "BR").
std::optional<std::string> region_from_posix(const std::string& name);

}  // namespace kivo
