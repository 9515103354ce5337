#include "services/spotlight.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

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

namespace {

bool has_text_extension(std::string_view folded_name) {
  static constexpr std::string_view kText[] = {
      ".txt", ".md", ".markdown", ".csv", ".tsv", ".json", ".xml", ".html", ".htm", ".css",
      ".js", ".ts", ".c", ".h", ".cc", ".cpp", ".hpp", ".py", ".rb", ".rs", ".go", ".java",
      ".sh", ".ini", ".cfg", ".conf", ".yaml", ".yml", ".toml", ".tex", ".log", ".rst",
      ".org", ".srt", ".vtt"};
  for (std::string_view ext : kText)
    if (has_suffix(folded_name, ext)) return true;
  return false;
}

// One reading thread's buffers, kept between files: one allocation per
// thread and walk.
struct TextReader {
  std::string buf, folded;
  // Reading must not touch access times, but O_NOATIME is refused on
  // files of other owners; after the first refusal this thread opens
  // without it.
  bool noatime = true;

  int open_file(int dir_fd, const char* name) {
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    if (noatime) {
      const int fd = ::openat(dir_fd, name, kFlags | O_NOATIME);
      if (fd >= 0 || errno != EPERM) return fd;
      noatime = false;
    }
    return ::openat(dir_fd, name, kFlags);
  }

  bool matches(int dir_fd, const char* name, std::string_view needle, uint64_t max_bytes) {
    const int fd = open_file(dir_fd, name);
    if (fd < 0) return false;
    // One byte more than allowed is asked for: getting it means too large.
    const size_t want = size_t(max_bytes) + 1;
    if (buf.size() < want) buf.resize(want);
    size_t got = 0;
    while (got < want) {
      const size_t asked = want - got;
      const ssize_t n = ::read(fd, buf.data() + got, asked);
      if (n <= 0) break;
      got += size_t(n);
      // A regular file reads short only at its end: no second read to
      // learn what the first already said.
      if (size_t(n) < asked) break;
    }
    ::close(fd);
    if (got == 0 || got > max_bytes) return false;
    const std::string_view data(buf.data(), got);
    if (std::memchr(data.data(), 0, std::min<size_t>(data.size(), 4096))) return false;
    fold_into(folded, data);
    return folded.find(needle) != std::string::npos;
  }
};

std::atomic<int> g_text_helpers_free{kSpotlightTextHelpers};

using SharedFd = std::shared_ptr<const int>;

SharedFd share_fd(int fd) {
  return SharedFd(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
}

// Up to kTextStretch text files of one folder, read by the walk from the
// front and by helpers from the back. The walk never waits for a helper:
// a file no helper has finished it reads itself, so a helper the scheduler
// holds back costs one file read twice, never the walk's time. The walk
// takes every answer in its own order, so which paths it reports and in
// what order stay those of one thread.
struct Stretch {
  enum : uint8_t { kOpen, kTaken, kMiss, kHit };
  SharedFd dir_fd;  // held while a helper may still read in the folder
  std::vector<std::string> names;
  std::unique_ptr<std::atomic<uint8_t>[]> state;
  std::atomic<ptrdiff_t> back{0};  // the next index a helper tries
};

class TextPool {
 public:
  TextPool(std::string_view needle, uint64_t max_bytes, int readers)
      : needle_(needle), max_bytes_(max_bytes), wanted_helpers_(std::max(0, readers - 1)) {}

  ~TextPool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    g_text_helpers_free += int(threads_.size());
  }

  // A stretch for the text files `names` of the folder open as dir_fd;
  // helpers start on it once those before it are taken.
  std::shared_ptr<Stretch> begin(SharedFd dir_fd, std::vector<std::string> names) {
    auto s = std::make_shared<Stretch>();
    s->dir_fd = std::move(dir_fd);
    s->names = std::move(names);
    s->state.reset(new std::atomic<uint8_t>[s->names.size()]());
    s->back = ptrdiff_t(s->names.size()) - 1;
    if (!started_) start_helpers();
    if (!threads_.empty()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        queue_.push_back(s);
      }
      cv_.notify_all();
    }
    return s;
  }

  // The walk has taken every answer of these: helpers need not look at
  // them, and with helpers held back the queue does not grow.
  void done(const std::vector<std::shared_ptr<Stretch>>& finished) {
    if (threads_.empty() || finished.empty()) return;
    std::lock_guard<std::mutex> lock(mu_);
    while (!queue_.empty() &&
           std::find(finished.begin(), finished.end(), queue_.front()) != finished.end())
      queue_.pop_front();
  }

  // Whether the text of s.names[k] matches; called for k in rising order.
  bool matches(Stretch& s, size_t k) {
    uint8_t st = s.state[k].load(std::memory_order_acquire);
    if (st == Stretch::kOpen &&
        !s.state[k].compare_exchange_strong(st, Stretch::kTaken, std::memory_order_acq_rel))
      st = s.state[k].load(std::memory_order_acquire);
    if (st == Stretch::kHit || st == Stretch::kMiss) return st == Stretch::kHit;
    return own_.matches(*s.dir_fd, s.names[k].c_str(), needle_, max_bytes_);
  }

 private:
  void start_helpers() {
    started_ = true;
    int free = g_text_helpers_free.load();
    int take = 0;
    while (free > 0) {
      take = std::min(free, wanted_helpers_);
      if (g_text_helpers_free.compare_exchange_weak(free, free - take)) break;
      take = 0;
    }
    for (int i = 0; i < take; ++i) {
      try {
        threads_.emplace_back([this] { helper(); });
      } catch (const std::system_error&) {
        g_text_helpers_free += take - i;  // fewer threads, same answers
        break;
      }
    }
  }

  void helper() {
    TextReader reader;
    std::shared_ptr<Stretch> s;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        // The stretch just finished leaves the queue.
        if (s && !queue_.empty() && queue_.front() == s) queue_.pop_front();
        s.reset();
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        s = queue_.front();
      }
      // From the back until meeting the walk, which takes the front.
      for (ptrdiff_t k; !stop_ && (k = s->back.fetch_sub(1)) >= 0;) {
        uint8_t open = Stretch::kOpen;
        if (!s->state[k].compare_exchange_strong(open, Stretch::kTaken)) break;
        const bool hit = reader.matches(*s->dir_fd, s->names[k].c_str(), needle_, max_bytes_);
        s->state[k].store(hit ? Stretch::kHit : Stretch::kMiss, std::memory_order_release);
      }
    }
  }

  const std::string_view needle_;
  const uint64_t max_bytes_;
  const int wanted_helpers_;
  bool started_ = false;
  TextReader own_;
  std::vector<std::thread> threads_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
  std::deque<std::shared_ptr<Stretch>> queue_;  // oldest first
};

// Text files per stretch.
constexpr size_t kTextStretch = 256;

struct Entry {
  std::string name;
  unsigned char type;
};

// A folder listed, its names matched and its text files handed to the
// readers, before the walk takes its entries in order.
struct Folder {
  std::string prefix;
  SharedFd fd;
  std::vector<Entry> entries;
  std::vector<char> hit;           // per entry: its name matches
  std::vector<ptrdiff_t> text_at;  // per entry: its place among the texts, or -1
  std::vector<std::shared_ptr<Stretch>> stretches;
};

}  // namespace

bool is_text_name(std::string_view name) { return has_text_extension(fold_text(name)); }

WalkResult spotlight_walk(const std::string& root, std::string_view query,
                          const WalkLimits& limits, const WalkClock& clock) {
  WalkResult res;
  const std::string needle = fold_text(query);
  if (needle.empty() || limits.max_hits == 0) return res;
  auto now = [&] { return clock ? clock() : std::chrono::steady_clock::now(); };
  const auto deadline = now() + limits.max_time;

  TextPool pool(needle, limits.max_text_bytes, limits.text_readers);
  std::deque<std::string> dirs{root};
  size_t listed = 0;  // entries of the folders listed so far
  std::string folded;
  std::vector<std::string> texts;

  // Lists the next folder that opens. Its subfolders join the queue now,
  // in the order the walk would meet them, so the next folder can be
  // listed and its texts read while this one is still being looked at.
  auto list_next = [&](Folder& f) {
    while (!dirs.empty()) {
      const std::string dir = std::move(dirs.front());
      dirs.pop_front();
      const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (dir_fd < 0) continue;
      f.fd = share_fd(dir_fd);
      const int list_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
      DIR* d = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
      if (!d) {
        if (list_fd >= 0) ::close(list_fd);
        continue;
      }
      f.entries.clear();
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
        f.entries.push_back({e->d_name, type});
      }
      ::closedir(d);
      std::sort(f.entries.begin(), f.entries.end(),
                [](const Entry& a, const Entry& b) { return a.name < b.name; });
      f.prefix = dir == "/" ? dir : dir + "/";
      f.hit.clear();
      f.text_at.clear();
      f.stretches.clear();
      texts.clear();
      for (size_t i = 0; i < f.entries.size(); ++i) {
        const Entry& e = f.entries[i];
        fold_into(folded, e.name);
        f.hit.push_back(folded.find(needle) != std::string::npos);
        // Entries past the limit are never looked at: their text is not read.
        const bool read = !f.hit.back() && listed + i < limits.max_entries &&
                          limits.max_text_bytes > 0 && e.type == DT_REG &&
                          has_text_extension(folded);
        f.text_at.push_back(read ? ptrdiff_t(f.stretches.size() * kTextStretch + texts.size())
                                 : -1);
        if (read) texts.push_back(e.name);
        if (texts.size() == kTextStretch) {
          f.stretches.push_back(pool.begin(f.fd, std::move(texts)));
          texts.clear();
        }
        if (e.type == DT_DIR) dirs.push_back(f.prefix + e.name);
      }
      if (!texts.empty()) f.stretches.push_back(pool.begin(f.fd, std::move(texts)));
      texts.clear();
      listed += f.entries.size();
      return true;
    }
    return false;
  };

  Folder cur, next;
  bool have = list_next(cur);
  while (have) {
    // Past the limit within this folder the walk ends here; at it, the
    // next folder's first entry still tells that the walk stopped early.
    const bool have_next =
        res.entries + cur.entries.size() <= limits.max_entries && list_next(next);
    for (size_t i = 0; i < cur.entries.size(); ++i) {
      const Entry& e = cur.entries[i];
      if (res.entries >= limits.max_entries || now() >= deadline) {
        res.stopped_early = true;
        return res;
      }
      ++res.entries;
      const ptrdiff_t t = cur.text_at[i];
      if (cur.hit[i] || (t >= 0 && pool.matches(*cur.stretches[size_t(t) / kTextStretch],
                                                size_t(t) % kTextStretch))) {
        res.paths.push_back(cur.prefix + e.name);
        if (res.paths.size() >= limits.max_hits) return res;
      }
    }
    pool.done(cur.stretches);
    std::swap(cur, next);
    have = have_next;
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
