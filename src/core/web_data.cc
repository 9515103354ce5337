/*
 * Works out where an app's web data lives and prepares the directory. An id, or failing that the
 * first page's location, becomes one path component in web_data_name; web_data_dirs puts it under
 * the data and cache bases. Those steps only compute strings, and make_private_dir alone changes
 * the file system.
 */
#include "core/web_data.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace kivo {

namespace {

// Bytes that are safe in one path component and do not need quoting.
std::string safe_component(std::string_view text) {
  std::string out;
  // With the prefix, an added underscore and the hash, 200 bytes give at most 225, below the usual
  // limit of 255 for a file name.
  for (char c : text.substr(0, 200)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    out += ok ? c : '_';
  }
  // Neither hidden nor "." or "..".
  if (out.empty() || out[0] == '.') out.insert(0, "_");
  return out;
}

// FNV-1a, 64 bits: stable across runs and builds, unlike std::hash.
std::string hash_hex(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  // Unsigned, because a negative char would flip the high bits and change the hash of non-ASCII
  // paths.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string base_dir(const EnvLookup& env, const char* var, const std::string& fallback) {
  if (auto v = env(var); v && !v->empty() && (*v)[0] == '/') return *v;
  return fallback;
}

}  // namespace

std::string app_id_setting(bool bundle, const EnvLookup& env, const InfoDict& info) {
  if (bundle) {
    const std::string* id = info.str("CFBundleIdentifier");
    return id ? *id : "";
  }
  auto v = env("KIVOJS_APP_ID");
  return v ? *v : "";
}

std::string web_data_name(std::string_view app_id, std::string_view first_page,
                          std::string_view cwd) {
  if (!app_id.empty()) return safe_component(app_id);
  std::string folder, label;
  if (is_url(first_page)) {
    size_t host = first_page.find("://") + 3;
    // The scheme stays in the folder, so http and https pages of one host get different hashes. A
    // label "host:8080" ends up as "host_8080".
    size_t end = first_page.find_first_of("/?#", host);
    folder = std::string(first_page.substr(0, end));
    label = std::string(first_page.substr(host, end == std::string_view::npos ? end : end - host));
  } else {
    namespace fs = std::filesystem;
    fs::path page(first_page);
    if (page.is_relative()) page = fs::path(cwd) / page;
    // Purely textual: "/srv/a/../b/index.html" gives "/srv/b", and symbolic links are not
    // followed.
    fs::path dir = page.lexically_normal().parent_path();
    folder = dir.string();
    label = dir.filename().string();
  }
  // A page directly under "/" has a folder without a name.
  if (label.empty()) label = "page";
  return "kivojs-" + safe_component(label) + "-" + hash_hex(folder);
}

WebDataDirs web_data_dirs(const EnvLookup& env, const std::string& home, const std::string& name) {
  return {base_dir(env, "XDG_DATA_HOME", home + "/.local/share") + "/" + name,
          base_dir(env, "XDG_CACHE_HOME", home + "/.cache") + "/" + name};
}

bool make_private_dir(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  // The search starts at 1 to skip a leading slash: "/a/b" makes "/a", then "/a/b".
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    // EEXIST may also mean a plain file; the stat below catches that for the last component.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return (st.st_mode & 0777) == 0700 || ::chmod(path.c_str(), 0700) == 0;
}

}  // namespace kivo
