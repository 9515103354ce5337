// Which file a local page names, when the page carries a query or a
// fragment ("notes.html?id=2", "index.html#settings", or a file:// URL).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kivo {

struct LocalPage {
  std::string path;    // the file to load (read access is decided by it)
  std::string suffix;  // "?query", "#fragment" or both, kept as given
};

// A file:// URL (host empty or "localhost") gives its percent-decoded path
// and its query and fragment. A path that names an existing file is taken
// whole; one that does not, but whose part before the first "?" or "#"
// does, is that file with the rest as its suffix. Anything else is taken
// whole, to fail as a missing file does.
LocalPage local_page_for(std::string_view page,
                         const std::function<bool(const std::string&)>& exists);

}  // namespace kivo
