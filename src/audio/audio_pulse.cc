// The tap and the filters on a PulseAudio server (PipeWire's pulse server
// speaks the same protocol).
//
// Three threads meet here. The UI thread only posts jobs. The audio thread
// runs the jobs in order (builds, rebuilds, teardowns: everything that asks
// the server and waits for its answer, always with a deadline) and sends
// the tap's chunks. libpulse's own loop thread runs the stream callbacks:
// capture, mixing and filtering happen there and never wait for anything
// but the loop's lock, which the audio thread holds only between its
// requests.
#include "audio/audio.h"

#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "audio/eq.h"
#include "audio/tap.h"
#include "core/link.h"
#include "core/settings.h"
#include "core/wire.h"

namespace kivo {

namespace {

// How long one request to the server may take before the build that made
// it counts as failed.
constexpr int kServerBoundMs = 3000;
// Capture fragments: small, so the mix and the filters add little delay.
constexpr double kFragmentMs = 10;
// The filtered playback's buffer and the fill the rate controller holds.
constexpr double kPlayBufferMs = 60;
constexpr double kPlayFillMs = 30;
constexpr const char* kOwnOutputProp = "kivo.filter-output";

pa_threaded_mainloop* g_ml = nullptr;
pa_context* g_ctx = nullptr;
pid_t g_self = 0;
// The server could not be reached at the last attempt.
std::atomic<bool> g_unreachable{false};
// Bumped when the server goes away, so late callbacks can tell.
std::atomic<bool> g_shutting_down{false};

// ---- the audio thread's jobs --------------------------------------------

// Never destroyed: the audio thread may still wait on them while the
// process exits.
std::mutex& g_jobs_mu = *new std::mutex;
std::condition_variable& g_jobs_cv = *new std::condition_variable;
std::deque<std::function<void()>>& g_jobs = *new std::deque<std::function<void()>>;
bool g_worker_running = false;
// When the tap's next chunk is due (audio thread).
std::chrono::steady_clock::time_point g_next_chunk = std::chrono::steady_clock::time_point::max();

void worker_loop();

void post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(g_jobs_mu);
    g_jobs.push_back(std::move(job));
    if (!g_worker_running) {
      g_worker_running = true;
      std::thread(worker_loop).detach();
    }
  }
  g_jobs_cv.notify_one();
}

// ---- waiting for the server, with a bound -------------------------------

struct MainloopLock {
  MainloopLock() { pa_threaded_mainloop_lock(g_ml); }
  ~MainloopLock() { pa_threaded_mainloop_unlock(g_ml); }
};

void wake_waiter(pa_mainloop_api*, pa_time_event*, const timeval*, void*) {
  pa_threaded_mainloop_signal(g_ml, 0);
}

// Loop lock held. Waits until done() or the bound; false on the bound.
template <class Done>
bool wait_until(Done done, int ms = kServerBoundMs) {
  timeval deadline;
  pa_gettimeofday(&deadline);
  pa_timeval_add(&deadline, static_cast<pa_usec_t>(ms) * 1000);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(g_ml);
  pa_time_event* ev = api->time_new(api, &deadline, wake_waiter, nullptr);
  bool ok = true;
  while (!done()) {
    timeval now;
    pa_gettimeofday(&now);
    if (pa_timeval_cmp(&now, &deadline) >= 0) {
      ok = false;
      break;
    }
    pa_threaded_mainloop_wait(g_ml);
  }
  api->time_free(ev);
  return ok;
}

bool ctx_ready() { return g_ctx && pa_context_get_state(g_ctx) == PA_CONTEXT_READY; }

// The error of the last failed request, as a status for the backend.
long last_error(bool timed_out) {
  if (timed_out) return PA_ERR_TIMEOUT;
  const int e = g_ctx ? pa_context_errno(g_ctx) : PA_ERR_CONNECTIONTERMINATED;
  return e ? e : PA_ERR_UNKNOWN;
}

// Loop lock held: runs an operation to its end. False (and the status in
// `status`) when it failed or the server did not answer in time.
bool finish(pa_operation* op, long* status = nullptr) {
  if (!op) {
    if (status) *status = last_error(false);
    return false;
  }
  const bool in_time = wait_until([&] {
    return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !ctx_ready();
  });
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!done && status) *status = last_error(!in_time);
  return done;
}

void signal_success(pa_context*, int, void* ok) {
  *static_cast<int*>(ok) = 1;
  pa_threaded_mainloop_signal(g_ml, 0);
}

// ---- what the server has ------------------------------------------------

struct SinkFacts {
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  uint32_t rate = 0;
  uint32_t monitor = PA_INVALID_INDEX;
};

struct InputFacts {
  SinkInputDesc desc;
  bool corked = false;
};

bool list_inputs(std::vector<InputFacts>& out, long* status) {
  out.clear();
  auto cb = [](pa_context*, const pa_sink_input_info* i, int eol, void* ud) {
    if (!eol && i) {
      InputFacts f;
      f.desc.index = i->index;
      f.desc.sink = i->sink;
      const char* pid = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
      f.desc.pid = pid ? static_cast<pid_t>(std::atol(pid)) : -1;
      f.desc.own_output = pa_proplist_gets(i->proplist, kOwnOutputProp) != nullptr;
      f.corked = i->corked;
      static_cast<std::vector<InputFacts>*>(ud)->push_back(f);
    }
    pa_threaded_mainloop_signal(g_ml, 0);
  };
  return finish(pa_context_get_sink_input_info_list(g_ctx, cb, &out), status);
}

bool list_sinks(std::vector<SinkFacts>& out, long* status) {
  out.clear();
  auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
    if (!eol && i) {
      SinkFacts f;
      f.index = i->index;
      f.name = i->name ? i->name : "";
      f.rate = i->sample_spec.rate;
      f.monitor = i->monitor_source;
      static_cast<std::vector<SinkFacts>*>(ud)->push_back(f);
    }
    pa_threaded_mainloop_signal(g_ml, 0);
  };
  return finish(pa_context_get_sink_info_list(g_ctx, cb, &out), status);
}

// The default sink's name ("" when there is none).
bool default_sink(std::string& name, long* status) {
  name.clear();
  auto cb = [](pa_context*, const pa_server_info* i, void* ud) {
    if (i && i->default_sink_name) *static_cast<std::string*>(ud) = i->default_sink_name;
    pa_threaded_mainloop_signal(g_ml, 0);
  };
  return finish(pa_context_get_server_info(g_ctx, cb, &name), status);
}

const SinkFacts* find_sink(const std::vector<SinkFacts>& sinks, const std::string& name) {
  for (const auto& s : sinks)
    if (s.name == name) return &s;
  return nullptr;
}
const SinkFacts* find_sink(const std::vector<SinkFacts>& sinks, uint32_t index) {
  for (const auto& s : sinks)
    if (s.index == index) return &s;
  return nullptr;
}

std::vector<SinkInputDesc> descs(const std::vector<InputFacts>& in) {
  std::vector<SinkInputDesc> d;
  for (const auto& f : in) d.push_back(f.desc);
  return d;
}

// ---- streams ------------------------------------------------------------

pa_sample_spec float_stereo(uint32_t rate) {
  pa_sample_spec ss;
  ss.format = PA_SAMPLE_FLOAT32NE;
  ss.channels = 2;
  ss.rate = rate;
  return ss;
}

uint32_t bytes_for_ms(uint32_t rate, double ms) {
  return static_cast<uint32_t>(rate * ms / 1000.0) * 8;
}

void stream_state_changed(pa_stream* s, void* ud);

// A record stream of a source (by index or name), or of one playback
// stream only (monitor_of) as mixers' stream meters record it.
pa_stream* new_record(const char* name, uint32_t rate, const std::string& source,
                      uint32_t monitor_of, pa_stream_request_cb_t read_cb, void* ud) {
  const pa_sample_spec ss = float_stereo(rate);
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  pa_stream* s = pa_stream_new(g_ctx, name, &ss, &map);
  if (!s) return nullptr;
  if (monitor_of != PA_INVALID_INDEX) pa_stream_set_monitor_stream(s, monitor_of);
  pa_stream_set_read_callback(s, read_cb, ud);
  pa_stream_set_state_callback(s, stream_state_changed, ud);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize = bytes_for_ms(rate, kFragmentMs);
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND |
      (monitor_of != PA_INVALID_INDEX ? PA_STREAM_DONT_MOVE : 0));
  if (pa_stream_connect_record(s, source.c_str(), &attr, flags) < 0) {
    pa_stream_unref(s);
    return nullptr;
  }
  return s;
}

// Loop lock held: waits for the stream to run. False when it failed.
bool stream_ready(pa_stream* s, long* status) {
  const bool in_time = wait_until([&] {
    const auto st = pa_stream_get_state(s);
    return st != PA_STREAM_CREATING && st != PA_STREAM_UNCONNECTED;
  });
  if (pa_stream_get_state(s) == PA_STREAM_READY) return true;
  if (status) *status = last_error(!in_time);
  return false;
}

void drop_stream(pa_stream*& s) {
  if (!s) return;
  pa_stream_set_read_callback(s, nullptr, nullptr);
  pa_stream_set_write_callback(s, nullptr, nullptr);
  pa_stream_set_state_callback(s, nullptr, nullptr);
  if (pa_stream_get_state(s) == PA_STREAM_READY || pa_stream_get_state(s) == PA_STREAM_CREATING)
    pa_stream_disconnect(s);
  pa_stream_unref(s);
  s = nullptr;
}

// Drains a record stream: each readable piece goes to fn (a hole, where
// the server had nothing, as null data).
template <class Fn>
void read_all(pa_stream* s, Fn fn) {
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    size_t n = 0;
    if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
    fn(static_cast<const float*>(data), n / sizeof(float));
    pa_stream_drop(s);
  }
}

// ---- the tap ------------------------------------------------------------

struct TapStream {
  uint32_t id;      // the sink input's index, or kWholeSink
  uint32_t sink;    // the sink whose monitor it records
  pa_stream* s = nullptr;
  bool dead = false;
};
constexpr uint32_t kWholeSink = PA_INVALID_INDEX - 1;

struct Tap {
  std::atomic<bool> active{false};  // read by the server's event callback
  std::string scope = "app";
  bool exclude_self = false;
  int32_t interval = 80;
  double sr = 48000;
  int ch = 2;
  std::string sink_name;  // the default sink it was built for
  std::map<uint32_t, std::unique_ptr<TapStream>> streams;
  std::unique_ptr<TapMixer> mixer;
  std::vector<float> mixed;  // the loop thread's scratch
} g_tap;

bool tap_system() { return g_tap.scope == "system"; }

void tap_stream_read(pa_stream* s, size_t, void* ud) {
  auto* ts = static_cast<TapStream*>(ud);
  if (!g_tap.mixer) return;
  static const float kSilence[256] = {};
  read_all(s, [&](const float* x, size_t n) {
    if (x) {
      g_tap.mixer->push(ts->id, x, n / 2);
      return;
    }
    for (size_t done = 0; done < n; done += 256) {
      const size_t k = n - done < 256 ? n - done : 256;
      g_tap.mixer->push(ts->id, kSilence, k / 2);
    }
  });
  g_tap.mixed.clear();
  if (g_tap.mixer->mix(g_tap.mixed)) tap_append(g_tap.mixed.data(), g_tap.mixed.size());
}

void tap_sync();

void stream_state_changed(pa_stream* s, void* ud) {
  pa_threaded_mainloop_signal(g_ml, 0);
  const auto st = pa_stream_get_state(s);
  if (st != PA_STREAM_FAILED && st != PA_STREAM_TERMINATED) return;
  // A monitor stream dies when the stream it watches moves to another
  // sink: record it again where it is now.
  for (auto& [id, ts] : g_tap.streams)
    if (ts.get() == ud && !ts->dead) {
      ts->dead = true;
      post(tap_sync);
    }
}

void tap_teardown() {
  for (auto& [id, ts] : g_tap.streams) drop_stream(ts->s);
  g_tap.streams.clear();
  g_tap.mixer.reset();
  tap_clear();
  g_next_chunk = std::chrono::steady_clock::time_point::max();
}

// Loop lock held. Adds a stream recording `source` (of one input when
// monitor_of is given).
bool tap_add_stream(uint32_t id, uint32_t sink, const std::string& source, long* status) {
  auto ts = std::make_unique<TapStream>();
  ts->id = id;
  ts->sink = sink;
  ts->s = new_record("kivo audio tap", static_cast<uint32_t>(g_tap.sr), source,
                     id == kWholeSink ? PA_INVALID_INDEX : id, tap_stream_read, ts.get());
  if (!ts->s) {
    *status = last_error(false);
    return false;
  }
  g_tap.mixer->add(id);
  TapStream* raw = ts.get();
  g_tap.streams[id] = std::move(ts);
  if (!stream_ready(raw->s, status)) {
    drop_stream(raw->s);
    g_tap.mixer->remove(id);
    g_tap.streams.erase(id);
    return false;
  }
  return true;
}

// Loop lock held. Makes the record streams match the inputs the tap is
// for: new ones join, gone ones leave, dead ones are made again.
long tap_streams_update(bool first) {
  long status = 0;
  std::vector<SinkFacts> sinks;
  if (!list_sinks(sinks, &status)) return status;
  const SinkFacts* def = find_sink(sinks, g_tap.sink_name);
  if (!def) return kStatusNoDevice;
  if (tap_system() && !g_tap.exclude_self) {
    auto it = g_tap.streams.find(kWholeSink);
    if (it != g_tap.streams.end() && it->second->dead) {
      drop_stream(it->second->s);
      g_tap.mixer->remove(kWholeSink);
      g_tap.streams.erase(it);
    }
    if (!g_tap.streams.count(kWholeSink) &&
        !tap_add_stream(kWholeSink, def->index, std::to_string(def->monitor), &status))
      return status;
    return 0;
  }
  std::vector<InputFacts> inputs;
  if (!list_inputs(inputs, &status)) return status;
  std::vector<SinkInputDesc> d = descs(inputs);
  std::vector<uint32_t> want;
  if (tap_system()) {
    // Everybody else's streams on the default sink.
    std::vector<SinkInputDesc> on_default;
    for (const auto& x : d)
      if (x.sink == def->index) on_default.push_back(x);
    want = select_inputs(on_default, InputSet::NotApp, g_self);
  } else {
    want = select_inputs(d, InputSet::App, g_self);
    if (first && want.empty()) return kStatusNoAppAudio;
  }
  auto sink_of = [&](uint32_t idx) {
    for (const auto& x : d)
      if (x.index == idx) return x.sink;
    return PA_INVALID_INDEX;
  };
  for (auto it = g_tap.streams.begin(); it != g_tap.streams.end();) {
    TapStream& ts = *it->second;
    const bool wanted = std::find(want.begin(), want.end(), it->first) != want.end();
    if (!wanted || ts.dead || sink_of(it->first) != ts.sink) {
      drop_stream(ts.s);
      g_tap.mixer->remove(it->first);
      it = g_tap.streams.erase(it);
    } else {
      ++it;
    }
  }
  for (uint32_t idx : want) {
    if (g_tap.streams.count(idx)) continue;
    const SinkFacts* sink = find_sink(sinks, sink_of(idx));
    if (!sink) continue;
    long st = 0;
    // An input that went away meanwhile (a player's short-lived stream,
    // say) is not an error of the tap; any other failure of the first
    // build is.
    if (!tap_add_stream(idx, sink->index, std::to_string(sink->monitor), &st) && first &&
        st != PA_ERR_NOENTITY)
      return st;
  }
  // Every input the first build wanted went away before it was recorded.
  if (first && !tap_system() && g_tap.streams.empty()) return kStatusNoAppAudio;
  return 0;
}

long tap_build() {
  MainloopLock lock;
  long status = 0;
  std::string def;
  if (!default_sink(def, &status)) return status;
  if (def.empty()) return kStatusNoDevice;
  std::vector<SinkFacts> sinks;
  if (!list_sinks(sinks, &status)) return status;
  const SinkFacts* s = find_sink(sinks, def);
  if (!s) return kStatusNoDevice;
  g_tap.sink_name = def;
  g_tap.sr = s->rate > 0 ? s->rate : 48000;
  g_tap.ch = 2;
  g_tap.mixer = std::make_unique<TapMixer>(2, 2 * static_cast<size_t>(g_tap.sr * kFragmentMs / 1000));
  g_tap.mixed.reserve(1 << 16);
  status = tap_streams_update(true);
  if (status) tap_teardown();
  return status;
}

void tap_start_timer() {
  g_next_chunk = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_tap.interval);
}

void tap_rebuild() {
  {
    MainloopLock lock;
    tap_teardown();
  }
  // A failed rebuild is not reported: the tap stays on and sends nothing.
  if (tap_build() == 0) tap_start_timer();
}

void tap_sync() {
  if (!g_tap.active || !ctx_ready()) return;
  {
    MainloopLock lock;
    std::string def;
    long status = 0;
    if (!default_sink(def, &status)) return;
    if (def == g_tap.sink_name && g_tap.mixer) {
      tap_streams_update(false);
      return;
    }
  }
  tap_rebuild();
}

void send_chunk() {
  std::vector<int16_t> pcm;
  double t0 = 0;
  if (tap_take(pcm, t0)) sock_write_line(tap_chunk_line(pcm, g_tap.sr, g_tap.ch, t0));
}

// ---- the filters --------------------------------------------------------

struct Filters {
  std::atomic<bool> wanted{false};  // a chain is wanted; read by the event callback
  bool muted = false;      // live: the app plays through the private sink
  std::string sink_name;   // the private sink
  uint32_t module = PA_INVALID_INDEX;
  uint32_t sink = PA_INVALID_INDEX;
  std::string master;      // where the filtered sound goes
  uint32_t rate = 48000;
  std::map<uint32_t, uint32_t> moved;  // app input -> its sink before
  std::map<uint32_t, pa_stream*> armed;  // monitors while waiting
  pa_stream* rec = nullptr;
  pa_stream* play = nullptr;
  FillController fill;
  double last_rate_check = 0;
  uint32_t play_rate = 0;
  std::vector<float> scratch;
} g_f;

std::atomic<bool> g_eq_heard{false};
std::atomic<bool> g_eq_arming{false};
std::atomic<int> g_eq_state{0};  // EqState
std::atomic<int> g_eq_count{0};

void filters_publish_state() {
  g_eq_state.store(static_cast<int>(!g_f.wanted ? EqState::Off
                                    : g_f.muted ? EqState::Active
                                                : EqState::Waiting));
  g_eq_count.store(static_cast<int>(g_eq.size()));
}

void go_live();

void armed_read(pa_stream* s, size_t, void*) {
  bool heard = false;
  read_all(s, [&](const float* x, size_t n) {
    if (x && any_sound(x, n)) heard = true;
  });
  if (heard && !g_eq_arming.exchange(true)) {
    g_eq_heard.store(true, std::memory_order_relaxed);
    post(go_live);
  }
}

bool g_rec_flowing = false;  // loop lock

void filtered_read(pa_stream* s, size_t, void*) {
  if (!g_rec_flowing) {
    g_rec_flowing = true;
    pa_threaded_mainloop_signal(g_ml, 0);
  }
  if (!g_f.play) return;
  read_all(s, [&](const float* x, size_t n) {
    // Whole frames, in as many pieces as the server's blocks take.
    n -= n % 2;
    while (n > 0) {
      void* buf = nullptr;
      size_t bytes = n * sizeof(float);
      if (pa_stream_begin_write(g_f.play, &buf, &bytes) < 0 || !buf) return;
      size_t m = bytes / sizeof(float) < n ? bytes / sizeof(float) : n;
      m -= m % 2;
      if (m == 0) {
        pa_stream_cancel_write(g_f.play);
        return;
      }
      AudioBuf ib{2, static_cast<uint32_t>(m * 4), const_cast<float*>(x)};
      AudioBuf ob{2, static_cast<uint32_t>(m * 4), static_cast<float*>(buf)};
      AudioBufList il{&ib, x ? size_t{1} : size_t{0}}, ol{&ob, 1};
      eq_io(&il, &ol, true);
      pa_stream_write(g_f.play, buf, m * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
      if (x) x += m;
      n -= m;
    }
  });
  // The private sink runs on the system clock, the master on its device's:
  // hold the playback buffer's fill by playing a touch faster or slower.
  const double now = kivo_now_ms();
  if (now - g_f.last_rate_check < 200) return;
  const double dt = g_f.last_rate_check > 0 ? (now - g_f.last_rate_check) / 1000 : 0.2;
  g_f.last_rate_check = now;
  const pa_timing_info* t = pa_stream_get_timing_info(g_f.play);
  if (!t || t->write_index_corrupt || t->read_index_corrupt) return;
  const double fill_ms = static_cast<double>(t->write_index - t->read_index) / 8.0 /
                         g_f.rate * 1000.0;
  const double ratio = g_f.fill.update(fill_ms, dt);
  const auto want = static_cast<uint32_t>(g_f.rate * ratio + 0.5);
  if (want != g_f.play_rate) {
    g_f.play_rate = want;
    if (pa_operation* op = pa_stream_update_sample_rate(g_f.play, want, nullptr, nullptr))
      pa_operation_unref(op);
  }
}

bool move_input(uint32_t input, uint32_t sink) {
  int ok = 0;
  return finish(pa_context_move_sink_input_by_index(g_ctx, input, sink, signal_success, &ok)) &&
         ok;
}

bool unload_module(uint32_t idx) {
  int ok = 0;
  return finish(pa_context_unload_module(g_ctx, idx, signal_success, &ok)) && ok;
}

// Loop lock held: everything the filters set up on the server, undone. The
// chain itself stays.
void filters_teardown() {
  for (auto& [idx, s] : g_f.armed) drop_stream(s);
  g_f.armed.clear();
  drop_stream(g_f.rec);
  drop_stream(g_f.play);
  if (ctx_ready()) {
    for (const auto& [input, sink] : g_f.moved) move_input(input, sink);
    if (g_f.module != PA_INVALID_INDEX) unload_module(g_f.module);
  }
  g_f.moved.clear();
  g_f.module = PA_INVALID_INDEX;
  g_f.sink = PA_INVALID_INDEX;
}

// Loop lock held: watch the app's streams for the first real sound.
long filters_arm() {
  g_f.muted = false;
  g_eq_heard.store(false, std::memory_order_relaxed);
  g_eq_arming.store(false);
  long status = 0;
  std::vector<SinkFacts> sinks;
  std::vector<InputFacts> inputs;
  if (!list_sinks(sinks, &status) || !list_inputs(inputs, &status)) return status;
  std::string def;
  if (!default_sink(def, &status)) return status;
  const SinkFacts* master = find_sink(sinks, def);
  if (!master) return kStatusNoDevice;
  g_f.master = def;
  const auto want = select_inputs(descs(inputs), InputSet::AppNotSelf, g_self);
  if (want.empty()) return kStatusNoAppAudio;
  for (uint32_t idx : want) {
    uint32_t sink = PA_INVALID_INDEX;
    for (const auto& i : inputs)
      if (i.desc.index == idx) sink = i.desc.sink;
    const SinkFacts* on = find_sink(sinks, sink);
    if (!on) continue;
    pa_stream* s = new_record("kivo filters (waiting)", on->rate ? on->rate : 48000,
                              std::to_string(on->monitor), idx, armed_read, nullptr);
    if (s) g_f.armed[idx] = s;
  }
  return g_f.armed.empty() ? kStatusNoAppAudio : 0;
}

void filters_rearm() {
  if (!g_f.wanted || !ctx_ready()) return;
  MainloopLock lock;
  filters_teardown();
  // A failed arming keeps the chain wanted; the server's events try again.
  if (filters_arm()) filters_teardown();
  filters_publish_state();
}

std::string module_arg_text(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '"' && c != '\'' && c != '\\') out += c;
  return out;
}

// Loop lock held: the private sink, its monitor filtered to the master,
// and the app's streams moved there.
long filters_build_live() {
  long status = 0;
  std::vector<SinkFacts> sinks;
  if (!list_sinks(sinks, &status)) return status;
  const SinkFacts* master = find_sink(sinks, g_f.master);
  if (!master) return kStatusNoDevice;
  g_f.rate = master->rate ? master->rate : 48000;
  const uint32_t master_index = master->index;
  const std::string args = "sink_name=" + g_f.sink_name + " rate=" + std::to_string(g_f.rate) +
                           " channels=2 sink_properties='device.description=\"" +
                           module_arg_text(g_app_name) + " filters\"'";
  auto loaded = [](pa_context*, uint32_t idx, void* ud) {
    *static_cast<uint32_t*>(ud) = idx;
    pa_threaded_mainloop_signal(g_ml, 0);
  };
  uint32_t module = PA_INVALID_INDEX;
  if (!finish(pa_context_load_module(g_ctx, "module-null-sink", args.c_str(), loaded, &module),
              &status))
    return status;
  if (module == PA_INVALID_INDEX) return last_error(false);
  g_f.module = module;
  if (!list_sinks(sinks, &status)) return status;
  const SinkFacts* priv = find_sink(sinks, g_f.sink_name);
  if (!priv) return kStatusNoDevice;
  g_f.sink = priv->index;

  g_eq_sr = g_f.rate;
  eq_publish(false);

  const pa_sample_spec ss = float_stereo(g_f.rate);
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, kOwnOutputProp, "1");
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
  g_f.play = pa_stream_new_with_proplist(g_ctx, "kivo filters", &ss, &map, props);
  pa_proplist_free(props);
  if (!g_f.play) return last_error(false);
  pa_stream_set_state_callback(g_f.play, stream_state_changed, nullptr);
  pa_buffer_attr pattr;
  std::memset(&pattr, 0xff, sizeof pattr);
  pattr.tlength = bytes_for_ms(g_f.rate, kPlayBufferMs);
  pattr.prebuf = bytes_for_ms(g_f.rate, kPlayFillMs);
  const auto pflags = static_cast<pa_stream_flags_t>(
      PA_STREAM_VARIABLE_RATE | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
      PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_playback(g_f.play, g_f.master.c_str(), &pattr, pflags, nullptr,
                                 nullptr) < 0 ||
      !stream_ready(g_f.play, &status))
    return status ? status : last_error(false);
  g_f.play_rate = g_f.rate;
  g_f.fill.reset();
  g_f.last_rate_check = 0;

  g_rec_flowing = false;
  g_f.rec = new_record("kivo filters", g_f.rate, g_f.sink_name + ".monitor", PA_INVALID_INDEX,
                       filtered_read, nullptr);
  if (!g_f.rec || !stream_ready(g_f.rec, &status)) return status ? status : last_error(false);
  // A new null sink renders in long blocks until a client asks for less;
  // a player moved in before that has to fill one at once, which page
  // players cannot: their sound stalls. Move them once the short blocks run.
  wait_until([] { return g_rec_flowing; }, 2500);

  std::vector<InputFacts> inputs;
  if (!list_inputs(inputs, &status)) return status;
  for (uint32_t idx : select_inputs(descs(inputs), InputSet::AppNotSelf, g_self)) {
    uint32_t from = master_index;
    for (const auto& i : inputs)
      if (i.desc.index == idx) from = i.desc.sink;
    if (from == g_f.sink) continue;
    if (move_input(idx, g_f.sink)) g_f.moved[idx] = from;
  }
  return 0;
}

void go_live() {
  if (!g_f.wanted || g_f.muted || !ctx_ready()) {
    g_eq_arming.store(false);
    return;
  }
  {
    MainloopLock lock;
    for (auto& [idx, s] : g_f.armed) drop_stream(s);
    g_f.armed.clear();
    g_f.muted = true;
    if (filters_build_live()) filters_teardown();
    filters_publish_state();
  }
  g_eq_arming.store(false);
}

// The server's events about the app's streams, while a chain is wanted.
void filters_sync() {
  if (!g_f.wanted || !ctx_ready()) return;
  MainloopLock lock;
  std::string def;
  long status = 0;
  if (!default_sink(def, &status)) return;
  if (def != g_f.master && def != g_f.sink_name && !def.empty()) {
    // Another output: armed again, live again once the app is heard there.
    filters_teardown();
    if (filters_arm()) filters_teardown();
    filters_publish_state();
    return;
  }
  std::vector<InputFacts> inputs;
  if (!list_inputs(inputs, &status)) return;
  const auto app = select_inputs(descs(inputs), InputSet::AppNotSelf, g_self);
  if (g_f.muted && g_f.sink != PA_INVALID_INDEX) {
    // New app streams follow the others to the private sink.
    for (uint32_t idx : app) {
      uint32_t on = PA_INVALID_INDEX;
      for (const auto& i : inputs)
        if (i.desc.index == idx) on = i.desc.sink;
      if (on != g_f.sink && !g_f.moved.count(idx) && move_input(idx, g_f.sink))
        g_f.moved[idx] = on;
    }
    for (auto it = g_f.moved.begin(); it != g_f.moved.end();)
      it = std::find(app.begin(), app.end(), it->first) == app.end() ? g_f.moved.erase(it)
                                                                      : std::next(it);
  } else if (!g_f.muted) {
    bool missing = false;
    for (uint32_t idx : app) missing |= !g_f.armed.count(idx);
    if (missing) {
      filters_teardown();
      if (filters_arm()) filters_teardown();
    }
  } else if (g_f.sink == PA_INVALID_INDEX) {
    // The switch to live failed: try again from the start.
    filters_teardown();
    if (filters_arm()) filters_teardown();
    filters_publish_state();
  }
}

void filters_stop() {
  if (!g_f.wanted) return;
  g_f.wanted = false;
  if (g_ml) {
    MainloopLock lock;
    filters_teardown();
  }
  eq_clear();
  filters_publish_state();
}

// ---- the connection -----------------------------------------------------

void server_lost();

void on_event(pa_context*, pa_subscription_event_type_t t, uint32_t, void*) {
  const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT || facility == PA_SUBSCRIPTION_EVENT_SERVER ||
      facility == PA_SUBSCRIPTION_EVENT_SINK) {
    if (g_tap.active) post(tap_sync);
    if (g_f.wanted) post(filters_sync);
  }
}

void ctx_state_changed(pa_context* c, void*) {
  pa_threaded_mainloop_signal(g_ml, 0);
  const auto st = pa_context_get_state(c);
  if ((st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) && c == g_ctx &&
      !g_shutting_down.load())
    post(server_lost);
}

// Removes the private sinks of launchers that are gone.
void sweep_stale_sinks() {
  std::vector<uint32_t> stale;
  auto cb = [](pa_context*, const pa_module_info* m, int eol, void* ud) {
    if (!eol && m && m->name && m->argument && std::strcmp(m->name, "module-null-sink") == 0) {
      const char* at = std::strstr(m->argument, "sink_name=kivo_filters_");
      if (at) {
        const long pid = std::atol(at + std::strlen("sink_name=kivo_filters_"));
        if (pid > 0 && pid != g_self && ::kill(static_cast<pid_t>(pid), 0) != 0 &&
            errno == ESRCH)
          static_cast<std::vector<uint32_t>*>(ud)->push_back(m->index);
      }
    }
    pa_threaded_mainloop_signal(g_ml, 0);
  };
  if (!finish(pa_context_get_module_info_list(g_ctx, cb, &stale))) return;
  for (uint32_t idx : stale) unload_module(idx);
}

// Audio thread: true once connected; a server that cannot be reached makes
// the commands "unsupported" until one finds it again.
bool connect_server() {
  if (!g_ml) {
    g_ml = pa_threaded_mainloop_new();
    if (!g_ml || pa_threaded_mainloop_start(g_ml) < 0) {
      g_unreachable = true;
      return false;
    }
  }
  MainloopLock lock;
  if (ctx_ready()) return true;
  if (g_ctx) {
    pa_context_set_state_callback(g_ctx, nullptr, nullptr);
    pa_context_disconnect(g_ctx);
    pa_context_unref(g_ctx);
    g_ctx = nullptr;
  }
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, g_app_name.c_str());
  g_ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(g_ml), g_app_name.c_str(),
                                       props);
  pa_proplist_free(props);
  if (!g_ctx) {
    g_unreachable = true;
    return false;
  }
  pa_context_set_state_callback(g_ctx, ctx_state_changed, nullptr);
  if (pa_context_connect(g_ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0)
    wait_until([] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(g_ctx)) || ctx_ready(); });
  if (!ctx_ready()) {
    pa_context_set_state_callback(g_ctx, nullptr, nullptr);
    pa_context_disconnect(g_ctx);
    pa_context_unref(g_ctx);
    g_ctx = nullptr;
    g_unreachable = true;
    return false;
  }
  g_unreachable = false;
  pa_context_set_subscribe_callback(g_ctx, on_event, nullptr);
  finish(pa_context_subscribe(
      g_ctx,
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                          PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
      nullptr, nullptr));
  sweep_stale_sinks();
  return true;
}

// The server went away: what ran on it is gone. The tap stays on (as after
// a failed rebuild) and the chain stays wanted; the next command that finds
// a server builds them again.
void server_lost() {
  if (!g_ml) return;
  MainloopLock lock;
  if (ctx_ready()) return;
  for (auto& [id, ts] : g_tap.streams) drop_stream(ts->s);
  g_tap.streams.clear();
  g_tap.mixer.reset();
  for (auto& [idx, s] : g_f.armed) drop_stream(s);
  g_f.armed.clear();
  drop_stream(g_f.rec);
  drop_stream(g_f.play);
  g_f.moved.clear();
  g_f.module = PA_INVALID_INDEX;
  g_f.sink = PA_INVALID_INDEX;
}

// Before a command's work: the server, and what a lost one took along.
bool reach_server() {
  const bool had = ctx_ready();
  if (!connect_server()) return false;
  if (!had) {
    if (g_tap.active && g_tap.streams.empty()) tap_rebuild();
    if (g_f.wanted && g_f.armed.empty() && !g_f.rec) filters_rearm();
  }
  return true;
}

// ---- jobs of the commands -----------------------------------------------

void tap_stop() {
  g_tap.active = false;
  if (!g_ml) return;
  MainloopLock lock;
  tap_teardown();
}

void tap_request(const AudioTapReq& r) {
  const bool stop = r.scope == "__stop__";
  if (!reach_server()) {
    if (stop)
      tap_stop();
    else
      sock_write_line("GOT " + r.qid + " " + tap_unsupported_json());
    return;
  }
  if (stop) {
    if (g_tap.active) tap_stop();
    return;
  }
  const int32_t interval = tap_clamp_interval(r.interval);
  if (g_tap.active) {
    if (r.scope == g_tap.scope && r.exclude_self == g_tap.exclude_self &&
        interval == g_tap.interval) {
      sock_write_line("GOT " + r.qid + " " + tap_ok_json(g_tap.sr, g_tap.ch));
      return;
    }
    tap_stop();
  }
  g_tap.scope = r.scope;
  g_tap.exclude_self = r.exclude_self;
  g_tap.interval = interval;
  if (const long status = tap_build()) {
    sock_write_line("GOT " + r.qid + " " + tap_failed_json(status));
    return;
  }
  g_tap.active = true;
  tap_start_timer();
  sock_write_line("GOT " + r.qid + " " + tap_ok_json(g_tap.sr, g_tap.ch));
}

void filters_request(std::vector<EqFilter> filters) {
  if (!reach_server()) return;
  switch (eq_replace_chain(std::move(filters), g_f.wanted)) {
    case EqChange::Stop:
      if (g_f.wanted)
        filters_stop();
      else
        eq_clear();
      filters_publish_state();
      return;
    case EqChange::Retune:
      filters_publish_state();
      return;
    case EqChange::Rebuild: break;
  }
  {
    MainloopLock lock;
    filters_teardown();
  }
  g_f.wanted = true;
  g_f.sink_name = "kivo_filters_" + std::to_string(g_self);
  eq_publish(false);
  filters_rearm();
  filters_publish_state();
}

void worker_loop() {
  std::unique_lock<std::mutex> lock(g_jobs_mu);
  for (;;) {
    if (g_jobs.empty()) {
      if (g_next_chunk == std::chrono::steady_clock::time_point::max())
        g_jobs_cv.wait(lock);
      else
        g_jobs_cv.wait_until(lock, g_next_chunk);
    }
    if (!g_jobs.empty()) {
      auto job = std::move(g_jobs.front());
      g_jobs.pop_front();
      lock.unlock();
      job();
      lock.lock();
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (g_tap.active && now >= g_next_chunk) {
      // The period stays the same whatever the lateness of one fire.
      g_next_chunk += std::chrono::milliseconds(g_tap.interval);
      if (g_next_chunk < now) g_next_chunk = now + std::chrono::milliseconds(g_tap.interval);
      lock.unlock();
      send_chunk();
      lock.lock();
    }
  }
}

}  // namespace

// The jobs take their records along as plain pointers: a job is a
// std::function, which must be copyable. (No shared_ptr in this binary: its
// out-of-line parts would be shared with the web engine's libraries, which
// the sanitizers' type checks then trip over.)
template <class R, class Fn>
void post_with(std::unique_ptr<Req> req, Fn fn) {
  R* raw = static_cast<R*>(req.release());
  post([raw, fn] {
    std::unique_ptr<R> r(raw);
    fn(*r);
  });
}

void do_audiotap(webview_t, std::unique_ptr<Req> req) {
  post_with<AudioTapReq>(std::move(req), [](AudioTapReq& r) { tap_request(r); });
}

void do_audiofilters(webview_t, std::unique_ptr<Req> req) {
  post_with<AudioFiltersReq>(std::move(req),
                             [](AudioFiltersReq& r) { filters_request(std::move(r.filters)); });
}

void do_audiofilterset(webview_t, std::unique_ptr<Req> req) {
  post_with<AudioFilterSetReq>(std::move(req), [](AudioFilterSetReq& r) {
    if (reach_server()) eq_retune(r);
  });
}

void do_audiobalance(webview_t, std::unique_ptr<Req> req) {
  const double v = static_cast<AudioBalanceReq&>(*req).value;
  post([v] {
    if (reach_server()) eq_set_balance(v);
  });
}

std::string audiofilters_json() {
  return eq_state_json(!g_unreachable.load(), static_cast<EqState>(g_eq_state.load()),
                       static_cast<size_t>(g_eq_count.load()),
                       g_eq_heard.load(std::memory_order_relaxed));
}

void audio_start() {
  g_self = ::getpid();
  post([] { connect_server(); });
}

void audio_shutdown() {
  {
    std::lock_guard<std::mutex> lock(g_jobs_mu);
    if (!g_worker_running) return;
  }
  static std::mutex mu;
  static std::condition_variable cv;
  static bool done = false;
  post([] {
    filters_stop();
    tap_stop();
    g_shutting_down = true;
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait_for(lock, std::chrono::seconds(2), [] { return done; });
}

}  // namespace kivo
