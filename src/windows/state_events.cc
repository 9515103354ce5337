/*
 * Turns plain facts about windows, the desktop theme and the locale into the text the backend
 * receives, with no GTK call of its own. Window state becomes JSON that is compared with the text
 * kept for the same id, so a repeat produces no line. POSIX locale names go through one splitter,
 * which serves both the language tags and the region that the locale JSON reports.
 */
#include "windows/state_events.h"

#include "core/settings.h"
#include "core/wire.h"

namespace kivo {

std::map<std::string, std::string> g_last_winstate;

namespace {

const char* tf(bool b) { return b ? "true" : "false"; }

std::string json_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += json_escape(items[i]);
  }
  return out + "]";
}

// "de_AT.UTF-8@euro" -> language "de", territory "AT".
void split_posix(const std::string& name, std::string& lang, std::string& territory) {
  // With neither mark in the name, npos makes substr take all of it; a missing underscore works
  // the same way below.
  const size_t end = name.find_first_of(".@");
  const std::string base = name.substr(0, end);
  const size_t us = base.find('_');
  lang = base.substr(0, us);
  territory = us == std::string::npos ? "" : base.substr(us + 1);
}

}  // namespace

std::string winstate_json(const WinStateFacts& f) {
  std::string j = "{\"fullscreen\":";
  j += tf(f.fullscreen);
  j += ",\"maximized\":";
  j += tf(!f.fullscreen && f.maximized);
  j += ",\"minimized\":";
  j += tf(f.minimized);
  j += ",\"focused\":";
  j += tf(f.focused);
  return j + "}";
}

std::optional<std::string> winstate_line(const std::string& id, const WinStateFacts& f) {
  std::string json = winstate_json(f);
  auto it = g_last_winstate.find(id);
  // The comparison is on the JSON text, so a change the JSON hides, such as maximized turning on
  // during full screen, counts as a repeat.
  if (it != g_last_winstate.end() && it->second == json) return std::nullopt;
  g_last_winstate[id] = json;
  return "WINSTATE " + id + " " + json;
}

bool theme_is_dark(std::optional<unsigned> portal_scheme, bool gtk_prefer_dark,
                   const std::string& gtk_theme_name) {
  // An empty optional equals neither number, so it falls through to the GTK settings just as 0
  // does.
  if (portal_scheme == 1u) return true;
  if (portal_scheme == 2u) return false;
  return gtk_prefer_dark || ends_with(gtk_theme_name, "-dark") || ends_with(gtk_theme_name, ":dark");
}

std::string locale_json(const LocaleFacts& f) {
  std::string j = "{\"language\":";
  j += json_escape(f.languages.empty() ? "en" : f.languages.front());
  j += ",\"languages\":" + json_array(f.languages);
  // Without a system list the preferred one is repeated, so this key holds an array either way.
  j += ",\"system\":" + json_array(f.system ? *f.system : f.languages);
  j += ",\"region\":";
  j += f.region ? json_escape(*f.region) : "null";
  j += ",\"timeZone\":" + json_escape(f.time_zone);
  return j + "}";
}

std::vector<std::string> languages_from_posix(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string lang, territory;
    split_posix(n, lang, territory);
    if (lang.empty() || lang == "C" || lang == "POSIX") continue;
    std::string tag = territory.empty() ? lang : lang + "-" + territory;
    bool seen = false;
    // A linear search keeps the order of preference: de_AT.UTF-8, de_AT, de gives de-AT, de.
    for (const auto& o : out) seen = seen || o == tag;
    if (!seen) out.push_back(tag);
  }
  return out;
}

std::optional<std::string> region_from_posix(const std::string& name) {
  std::string lang, territory;
  split_posix(name, lang, territory);
  if (territory.empty()) return std::nullopt;
  return territory;
}

}  // namespace kivo
