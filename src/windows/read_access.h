// Which directory a local page may read below.
#pragma once

#include <functional>
#include <string>

namespace kivo {

// Lexical standard form: no "." or empty components, ".." folded, no
// trailing slash (except for "/" itself).
std::string standardize_path(const std::string& path);

// The read-access root for a local page: the page's directory, or its
// parent when that holds a "shared" directory; widened to `read_access`
// (already tilde-expanded) when the page lies inside it, otherwise to the
// nearest directory holding both. Never narrower than the page's base.
std::string kivo_read_access_dir(const std::string& page_path,
                                 const std::string& read_access,
                                 const std::function<bool(const std::string&)>& is_dir);

// Whether `path` is `root` or lies below it, component by component.
// Both should be in standard form (symbolic links resolved where they
// exist).
bool path_within(const std::string& path, const std::string& root);

}  // namespace kivo
