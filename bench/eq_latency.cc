// What the output filters add to the app's sound path: a page plays a click
// every 250 ms; the clicks are recorded on the sound server's default sink
// without filters and then through a 0 dB filter chain. Prints the median
// and 95th percentile of the added latency and how many clicks per minute
// went missing or moved by more than 2 ms (the marks of an underrun).
//
//   eq_latency [seconds-per-phase]     (default 30)
//
// Runs its own PulseAudio server with a null sink; needs a display (Xvfb).
#include <pulse/simple.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "../tests/e2e/fixture.h"

using namespace kivo::test;

namespace {

constexpr int kRate = 48000;
// 12,000 samples, the same length as the page's looped buffer, so undisturbed clicks keep the same
// remainder modulo kPeriod.
constexpr int kPeriod = kRate / 4;  // a click every 250 ms

// The tone fills 96 samples, 2 ms or two cycles of 1 kHz, and the rest of the buffer stays silent.
// Looping it lets the audio clock set the spacing, free of script timer jitter.
const char kPage[] = R"(<!doctype html><title>clicks</title><script>
  window.clicks = () => {
    const ctx = new AudioContext({ sampleRate: 48000 });
    const buf = ctx.createBuffer(1, 12000, 48000);
    const d = buf.getChannelData(0);
    for (let i = 0; i < 96; i++) d[i] = 0.5 * Math.sin(2 * Math.PI * 1000 * i / 48000);
    const src = ctx.createBufferSource();
    src.buffer = buf;
    src.loop = true;
    src.connect(ctx.destination);
    src.start();
    return ctx.state;
  };
</script>)";

// The thread appends to left while main asks for its length, both under mu. Main reads the samples
// themselves without the lock, which is allowed only because it joins the thread first.
struct Recorder {
  std::vector<float> left;  // channel 0
  std::mutex mu;
  std::atomic<bool> stop{false};
  std::thread th;
  void start(const std::string& server) {
    th = std::thread([this, server] {
      pa_sample_spec ss{PA_SAMPLE_FLOAT32NE, kRate, 2};
      pa_buffer_attr attr;
      // All bits set in a field asks PulseAudio for its default; only the fragment size is then
      // chosen, 240 frames of 8 bytes, or 5 ms.
      std::memset(&attr, 0xff, sizeof attr);
      attr.fragsize = kRate / 200 * 8;
      int err = 0;
      pa_simple* s = pa_simple_new(server.c_str(), "eq_latency", PA_STREAM_RECORD,
                                   "kivo_sink.monitor", "clicks", &ss, nullptr, &attr, &err);
      // A failed connection leaves left empty, which main later reports as too few clicks.
      if (!s) return;
      std::vector<float> buf(kRate / 100 * 2);
      // Each read blocks until 10 ms of sound is in, so stop is noticed between reads.
      while (!stop) {
        if (pa_simple_read(s, buf.data(), buf.size() * 4, &err) < 0) break;
        std::lock_guard<std::mutex> lock(mu);
        for (size_t i = 0; i < buf.size(); i += 2) left.push_back(buf[i]);
      }
      pa_simple_free(s);
    });
  }
  // The number of frames recorded so far, used by main as a time stamp to mark where a phase
  // begins and ends.
  size_t now() {
    std::lock_guard<std::mutex> lock(mu);
    return left.size();
  }
};

// Onsets: the first sample above 0.1 after at least 100 ms below it.
std::vector<size_t> onsets(const std::vector<float>& x, size_t from, size_t to) {
  std::vector<size_t> out;
  // Starts at a full second of silence so that a click right at the start of the range counts.
  size_t quiet = kRate;
  for (size_t i = from; i < to && i < x.size(); ++i) {
    // The tone dips under the threshold at its zero crossings, but those few samples never reach
    // the 4800 needed, so one click gives one onset.
    if (std::fabs(x[i]) > 0.1f) {
      if (quiet >= kRate / 10) out.push_back(i);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return out;
}

// Offset of t from base in ms, wrapped to -125 up to but not including 125. With base 11,900 and a
// remainder of 100, -11,800 wraps to 200 samples, about 4.2 ms. A delay of 125 ms or more
// therefore shows up as negative.
double phase_ms(size_t t, double base) {
  double p = static_cast<double>(t % kPeriod) - base;
  while (p >= kPeriod / 2.0) p -= kPeriod;
  while (p < -kPeriod / 2.0) p += kPeriod;
  return p * 1000.0 / kRate;
}

// Sorts its own copy and rounds the index down: for 120 values and q 0.95, 113.05 picks element
// 113. An empty set gives NAN.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

bool wait_for(Backend& b, const std::string& part) {
  int n = 0;
  return poll_until([&] {
    // A fresh tag for each attempt keeps a late answer to an earlier query from being taken for
    // this one.
    const std::string q = "qs" + std::to_string(++n);
    b.send("GET " + q + " audiofilters");
    for (;;) {
      auto line = b.read_line(5s);
      if (!line) return false;
      if (line->rfind("GOT " + q + " ", 0) == 0) return line->find(part) != std::string::npos;
    }
  }, 30s);
}

}  // namespace

int main(int argc, char** argv) {
  const double phase_s = argc > 1 ? std::atof(argv[1]) : 30;
  const std::string dir = make_temp_dir();
  ::chmod(dir.c_str(), 0700);
  // With -n no default modules are loaded, so the sink and the socket are named here. The runtime
  // directory decides where the socket file appears, which is what the wait below looks for.
  Process pulse({"/usr/bin/pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
                 "-n", "--use-pid-file=no", "--disable-shm=yes",
                 "--load=module-null-sink sink_name=kivo_sink rate=48000",
                 "--load=module-native-protocol-unix"},
                {{"XDG_RUNTIME_DIR", dir}, {"HOME", dir}});
  const std::string server = "unix:" + dir + "/pulse/native";
  ::setenv("PULSE_SERVER", server.c_str(), 1);
  if (!poll_until([&] { return path_exists(dir + "/pulse/native"); }, 15s)) {
    std::fprintf(stderr, "eq_latency: PulseAudio did not start\n");
    return 1;
  }
  Recorder rec;
  // One recording runs through both phases, so their click positions share a time line and can be
  // compared modulo kPeriod.
  rec.start(server);
  const std::string page = dir + "/clicks.html";
  write_file(page, kPage);
  Backend b;
  if (!b.start(page, {"Clicks"}) || !b.wait_page_ready()) {
    std::fprintf(stderr, "eq_latency: the launcher did not start\n");
    return 1;
  }
  b.send(eval("clicks()"));
  std::this_thread::sleep_for(2s);  // the stream settles
  const size_t a0 = rec.now();
  std::this_thread::sleep_for(std::chrono::duration<double>(phase_s));
  const size_t a1 = rec.now();
  // A gain of 0 dB leaves the sound unchanged, so the shift in the clicks comes from the path and
  // not from the filter's shape.
  b.send("AUDIOFILTERS peaking,1000,1,0");
  if (!wait_for(b, R"("state":"active")")) {
    std::fprintf(stderr, "eq_latency: the filters did not go live\n");
    return 1;
  }
  // Keeps the switch to the filtered path out of the second window.
  std::this_thread::sleep_for(2s);
  const size_t b0 = rec.now();
  std::this_thread::sleep_for(std::chrono::duration<double>(phase_s));
  const size_t b1 = rec.now();
  b.send("QUIT");
  b.wait_exit();
  rec.stop = true;
  rec.th.join();

  const auto plain = onsets(rec.left, a0, a1);
  const auto shaped = onsets(rec.left, b0, b1);
  if (plain.size() < 4 || shaped.size() < 4) {
    std::fprintf(stderr, "eq_latency: too few clicks heard (%zu, %zu)\n", plain.size(),
                 shaped.size());
    return 1;
  }
  std::vector<double> ph;
  for (size_t t : plain) ph.push_back(static_cast<double>(t % kPeriod));
  // The median position of the unfiltered clicks is the zero point for both phases.
  const double base = percentile(ph, 0.5);
  std::vector<double> plain_ms, added;
  for (size_t t : plain) plain_ms.push_back(phase_ms(t, base));
  for (size_t t : shaped) added.push_back(phase_ms(t, base));
  const double med = percentile(added, 0.5);
  int moved = 0;
  for (double a : added) moved += std::fabs(a - med) > 2;
  // 30 s is 1,440,000 frames, so 120 clicks are expected; over half a minute, one lost click
  // prints as 2.0 per minute.
  const double expected = (b1 - b0) / static_cast<double>(kPeriod);
  const double minutes = (b1 - b0) / static_cast<double>(kRate) / 60;
  std::printf("eq_latency: clicks every 250 ms, %.0f s per phase, 0 dB peaking filter\n", phase_s);
  std::printf("  without filters: spread of click times %.2f ms (p95 - median)\n",
              percentile(plain_ms, 0.95) - percentile(plain_ms, 0.5));
  std::printf("  added latency: median %.1f ms, p95 %.1f ms\n", med, percentile(added, 0.95));
  // The floor at zero covers a window whose edges happen to take in one click more than expected.
  std::printf("  clicks missing: %.1f per minute; moved by more than 2 ms: %.1f per minute\n",
              std::max(0.0, expected - static_cast<double>(shaped.size())) / minutes,
              moved / minutes);
  ::kill(pulse.pid(), SIGTERM);
  pulse.wait_exit(5s);
  return 0;
}
