/*
 * Works out from path text which directory a page may read below; the disk is consulted only
 * through the caller's `is_dir`. Paths are split into components, folded and joined again, so
 * comparisons run on standard forms. Symbolic links are not resolved here.
 */
#include "windows/read_access.h"

#include <vector>

namespace kivo {

namespace {

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string c = path.substr(i, j - i);
    if (c == "..") {
      // A ".." at the root is dropped, so "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
    } else if (!c.empty() && c != ".") {
      out.push_back(c);
    }
    i = j + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, size_t n) {
  if (n == 0) return "/";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "/" + parts[i];
  return out;
}

std::string parent_dir(const std::string& path) {
  auto parts = components(path);
  return join(parts, parts.empty() ? 0 : parts.size() - 1);
}

}  // namespace

std::string standardize_path(const std::string& path) {
  auto parts = components(path);
  return join(parts, parts.size());
}

std::string kivo_read_access_dir(const std::string& page_path,
                                 const std::string& read_access,
                                 const std::function<bool(const std::string&)>& is_dir) {
  const std::string dir = parent_dir(standardize_path(page_path));
  const std::string up = parent_dir(dir);
  // For "/app/pages/x.html", `dir` is "/app/pages" and `up` is "/app"; an existing "/app/shared"
  // makes "/app" the base.
  const std::string base =
      dir != "/" && is_dir(up == "/" ? "/shared" : up + "/shared") ? up : dir;
  if (read_access.empty()) return base;

  const std::string r = standardize_path(read_access);
  // The closing slash keeps "/app" from matching "/apple".
  const std::string r_slash = r == "/" ? r : r + "/";
  if (base == r || base.compare(0, r_slash.size(), r_slash) == 0) return r;

  // Keeps the common leading components: "/a/d" and a base of "/a/b" give "/a", and with none in
  // common the result is "/".
  auto rp = components(r), bp = components(base);
  size_t n = 0;
  while (n < rp.size() && n < bp.size() && rp[n] == bp[n]) ++n;
  return join(rp, n);
}

bool path_within(const std::string& path, const std::string& root) {
  const std::string p = standardize_path(path), r = standardize_path(root);
  if (r == "/" || p == r) return true;
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

}  // namespace kivo
