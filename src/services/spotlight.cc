#include "services/spotlight.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "core/wire.h"

namespace kivo {

bool parse_spotlight(std::string_view line, std::unique_ptr<Req>& out) {
  std::string_view rest = line.substr(10);
  const size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  auto r = std::make_unique<SpotlightReq>();
  r->qid = rest.substr(0, sp);
  r->query = wire_unescape(rest.substr(sp + 1));
  out = std::move(r);
  return true;
}

namespace {

// The base letter of U+00C0 to U+017F after canonical decomposition, lower
// case; '.' where the letter has no decomposition (Æ, Ø, Ł, ...) and only
// its case is folded.
constexpr char kLatinBase[] =
    "aaaaaa.ceeeeiiii.nooooo..uuuuy.."   // U+00C0
    "aaaaaa.ceeeeiiii.nooooo..uuuuy.y"   // U+00E0
    "aaaaaaccccccccdd..eeeeeeeeeegggg"   // U+0100
    "gggghh..iiiiiiiii...jjkk.llllll."   // U+0120
    "...nnnnnn...oooooo..rrrrrrssssss"   // U+0140
    "sstttt..uuuuuuuuuuuuwwyyyzzzzzz.";  // U+0160
static_assert(sizeof(kLatinBase) - 1 == 0x180 - 0xC0);

bool is_mark(uint32_t c) {
  return (c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE20 && c <= 0xFE2F);
}

// The lower-case partner of a letter without a decomposition, or c.
uint32_t lower(uint32_t c) {
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x100 && c <= 0x17F) {
    // Pairs start on an even code point, except in U+0139 to U+0148 and
    // U+0179 to U+017E.
    const bool odd_first = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (c == 0x178) return 0xFF;
    return odd_first ? (c % 2 ? c + 1 : c) : (c | 1);
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;  // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;                 // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

void put_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Decodes one well-formed sequence at s[i]; 0 bytes taken when it is not
// one (the byte then passes as it is).
size_t decode(std::string_view s, size_t i, uint32_t& c) {
  const unsigned char b = s[i];
  size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (b >= 0xF5 || n == 0 || i + n > s.size()) return 0;
  c = n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char t = s[i + k];
    if ((t & 0xC0) != 0x80) return 0;
    c = (c << 6) | (t & 0x3F);
  }
  if ((n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)))
    return 0;
  return n;
}

void fold_into(std::string& out, std::string_view s) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out += b >= 'A' && b <= 'Z' ? char(b + 32) : char(b);
      ++i;
      continue;
    }
    uint32_t c = 0;
    const size_t n = decode(s, i, c);
    if (n == 0) {
      out += char(b);
      ++i;
      continue;
    }
    i += n;
    if (is_mark(c)) continue;
    if (c >= 0xC0 && c < 0x180 && kLatinBase[c - 0xC0] != '.') {
      out += kLatinBase[c - 0xC0];
      continue;
    }
    put_utf8(out, lower(c));
  }
}

bool has_suffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string fold_text(std::string_view utf8) {
  std::string out;
  fold_into(out, utf8);
  return out;
}

bool folded_contains(std::string_view text, std::string_view folded_needle) {
  if (folded_needle.empty()) return false;
  std::string t;
  fold_into(t, text);
  return t.find(folded_needle) != std::string::npos;
}

bool is_text_name(std::string_view name) {
  static constexpr std::string_view kText[] = {
      ".txt", ".md", ".markdown", ".csv", ".tsv", ".json", ".xml", ".html", ".htm", ".css",
      ".js", ".ts", ".c", ".h", ".cc", ".cpp", ".hpp", ".py", ".rb", ".rs", ".go", ".java",
      ".sh", ".ini", ".cfg", ".conf", ".yaml", ".yml", ".toml", ".tex", ".log", ".rst",
      ".org", ".srt", ".vtt"};
  std::string lower_name = fold_text(name);
  for (std::string_view ext : kText)
    if (has_suffix(lower_name, ext)) return true;
  return false;
}

namespace {

// `buf` is the walk's own, kept between files: one allocation per walk.
bool text_matches(int dir_fd, const char* name, std::string_view needle, uint64_t max_bytes,
                  std::string& buf, std::string& folded) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  // One byte more than allowed is asked for: getting it means too large.
  if (buf.size() < max_bytes + 1) buf.resize(max_bytes + 1);
  size_t got = 0;
  while (got <= max_bytes) {
    const ssize_t n = ::read(fd, buf.data() + got, max_bytes + 1 - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  if (got == 0 || got > max_bytes) return false;
  const std::string_view data(buf.data(), got);
  if (std::memchr(data.data(), 0, std::min<size_t>(data.size(), 4096))) return false;
  fold_into(folded, data);
  return folded.find(needle) != std::string::npos;
}

}  // namespace

WalkResult spotlight_walk(const std::string& root, std::string_view query,
                          const WalkLimits& limits, const WalkClock& clock) {
  WalkResult res;
  const std::string needle = fold_text(query);
  if (needle.empty() || limits.max_hits == 0) return res;
  auto now = [&] { return clock ? clock() : std::chrono::steady_clock::now(); };
  const auto deadline = now() + limits.max_time;

  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::deque<std::string> dirs{root};
  std::vector<Entry> entries;
  std::string folded, text_buf, text_folded;
  while (!dirs.empty()) {
    const std::string dir = std::move(dirs.front());
    dirs.pop_front();
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dir_fd < 0) continue;
    DIR* d = ::fdopendir(dir_fd);
    if (!d) {
      ::close(dir_fd);
      continue;
    }
    entries.clear();
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;  // hidden, and "." and ".."
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG
                                            : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      if (type == DT_LNK) continue;
      entries.push_back({e->d_name, type});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    const std::string prefix = dir == "/" ? dir : dir + "/";
    for (const Entry& e : entries) {
      if (res.entries >= limits.max_entries || now() >= deadline) {
        res.stopped_early = true;
        ::closedir(d);
        return res;
      }
      ++res.entries;
      fold_into(folded, e.name);
      bool hit = folded.find(needle) != std::string::npos;
      if (!hit && limits.max_text_bytes > 0 && e.type == DT_REG && is_text_name(e.name))
        hit = text_matches(dir_fd, e.name.c_str(), needle, limits.max_text_bytes, text_buf,
                           text_folded);
      if (hit) {
        res.paths.push_back(prefix + e.name);
        if (res.paths.size() >= limits.max_hits) {
          ::closedir(d);
          return res;
        }
      }
      if (e.type == DT_DIR) dirs.push_back(prefix + e.name);
    }
    ::closedir(d);
  }
  return res;
}

std::string spotlight_json(const std::vector<std::string>& paths) {
  std::string out = "{\"ok\":true,\"paths\":[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ',';
    json_escape_append(out, paths[i]);
  }
  return out + "]}";
}

}  // namespace kivo
