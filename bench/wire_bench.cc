// Throughput of the reader side of the link: a generated command stream goes
// through LineReader in 4096-byte pieces, exactly as sock_read_loop hands it
// its reads, and every parsed record goes through the real hand-over queue.
// Beside it, a bare memchr line split of the same bytes in the same pieces
// shows how much of the time is the reader's own work.
//
//   wire_bench [--reps N] [--mib M] [--seed S] [--stream mixed|records]
//
// Prints figures only; the exit status says nothing about speed.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_proc.h"
#include "core/dispatch.h"
#include "core/reader.h"

namespace {

using namespace kivo::bench;

constexpr size_t kChunk = 4096;  // sock_read_loop's scratch buffer

// ---- stream generation -----------------------------------------------------

struct Stream {
  std::string bytes;
  size_t lines = 0;
  size_t records = 0;  // lines the reader should hand over
  size_t by_kind[16] = {};
};

enum Kind : size_t {
  kEval, kEvalWin, kGet, kRet, kTitle, kTitleWin, kSize, kSizeWin,
  kOtherKeyword, kUnknown, kEmpty, kBlock, kKinds
};
const char* const kKindNames[kKinds] = {
    "EVAL", "EVAL@", "GET", "RET", "TITLE", "TITLE@", "SIZE", "SIZE@",
    "other keyword", "unknown", "empty", "menu/tray block line"};

// Script text the way a backend sends it: already wire-escaped, so a line
// break shows up as the two bytes "\n".
const char* const kJs[] = {
    "document.getElementById('status').textContent = \"ready\";",
    "window.__kivo && window.__kivo.emit('tick', {\"n\": 42, \"ok\": true});",
    "for (const el of document.querySelectorAll('.row')) el.classList.toggle('sel');",
    "app.store.commit('set', {path: ['a', 'b'], value: [1, 2, 3]});\\n",
    "console.log(\"line one\\nline two\\ttabbed\");",
    "(function(){ var x = 0; for (var i = 0; i < 10; i++) x += i; return x; })();",
    "render({\"items\":[{\"id\":1,\"name\":\"alpha\"},{\"id\":2,\"name\":\"beta\"}]});",
    "el.style.transform = 'translate(' + x + 'px,' + y + 'px)';",
};
const char* const kWords[] = {"Untitled", "Report", "2024", "draft", "Ünïcödé", "notes",
                              "—", "final", "Project", "v2", "(edited)", "Inbox"};

void append_text(Rng& r, std::string& out, size_t words) {
  for (size_t i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += kWords[r.below(std::size(kWords))];
  }
}

void append_js(Rng& r, std::string& out, size_t target) {
  const size_t start = out.size();
  while (out.size() - start < target) out += kJs[r.below(std::size(kJs))];
}

void emit(Stream& s, Kind k, std::string& line, bool record) {
  s.bytes += line;
  s.bytes += '\n';
  s.lines++;
  s.by_kind[k]++;
  if (record) s.records++;
  line.clear();
}

void gen_block(Rng& r, Stream& s) {
  std::string l;
  const bool tray = r.chance(20);
  l = tray ? "TRAYBEGIN icon.png" : (r.chance(50) ? "MENUBEGIN" : "MENUBEGIN@w2");
  emit(s, kBlock, l, false);
  const size_t n = r.between(3, 14);
  int depth = 0;
  for (size_t i = 0; i < n; ++i) {
    switch (r.below(6)) {
      case 0:
        if (tray) continue;
        l = "MENU ";
        append_text(r, l, 1);
        break;
      case 1:
        l = "SEP";
        break;
      case 2:
        l = "SUB ";
        append_text(r, l, 1);
        depth++;
        break;
      case 3:
        if (depth == 0) continue;
        l = "SUBEND";
        depth--;
        break;
      default:
        l = "ITEM item" + std::to_string(r.below(500)) + '\t';
        append_text(r, l, r.between(1, 3));
        l += "\tCmdOrCtrl+" + std::string(1, static_cast<char>('A' + r.below(26)));
        break;
    }
    emit(s, kBlock, l, false);
  }
  for (; depth > 0; --depth) {
    l = "SUBEND";
    emit(s, kBlock, l, false);
  }
  l = tray ? "TRAYEND" : "MENUEND";
  emit(s, kBlock, l, true);  // the finished block is one record
}

// A backend's mixed traffic: mostly script, replies and queries, with
// window commands, menu blocks and lines no command takes in between.
void gen_mixed_line(Rng& r, Stream& s) {
  std::string l;
  static const unsigned weights[] = {30, 5, 12, 5, 10, 5, 8, 4, 4, 8, 2, 2};
  static_assert(std::size(weights) == kKinds);
  const size_t k = pick_weighted(r, weights);
  const std::string win = "w" + std::to_string(r.between(2, 9));
  switch (static_cast<Kind>(k)) {
    case kEval:
      l = "EVAL ";
      append_js(r, l, js_length(r));
      return emit(s, kEval, l, true);
    case kEvalWin:
      l = "EVAL@" + win + ' ';
      append_js(r, l, js_length(r));
      return emit(s, kEvalWin, l, true);
    case kGet:
      l = "GET q" + std::to_string(r.below(100000)) + ' ';
      l += r.chance(50) ? "clipboard" : "{\"what\":\"windowFrame\",\"win\":\"" + win + "\"}";
      return emit(s, kGet, l, true);
    case kRet:
      l = "RET " + win + ':' + std::to_string(r.below(100000)) + " 0 {\"ok\":true,\"value\":";
      append_js(r, l, r.between(8, 120));
      l += '}';
      return emit(s, kRet, l, true);
    case kTitle:
      l = "TITLE ";
      append_text(r, l, r.between(1, 8));
      return emit(s, kTitle, l, true);
    case kTitleWin:
      l = "TITLE@" + win + ' ';
      append_text(r, l, r.between(1, 8));
      return emit(s, kTitleWin, l, true);
    case kSize:
      l = "SIZE " + std::to_string(r.between(320, 2560)) + ' ' +
          std::to_string(r.between(240, 1600));
      return emit(s, kSize, l, true);
    case kSizeWin:
      l = "SIZE@" + win + ' ' + std::to_string(r.between(320, 2560)) + ' ' +
          std::to_string(r.between(240, 1600));
      return emit(s, kSizeWin, l, true);
    case kOtherKeyword: {
      // Whether each becomes a record in this build.
      static const std::pair<const char*, bool> others[] = {
          {"WINOP minimize", true}, {"NOTIFY t\tbody", false},   {"BADGE 3", false},
          {"PROGRESS 0.5", false},  {"CHROME@w2 0\tnone", true}, {"RELOAD", false},
          {"HKREG 1 CmdOrCtrl+K", false}};
      const auto& [text, record] = others[r.below(std::size(others))];
      l = text;
      return emit(s, kOtherKeyword, l, record);
    }
    case kUnknown: {
      static const char* const unknown[] = {"HELLO there", "log: started worker 3",
                                            "ITEM outside\ta block", "SEP", "TITLE", "QUITNOW",
                                            "{\"stray\":\"json\"}"};
      l = unknown[r.below(std::size(unknown))];
      return emit(s, kUnknown, l, false);
    }
    case kEmpty:
      return emit(s, kEmpty, l, false);
    case kBlock:
      return gen_block(r, s);
    case kKinds: break;
  }
}

// Only the lines that become records: the reader's worst case.
void gen_record_line(Rng& r, Stream& s) {
  std::string l;
  const std::string win = "w" + std::to_string(r.between(2, 9));
  switch (r.below(4)) {
    case 0:
      l = "TITLE ";
      append_text(r, l, r.between(1, 8));
      return emit(s, kTitle, l, true);
    case 1:
      l = "TITLE@" + win + ' ';
      append_text(r, l, r.between(1, 8));
      return emit(s, kTitleWin, l, true);
    case 2:
      l = "SIZE " + std::to_string(r.between(320, 2560)) + ' ' +
          std::to_string(r.between(240, 1600));
      return emit(s, kSize, l, true);
    default:
      l = "SIZE@" + win + ' ' + std::to_string(r.between(320, 2560)) + ' ' +
          std::to_string(r.between(240, 1600));
      return emit(s, kSizeWin, l, true);
  }
}

Stream generate(size_t bytes, uint64_t seed, void (*line)(Rng&, Stream&)) {
  Rng r{seed | 1};
  Stream s;
  s.bytes.reserve(bytes + 32768);
  while (s.bytes.size() < bytes) line(r, s);
  return s;
}

// ---- the two contenders ---------------------------------------------------

size_t g_handled = 0;  // only ever touched by the draining thread
size_t g_wakes = 0;    // only ever touched by the reading thread
void count_and_free(kivo::webview_t, std::unique_ptr<kivo::Req>) { ++g_handled; }

// Same thread: the queue is worked off after every read, which is what the
// UI thread's idle source does when it keeps up.
double run_reader_same_thread(const std::string& bytes) {
  g_handled = 0;
  g_wakes = 0;
  kivo::set_dispatch_waker(nullptr);
  const auto t0 = Clock::now();
  kivo::LineReader reader;
  for (size_t off = 0; off < bytes.size(); off += kChunk) {
    reader.feed(bytes.data() + off, std::min(kChunk, bytes.size() - off));
    kivo::dispatch_run_pending();
  }
  const auto t1 = Clock::now();
  return std::chrono::duration<double>(t1 - t0).count();
}

// Second thread: a consumer woken through the dispatch waker, as the UI
// thread is, so the queue lock is really contended.
std::mutex g_wake_mutex;
std::condition_variable g_wake_cv;
bool g_wake_pending = false;
bool g_producer_done = false;

void wake_consumer() {
  ++g_wakes;
  {
    std::lock_guard lock(g_wake_mutex);
    g_wake_pending = true;
  }
  g_wake_cv.notify_one();
}

void consumer_loop() {
  for (;;) {
    bool done;
    {
      std::unique_lock lock(g_wake_mutex);
      g_wake_cv.wait(lock, [] { return g_wake_pending || g_producer_done; });
      g_wake_pending = false;
      done = g_producer_done;
    }
    kivo::dispatch_run_pending();
    if (done) return;
  }
}

double run_reader_two_threads(const std::string& bytes) {
  g_handled = 0;
  g_wakes = 0;
  g_wake_pending = false;
  g_producer_done = false;
  kivo::set_dispatch_waker(wake_consumer);
  std::thread consumer(consumer_loop);  // started outside the timed part
  const auto t0 = Clock::now();
  kivo::LineReader reader;
  for (size_t off = 0; off < bytes.size(); off += kChunk)
    reader.feed(bytes.data() + off, std::min(kChunk, bytes.size() - off));
  {
    std::lock_guard lock(g_wake_mutex);
    g_producer_done = true;
  }
  g_wake_cv.notify_one();
  consumer.join();
  const auto t1 = Clock::now();
  kivo::set_dispatch_waker(nullptr);
  return std::chrono::duration<double>(t1 - t0).count();
}

// What any line-based reader must do at the least: find each LF, keep the
// piece of a line a read cut off, and look at every line once.
struct RawResult {
  size_t lines = 0;
  uint64_t touch = 0;
};

inline void touch_line(RawResult& r, std::string_view line) {
  r.lines++;
  r.touch += line.size();
  if (!line.empty())
    r.touch += static_cast<unsigned char>(line.front()) ^ static_cast<unsigned char>(line.back());
}

RawResult raw_split(const std::string& bytes) {
  RawResult res;
  std::string carry;
  for (size_t off = 0; off < bytes.size(); off += kChunk) {
    const char* p = bytes.data() + off;
    const char* end = p + std::min(kChunk, bytes.size() - off);
    if (!carry.empty()) {
      const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
      if (!lf) {
        carry.append(p, end);
        continue;
      }
      carry.append(p, static_cast<const char*>(lf));
      touch_line(res, carry);
      carry.clear();
      p = static_cast<const char*>(lf) + 1;
    }
    while (const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      const char* e = static_cast<const char*>(lf);
      touch_line(res, std::string_view(p, static_cast<size_t>(e - p)));
      p = e + 1;
    }
    carry.assign(p, end);
  }
  return res;
}

volatile uint64_t g_sink;  // keeps the raw split's result alive

double run_raw(const std::string& bytes, size_t expect_lines) {
  const auto t0 = Clock::now();
  RawResult r = raw_split(bytes);
  const auto t1 = Clock::now();
  g_sink = r.touch;
  if (r.lines != expect_lines) {
    std::fprintf(stderr, "wire_bench: raw split saw %zu lines, expected %zu\n", r.lines,
                 expect_lines);
    std::exit(2);
  }
  return std::chrono::duration<double>(t1 - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Row {
  const char* scenario;
  const char* drain;
  double reader_s;
  double raw_s;
  size_t lines;
  size_t wakes;  // of the last repetition; second thread only
};

Row measure(const char* scenario, const char* drain, const Stream& s, int reps,
            double (*reader_run)(const std::string&)) {
  std::vector<double> reader_t, raw_t;
  // One untimed round first: page faults, the queue's first blocks, caches.
  for (int i = -1; i < reps; ++i) {
    // Alternate the order so neither side always runs on a warmer cache.
    double a, b;
    if (i % 2 == 0) {
      a = reader_run(s.bytes);
      b = run_raw(s.bytes, s.lines);
    } else {
      b = run_raw(s.bytes, s.lines);
      a = reader_run(s.bytes);
    }
    if (g_handled != s.records) {
      std::fprintf(stderr, "wire_bench: %s/%s handed over %zu records, expected %zu\n",
                   scenario, drain, g_handled, s.records);
      std::exit(2);
    }
    if (i < 0) continue;
    reader_t.push_back(a);
    raw_t.push_back(b);
  }
  return Row{scenario, drain, median(reader_t), median(raw_t), s.lines, g_wakes};
}

void print_stream(const char* name, const Stream& s) {
  std::printf("%s stream: %.2f MiB, %zu lines, %.1f bytes/line on average, %zu records "
              "(%.1f%%)\n",
              name, static_cast<double>(s.bytes.size()) / (1024.0 * 1024.0), s.lines,
              static_cast<double>(s.bytes.size()) / static_cast<double>(s.lines), s.records,
              100.0 * static_cast<double>(s.records) / static_cast<double>(s.lines));
  std::printf("  mix:");
  for (size_t k = 0; k < kKinds; ++k)
    if (s.by_kind[k])
      std::printf(" %s %.1f%%;", kKindNames[k],
                  100.0 * static_cast<double>(s.by_kind[k]) / static_cast<double>(s.lines));
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 15;
  double mib = 4;
  uint64_t seed = 0x6b69766f;
  std::string_view only;  // one stream, for a profiler run
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--mib" && i + 1 < argc) {
      mib = std::max(0.01, std::atof(argv[++i]));
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 0);
    } else if (a == "--stream" && i + 1 < argc && (std::string_view(argv[i + 1]) == "mixed" ||
                                                   std::string_view(argv[i + 1]) == "records")) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--reps N] [--mib M] [--seed S] [--stream mixed|records]\n",
                   argv[0]);
      return 1;
    }
  }

  // Every command gets a handler, so whatever the reader parses is really
  // handed over; only TITLE, TITLE@, SIZE, SIZE@ and QUIT have parsers yet.
  kivo::g_handlers.fill(count_and_free);

  const auto bytes = static_cast<size_t>(mib * 1024 * 1024);
  const Stream mixed = generate(bytes, seed, gen_mixed_line);
  const Stream records = generate(bytes, seed + 1, gen_record_line);
  print_stream("mixed", mixed);
  print_stream("records-only", records);
  std::printf("reads of %zu bytes, %d timed repetitions (+1 untimed), medians\n\n", kChunk,
              reps);

  std::vector<Row> rows;
  if (only != "records") {
    rows.push_back(measure("mixed", "same thread", mixed, reps, run_reader_same_thread));
    rows.push_back(measure("mixed", "second thread", mixed, reps, run_reader_two_threads));
  }
  if (only != "mixed") {
    rows.push_back(measure("records-only", "same thread", records, reps, run_reader_same_thread));
    rows.push_back(
        measure("records-only", "second thread", records, reps, run_reader_two_threads));
  }

  std::printf("%-13s %-14s %16s %16s %12s %10s %7s\n", "stream", "queue drained",
              "reader lines/s", "raw lines/s", "reader ns/l", "reader/raw", "wakes");
  const size_t reads = (mixed.bytes.size() + kChunk - 1) / kChunk;
  for (const Row& r : rows) {
    const double n = static_cast<double>(r.lines);
    std::printf("%-13s %-14s %16.0f %16.0f %12.1f %9.2fx %7zu\n", r.scenario, r.drain,
                n / r.reader_s, n / r.raw_s, 1e9 * r.reader_s / n, r.reader_s / r.raw_s,
                r.wakes);
  }
  std::printf("(wakes: waker calls in one pass of the second-thread drain, out of about %zu "
              "reads)\n",
              reads);
  std::printf("\ngoals (mixed stream): reader >= 2000000 lines/s; reader/raw <= 3.00x\n");

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS: %.1f MiB (both streams: %.1f MiB)\n",
              static_cast<double>(ru.ru_maxrss) / 1024.0,
              static_cast<double>(mixed.bytes.size() + records.bytes.size()) /
                  (1024.0 * 1024.0));
  return 0;
}
