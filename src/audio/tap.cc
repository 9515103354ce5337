/*
 * Turns tap request lines into records, gathers captured samples into chunks, sums several streams
 * into one and picks streams by process ancestry. tap_append converts floats through tap_s16 into
 * a shared buffer, tap_take empties it, and tap_chunk_line encodes such a batch with base64. The
 * buffer and the time of its first samples change together under one mutex. TapMixer takes no
 * lock, so its calls must be serialised by whoever uses it.
 */
#include "audio/tap.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/numbers.h"
#include "core/wire.h"

namespace kivo {

std::vector<int16_t> g_tap_pcm;
double g_tap_chunk_t0 = 0;
std::mutex g_tap_pcm_lock;

bool parse_audiotap_stop(std::string_view, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<AudioTapReq>();
  r->scope = "__stop__";
  out = std::move(r);
  return true;
}

bool parse_audiotap(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<AudioTapReq>();
  // The prefix is skipped unchecked, so the line must be at least that long: substr throws
  // otherwise. "AUDIOTAP q7 app\t1\t50" gives qid q7, scope app, exclude_self true and interval
  // 50.
  std::string_view rest = line.substr(sizeof("AUDIOTAP ") - 1);
  const size_t sp = rest.find(' ');
  r->qid = std::string(rest.substr(0, sp));
  const std::vector<std::string> f =
      split_tabs(sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1));
  r->scope = f[0];
  r->exclude_self = f.size() > 1 && f[1] == "1";
  // A missing interval reads as 80, an unreadable one as 0, which tap_clamp_interval would raise
  // to 20.
  if (f.size() < 3) {
    r->interval = 80;
  } else {
    std::string_view t = f[2];
    if (!scan_int(t, r->interval)) r->interval = 0;
  }
  out = std::move(r);
  return true;
}

int32_t tap_clamp_interval(int32_t ms) { return ms < 20 ? 20 : (ms > 500 ? 500 : ms); }

double kivo_now_ms() {
  timespec ts{};
  // Wall clock changes and time adjustments do not move this clock, so only differences between
  // its readings mean anything.
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int16_t tap_s16(float x) {
  // NaN fails both comparisons below and would reach the integer cast, where its conversion is
  // undefined.
  if (std::isnan(x)) return 0;
  // Scaling by 32767 keeps both ends symmetric: -1 gives -32767, and -32768 never occurs. 0.5
  // gives 16383.5, which rounds to the even 16384.
  const double v = (x < -1.0f ? -1.0 : (x > 1.0f ? 1.0 : static_cast<double>(x))) * 32767.0;
  // The default rounding mode: to nearest, ties to even.
  return static_cast<int16_t>(std::nearbyint(v));
}

void tap_append(const float* x, size_t n) {
  if (n == 0) return;
  std::lock_guard<std::mutex> lock(g_tap_pcm_lock);
  // Only the append that finds the buffer empty stamps the time; later ones join the same chunk.
  if (g_tap_pcm.empty()) g_tap_chunk_t0 = kivo_now_ms();
  const size_t at = g_tap_pcm.size();
  g_tap_pcm.resize(at + n);
  int16_t* out = g_tap_pcm.data() + at;
  for (size_t i = 0; i < n; ++i) out[i] = tap_s16(x[i]);
}

bool tap_take(std::vector<int16_t>& out, double& t0) {
  out.clear();
  std::lock_guard<std::mutex> lock(g_tap_pcm_lock);
  if (g_tap_pcm.empty()) return false;
  // Swapping keeps the lock short and leaves the caller's emptied vector, with its capacity, for
  // the next appends. When there is nothing to take, out is still emptied but t0 is left as it
  // was.
  out.swap(g_tap_pcm);
  t0 = g_tap_chunk_t0;
  g_tap_chunk_t0 = 0;
  return true;
}

void tap_clear() {
  std::lock_guard<std::mutex> lock(g_tap_pcm_lock);
  g_tap_pcm.clear();
  g_tap_chunk_t0 = 0;
}

std::string base64(const unsigned char* p, size_t n) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain, padded with zero bits and then '='. A lone 0xFF gives "/w==".
  if (i < n) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (i + 1 < n ? uint32_t{p[i + 1]} << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string tap_chunk_line(const std::vector<int16_t>& pcm, double sample_rate, int channels,
                           double t0) {
  std::vector<unsigned char> bytes(pcm.size() * 2);
  for (size_t i = 0; i < pcm.size(); ++i) {
    // The bytes are laid out low first by hand, whatever the host's order: -2 is 0xFFFE and
    // becomes FE FF.
    const auto u = static_cast<uint16_t>(pcm[i]);
    bytes[2 * i] = static_cast<unsigned char>(u & 0xff);
    bytes[2 * i + 1] = static_cast<unsigned char>(u >> 8);
  }
  // A channel count below 1 divides as 1, which avoids division by zero, though the line still
  // prints the count as given. 960 samples in 2 channels are 480 frames.
  const size_t frames = pcm.size() / static_cast<size_t>(channels < 1 ? 1 : channels);
  // Formatted without the C library's printf, which follows the user's
  // locale's decimal point once the toolkit has set it.
  char t[64];
  const auto r = std::to_chars(t, t + sizeof t, t0, std::chars_format::fixed, 1);
  std::string line = "AUDIOTAP ";
  line += base64(bytes.data(), bytes.size());
  line += '\t';
  line += std::to_string(static_cast<long long>(sample_rate));
  line += '\t';
  line += std::to_string(channels);
  line += '\t';
  line += std::to_string(frames);
  line += '\t';
  // to_chars writes no terminating NUL, so the end comes from r.ptr.
  line.append(t, r.ptr);
  return line;
}

std::string tap_ok_json(double sample_rate, int channels) {
  return R"({"ok":true,"sampleRate":)" + std::to_string(static_cast<long long>(sample_rate)) +
         R"(,"channels":)" + std::to_string(channels) + "}";
}

std::string tap_failed_json(long status) {
  return R"({"ok":false,"code":"failed","status":)" + std::to_string(status) + "}";
}

std::string tap_unsupported_json() { return R"({"ok":false,"code":"unsupported"})"; }

// Counts samples, not frames; mix divides by the channel count.
size_t TapMixer::Queue::frames() const { return samples.size() - head; }

// A known id is left alone, queue and all. A new one starts with no gap to the lead, so its empty
// queue holds the mix back until it delivers or the lead moves on by more than a fragment.
void TapMixer::add(uint32_t id) {
  if (has(id)) return;
  // A newcomer starts where the others are, with a fragment's grace.
  queues_.push_back(Queue{id, {}, 0, lead_, lead_});
}

void TapMixer::remove(uint32_t id) {
  for (auto it = queues_.begin(); it != queues_.end(); ++it)
    if (it->id == id) {
      queues_.erase(it);
      return;
    }
}

bool TapMixer::has(uint32_t id) const {
  for (const auto& q : queues_)
    if (q.id == id) return true;
  return false;
}

void TapMixer::push(uint32_t id, const float* x, size_t frames) {
  for (auto& q : queues_)
    if (q.id == id) {
      q.samples.insert(q.samples.end(), x, x + frames * static_cast<size_t>(channels_));
      q.pushed += frames;
      // The lead is raised before it is noted, so a stream's gap is zero right after its own
      // delivery, however little it has delivered in total.
      if (q.pushed > lead_) lead_ = q.pushed;
      q.lead_then = lead_;
      return;
    }
}

size_t TapMixer::mix(std::vector<float>& out) {
  if (queues_.empty()) return 0;
  const size_t ch = static_cast<size_t>(channels_);
  // Streams that deliver set the pace; one that has been silent while the
  // leader delivered more than a fragment does not.
  size_t n = SIZE_MAX;
  for (const auto& q : queues_) {
    // lead_ never decreases, so this unsigned subtraction cannot wrap.
    const bool silent = lead_ - q.lead_then > fragment_;
    const size_t f = q.frames() / ch;
    if (!silent && f < n) n = f;
  }
  // SIZE_MAX survives when every stream counts as silent.
  if (n == 0 || n == SIZE_MAX) return 0;
  const size_t at = out.size();
  out.resize(at + n * ch, 0.0f);
  float* o = out.data() + at;
  for (auto& q : queues_) {
    // Only a silent stream can have less than n. With n at 480 and 100 frames queued, it adds
    // those 100 and its queue ends up empty.
    const size_t take = q.frames() / ch < n ? q.frames() / ch : n;
    const float* s = q.samples.data() + q.head;
    for (size_t i = 0; i < take * ch; ++i) o[i] += s[i];
    // A stream that fell behind starts afresh, in step with the mix.
    q.head = take < n ? q.samples.size() : q.head + take * ch;
    if (q.head == q.samples.size()) {
      q.samples.clear();
      // Consumed samples are erased only once more than 65536 have piled up, so the remainder is
      // not shifted on every mix.
      q.head = 0;
    } else if (q.head > 65536) {
      q.samples.erase(q.samples.begin(), q.samples.begin() + static_cast<ptrdiff_t>(q.head));
      q.head = 0;
    }
  }
  return n;
}

pid_t proc_parent(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!f || !std::getline(f, s)) return -1;
  // The command name may hold spaces and parentheses: the fields after it
  // start at the last ')'.
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  // From "42 (a b) S 7 ..." this reads state S and parent 7.
  std::istringstream rest(s.substr(close + 1));
  std::string state;
  long ppid = -1;
  if (!(rest >> state >> ppid)) return -1;
  return static_cast<pid_t>(ppid);
}

bool is_app_process(pid_t pid, pid_t self, const ParentOf& parent_of) {
  // The walk counts self as its own descendant and ends at pid 1 or below, which includes the -1
  // of a failed lookup. The depth limit stops it even if the parent links form a loop.
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == self) return true;
    pid = parent_of(pid);
  }
  return false;
}

std::vector<uint32_t> select_inputs(const std::vector<SinkInputDesc>& inputs, InputSet set,
                                    pid_t self, const ParentOf& parent_of) {
  std::vector<uint32_t> out;
  for (const auto& in : inputs) {
    // A stream without a pid is not the app's, so it falls under NotApp; the launcher's own output
    // falls under no set. With self 100 and its child 200, App keeps both and AppNotSelf only 200.
    const bool app = !in.own_output && in.pid > 0 && is_app_process(in.pid, self, parent_of);
    bool keep = false;
    switch (set) {
      case InputSet::App: keep = app; break;
      case InputSet::AppNotSelf: keep = app && in.pid != self; break;
      case InputSet::NotApp: keep = !in.own_output && !app && in.pid != self; break;
    }
    if (keep) out.push_back(in.index);
  }
  return out;
}

}  // namespace kivo
