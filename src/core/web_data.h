// Where an app's web data (local storage, IndexedDB, cookies, caches) is
// kept: directories of its own under the XDG base directories, named by
// the app's id, so that two apps never read each other's data.
#pragma once

#include <string>
#include <string_view>

#include "core/settings.h"

namespace kivo {

// The app's id: CFBundleIdentifier in bundle mode, KIVOJS_APP_ID (which kvx
// fills from app.json) in development mode. Empty when there is none.
std::string app_id_setting(bool bundle, const EnvLookup& env, const InfoDict& info);

// The name of the app's data directories. An id is used as it is, with
// every byte that could leave the directory or hide it made harmless.
// Without an id, the first page's folder stands for the app (its origin
// for a page on the web): the folder's name and a hash of its full path,
// so apps in different folders never share. `cwd` places a relative page.
std::string web_data_name(std::string_view app_id, std::string_view first_page,
                          std::string_view cwd);

struct WebDataDirs {
  std::string data;   // $XDG_DATA_HOME/<name>, else ~/.local/share/<name>
  std::string cache;  // $XDG_CACHE_HOME/<name>, else ~/.cache/<name>
};

// A base directory variable that is unset, empty or relative is ignored,
// as the XDG rules ask.
WebDataDirs web_data_dirs(const EnvLookup& env, const std::string& home, const std::string& name);

// Creates `path` and any missing parents, each 0700; an existing `path` is
// narrowed to 0700. False (errno set) when it cannot be had as a directory.
bool make_private_dir(const std::string& path);

}  // namespace kivo
