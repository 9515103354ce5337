// The audio tap and the output filters on a real PulseAudio server of the
// test's own, whose default sink is a null sink the test records.
#include <gtest/gtest.h>

#include <thread>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

#include "audio/eq.h"
#include "fixture.h"
#include "sound_server.h"

namespace kivo::test {
namespace {

// The amplitude of one frequency in one channel (Goertzel).
double amplitude(const std::vector<float>& inter, int ch, double freq, double rate = kRate,
                 int channels = 2) {
  const size_t n = inter.size() / static_cast<size_t>(channels);
  if (n == 0) return 0;
  const double w = 2 * M_PI * freq / rate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    const double s0 = inter[i * channels + ch] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
}

// The same, found near `freq`: the filters' output may be played up to
// 0.1% fast or slow to hold its buffer (for a long while after a busy
// machine upset it), which moves a 4 kHz tone by up to 4 Hz.
double level(const std::vector<float>& inter, int ch, double freq) {
  const double span = std::max(2.0, freq * 0.0015);
  double best = 0;
  for (double d = -span; d <= span; d += 0.25) best = std::max(best, amplitude(inter, ch, freq + d));
  return best;
}

double db(double ratio) { return 20 * std::log10(ratio); }

std::vector<unsigned char> unbase64(const std::string& s) {
  std::vector<unsigned char> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else break;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

struct Chunk {
  std::vector<float> samples;  // scaled back to -1..1
  int rate = 0, channels = 0, frames = 0;
  double t = 0;
};

std::optional<Chunk> parse_chunk(const std::string& line) {
  if (line.rfind("AUDIOTAP ", 0) != 0) return std::nullopt;
  auto f = rows(line.substr(9));
  if (f.empty() || f[0].size() != 5) return std::nullopt;
  Chunk c;
  const auto bytes = unbase64(f[0][0]);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    c.samples.push_back(static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8)) / 32767.0f);
  c.rate = std::atoi(f[0][1].c_str());
  c.channels = std::atoi(f[0][2].c_str());
  c.frames = std::atoi(f[0][3].c_str());
  c.t = std::atof(f[0][4].c_str());
  return c;
}

// The next line starting with `prefix`; other lines are dropped.
std::optional<std::string> next_line(Backend& b, const std::string& prefix,
                                     std::chrono::milliseconds within = 20s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    auto line = b.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now()));
    if (!line) return std::nullopt;
    if (line->rfind(prefix, 0) == 0) return line;
  }
  return std::nullopt;
}

// At least `seconds` of tap audio, from chunks that come after the call.
std::vector<float> tap_audio(Backend& b, double seconds, int* rate = nullptr) {
  std::vector<float> all;
  int r = kRate;
  while (all.size() < static_cast<size_t>(seconds * r * 2)) {
    auto line = next_line(b, "AUDIOTAP ", 10s);
    if (!line) break;
    auto c = parse_chunk(*line);
    if (!c) continue;
    r = c->rate;
    all.insert(all.end(), c->samples.begin(), c->samples.end());
  }
  if (rate) *rate = r;
  return all;
}

// Measures `seconds` of the tap with `right` until it holds (up to 20 s).
// A busy machine can starve a player, and the gap it leaves in the sound
// is heard by the tap too: a stretch that caught one is taken again. A tap
// that loses or bends samples never gets it right. `right` writes what it
// measured to `why`, shown when it never held.
using TapCheck = std::function<bool(const std::vector<float>&, std::ostringstream& why)>;
::testing::AssertionResult tap_settles(Backend& b, double seconds, const TapCheck& right) {
  std::string last;
  const bool ok = poll_until([&] {
    const auto pcm = tap_audio(b, seconds);
    std::ostringstream why;
    const bool r = !pcm.empty() && right(pcm, why);
    last = why.str();
    return r;
  }, 20s);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "last measured: " << last;
}

// `got` within `tol` of `want`, told to `why` under the name `what`.
bool near(double got, double want, double tol, std::ostringstream& why, const char* what) {
  why << what << " " << got << " (want " << want << " +- " << tol << ") ";
  return std::fabs(got - want) <= tol;
}

// Zero crossings going up, per second, in channel 0.
double crossing_rate(const std::vector<float>& inter, int rate) {
  int ups = 0;
  for (size_t i = 2; i < inter.size(); i += 2)
    if (inter[i - 2] < 0 && inter[i] >= 0) ++ups;
  return ups / (static_cast<double>(inter.size() / 2) / rate);
}

std::string got(Backend& b, const std::string& qid) {
  auto line = next_line(b, "GOT " + qid + " ");
  return line ? line->substr(5 + qid.size()) : "";
}

std::string filter_state(Backend& b, int n) {
  const std::string q = "qf" + std::to_string(n);
  b.send("GET " + q + " audiofilters");
  return got(b, q);
}

bool wait_state(Backend& b, const std::string& part, std::chrono::milliseconds within = 20s) {
  int n = 0;
  return poll_until([&] { return filter_state(b, ++n).find(part) != std::string::npos; }, within);
}

class Audio : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sound.ok()) << "the test's PulseAudio server did not start";
  }
  // A launcher showing the tone page.
  void start(Backend& b) {
    ASSERT_TRUE(b.start(page_path("tone.html"), {"Toner"}));
    ASSERT_TRUE(b.wait_page_ready());
  }
  // Plays tones in a new audio context; waits until the server has one more
  // stream.
  void play(Backend& b, const std::string& freqs, double gain) {
    const size_t before = sound.inputs().size();
    b.send(eval("tone([" + freqs + "], " + std::to_string(gain) + ")"));
    ASSERT_TRUE(poll_until([&] { return sound.inputs().size() > before; }, 20s))
        << "the page's audio never reached the sound server";
  }
  SoundServer sound;
};

TEST_F(Audio, TapDeliversTheAppsTone) {
  Backend b;
  start(b);
  // Nothing played yet: no app audio to tap.
  b.send("AUDIOTAP q1 app\t0\t50");
  EXPECT_EQ(got(b, "q1"), R"({"ok":false,"code":"failed","status":560947818})");

  play(b, "1000", 0.5);
  // The player may open a short-lived stream before its lasting one; until
  // that one is there the tap rightly finds no app audio, and a backend
  // asks again.
  std::string reply;
  for (int i = 0; i < 40; ++i) {
    b.send("AUDIOTAP q2 app\t0\t50");
    reply = got(b, "q2");
    if (reply.find("560947818") == std::string::npos) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(reply, R"({"ok":true,"sampleRate":48000,"channels":2})");
  int rate = 0;
  tap_audio(b, 0.2);  // the start may hold a partial fragment
  // A busy machine can starve the page's player, and the gap it leaves in
  // the app's sound is heard by the tap too: a second that caught one is
  // measured again. A tap that loses or bends samples never gets it right.
  double crossings = 0, left = 0, right = 0;
  EXPECT_TRUE(poll_until([&] {
    const auto pcm = tap_audio(b, 1.0, &rate);
    if (rate != kRate || pcm.size() < size_t{kRate}) return false;
    crossings = crossing_rate(pcm, rate);
    left = amplitude(pcm, 0, 1000);
    right = amplitude(pcm, 1, 1000);
    return std::fabs(crossings - 1000) <= 20 && std::fabs(left - 0.5) <= 0.05 &&
           std::fabs(right - 0.5) <= 0.05;
  }, 20s)) << "rate " << rate << ", " << crossings << " crossings a second, amplitude " << left
           << " / " << right;

  // The same settings keep the running capture; another interval rebuilds.
  const auto streams = sound.record_streams();
  ASSERT_EQ(streams.size(), 1u);
  b.send("AUDIOTAP q3 app\t0\t50");
  EXPECT_EQ(got(b, "q3"), R"({"ok":true,"sampleRate":48000,"channels":2})");
  EXPECT_EQ(sound.record_streams(), streams);
  b.send("AUDIOTAP q4 app\t0\t100");
  EXPECT_EQ(got(b, "q4"), R"({"ok":true,"sampleRate":48000,"channels":2})");
  const auto rebuilt = sound.record_streams();
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_NE(rebuilt, streams);

  // A second stream of the app joins the capture, and is heard in it.
  play(b, "3000", 0.25);
  EXPECT_TRUE(poll_until([&] { return sound.record_streams().size() == 2; }, 10s));
  tap_audio(b, 0.2);
  EXPECT_TRUE(tap_settles(b, 0.5, [](const auto& pcm, auto& why) {
    return near(amplitude(pcm, 0, 1000), 0.5, 0.05, why, "1 kHz") &
           near(amplitude(pcm, 0, 3000), 0.25, 0.05, why, "3 kHz");
  }));

  // The app falls silent: its streams go, and no lines come (past what was
  // already captured).
  b.send(eval("hush()"));
  EXPECT_TRUE(poll_until([&] { return sound.record_streams().empty(); }, 10s));
  auto count_chunks = [&](std::chrono::milliseconds during) {
    int n = 0;
    const auto until = std::chrono::steady_clock::now() + during;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return n;
      auto l = b.read_line(left);
      if (!l) return n;
      n += l->rfind("AUDIOTAP ", 0) == 0;
    }
  };
  count_chunks(500ms);
  EXPECT_EQ(count_chunks(2000ms), 0);
  play(b, "1000", 0.5);
  EXPECT_TRUE(poll_until([&] { return sound.record_streams().size() == 1; }, 10s));
  EXPECT_TRUE(next_line(b, "AUDIOTAP ", 10s));

  // Stopped: its record streams go, and so do the lines.
  b.send("AUDIOTAP STOP");
  EXPECT_TRUE(poll_until([&] { return sound.record_streams().empty(); }, 10s));
  b.send("AUDIOTAP STOP");  // while stopped: nothing
  b.send("GET qz audiofilters");
  ASSERT_TRUE(next_line(b, "GOT qz "));  // every chunk sent before is read by now
  b.send("GET qy audiofilters");
  auto line = b.read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("GOT qy ", 0), 0u) << *line;
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
}

TEST_F(Audio, TapOfTheSystemHearsOtherPlayersAndCanLeaveTheAppOut) {
  const std::string wav = sound.dir() + "/tone300.wav";
  ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 " + wav + " synth 30 sine 300 vol 0.3").c_str()),
            0);
  Backend b;
  start(b);
  play(b, "1000", 0.5);
  Process player({"/usr/bin/paplay", "--server=" + sound.server(), wav}, {});
  ASSERT_TRUE(poll_until([&] { return sound.inputs().size() == 2; }, 10s));

  b.send("AUDIOTAP q1 system\t0\t50");
  EXPECT_EQ(got(b, "q1"), R"({"ok":true,"sampleRate":48000,"channels":2})");
  tap_audio(b, 0.2);
  EXPECT_TRUE(tap_settles(b, 0.5, [](const auto& pcm, auto& why) {
    return near(amplitude(pcm, 0, 1000), 0.5, 0.05, why, "the app's 1 kHz") &
           near(amplitude(pcm, 0, 300), 0.3, 0.05, why, "the player's 300 Hz");
  }));

  b.send("AUDIOTAP q2 system\t1\t50");
  EXPECT_EQ(got(b, "q2"), R"({"ok":true,"sampleRate":48000,"channels":2})");
  tap_audio(b, 0.2);
  EXPECT_TRUE(tap_settles(b, 0.5, [](const auto& pcm, auto& why) {
    const double app = amplitude(pcm, 0, 1000);
    why << "the app's 1 kHz " << app << " (want < 0.01) ";
    return (app < 0.01) & near(amplitude(pcm, 0, 300), 0.3, 0.05, why, "the player's 300 Hz");
  }));
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
}

TEST(AudioNoServer, CommandsAreUnsupported) {
  const std::string dir = make_temp_dir();
  ::setenv("PULSE_SERVER", ("unix:" + dir + "/none").c_str(), 1);
  Backend b;
  ASSERT_TRUE(b.start(page_path("tone.html")));
  ::unsetenv("PULSE_SERVER");
  ASSERT_TRUE(b.wait_page_ready());
  b.send("AUDIOTAP q1 app\t0\t50");
  EXPECT_EQ(got(b, "q1"), R"({"ok":false,"code":"unsupported"})");
  b.send("AUDIOFILTERS peaking,1000,1,6");
  b.send("AUDIOTAP STOP");
  b.send("AUDIOTAP q2");
  EXPECT_EQ(got(b, "q2"), R"({"ok":false,"code":"unsupported"})");
  b.send("GET q3 audiofilters");
  EXPECT_EQ(got(b, "q3"), R"({"available":false,"state":"unsupported"})");
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
}

TEST_F(Audio, FiltersShapeTheAppsSound) {
  Backend b;
  start(b);
  const std::string pid = std::to_string(b.launcher().pid());
  // Unfiltered, for comparison: both tones as loud (a recording that caught
  // a glitch of a busy machine is taken again).
  play(b, "1000, 4000", 0.1);
  std::vector<float> plain;
  ASSERT_TRUE(poll_until([&] {
    plain = record_sink(sound.server(), 0.5);
    return !plain.empty() && std::fabs(db(level(plain, 0, 1000) / level(plain, 0, 4000))) < 0.5;
  }, 15s));
  b.send(eval("hush()"));
  ASSERT_TRUE(poll_until([&] { return sound.inputs().empty(); }, 10s));

  // Digital silence is not proof that filtering works: it stays waiting,
  // the stream on its own sink.
  play(b, "1000", 0.0);
  b.send("AUDIOFILTERS peaking,1000,4,12");
  EXPECT_TRUE(wait_state(b, R"("state":"waiting","filters":1,"heard":false)"));
  const std::string default_sink = sound.sink_index("kivo_sink");
  for (const auto& [input, sink] : sound.inputs()) EXPECT_EQ(sink, default_sink);
  EXPECT_FALSE(sound.has_filter_sink());

  // A tap running meanwhile keeps delivering as the filters go live.
  b.send("AUDIOTAP qt app\t0\t50");
  EXPECT_EQ(got(b, "qt"), R"({"ok":true,"sampleRate":48000,"channels":2})");

  play(b, "1000, 4000", 0.1);
  EXPECT_TRUE(wait_state(b, R"("state":"active","filters":1,"heard":true)"));
  const std::string priv = sound.sink_index("kivo_filters_" + pid);
  ASSERT_NE(priv, "");
  EXPECT_TRUE(poll_until([&] {
    auto in = sound.inputs();
    int on_private = 0;
    for (const auto& [i, s] : in) on_private += s == priv;
    return on_private == 2;
  }, 10s));
  EXPECT_NE(sound.pactl("list sinks").find("Toner filters"), std::string::npos);

  // Levels are measured again while a glitch of a busy machine spoils them;
  // a wrong shape never settles.
  double lift = 0, kept = 0, tapped = 0;
  EXPECT_TRUE(poll_until([&] {
    const auto shaped = record_sink(sound.server(), 0.5);
    if (shaped.empty()) return false;
    lift = db(level(shaped, 0, 1000) / level(plain, 0, 1000));
    kept = db(level(shaped, 0, 4000) / level(plain, 0, 4000));
    return std::fabs(lift - 12) < 1 && std::fabs(kept) < 1;
  }, 15s)) << "1 kHz lifted " << lift << " dB, 4 kHz " << kept << " dB";
  tap_audio(b, 0.3);
  EXPECT_TRUE(poll_until([&] {
    tapped = level(tap_audio(b, 0.3), 0, 1000);
    return std::fabs(tapped - 0.1) < 0.02;
  }, 15s)) << "the tap's 1 kHz level " << tapped;

  // Balance to the right halves the left.
  b.send("AUDIOBALANCE 0.5");
  EXPECT_TRUE(poll_until([&] {
    const auto r = record_sink(sound.server(), 0.3);
    return std::fabs(db(level(r, 0, 4000) / level(r, 1, 4000)) - db(0.5)) < 0.5;
  }, 10s));

  // A retune of the same shape keeps the private sink.
  const std::string modules = sound.pactl("list short modules");
  b.send("AUDIOFILTERS peaking,1000,4,0");
  EXPECT_TRUE(poll_until([&] {
    const auto r = record_sink(sound.server(), 0.3);
    return std::fabs(db(level(r, 1, 1000) / level(plain, 1, 1000))) < 1;
  }, 10s));
  EXPECT_EQ(sound.pactl("list short modules"), modules);
  EXPECT_EQ(sound.sink_index("kivo_filters_" + pid), priv);
  EXPECT_NE(filter_state(b, 99).find(R"("state":"active")"), std::string::npos);

  // Empty: off, the streams back where they were, the private sink gone.
  b.send("AUDIOFILTERS");
  EXPECT_TRUE(wait_state(b, R"("state":"off","filters":0)"));
  EXPECT_TRUE(poll_until([&] { return !sound.has_filter_sink(); }, 10s));
  for (const auto& [input, sink] : sound.inputs()) EXPECT_EQ(sink, default_sink);
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
  if (HasFailure()) std::fprintf(stderr, "launcher:\n%s\n", b.launcher().stderr_text().c_str());
}

TEST_F(Audio, NoPrivateSinkOutlivesTheLauncher) {
  for (bool kill_it : {false, true}) {
    Backend b;
    start(b);
    play(b, "1000", 0.1);
    b.send("AUDIOFILTERS bq_lowpass,2000,0.7,0");
    ASSERT_TRUE(wait_state(b, R"("state":"active")"));
    ASSERT_TRUE(sound.has_filter_sink());
    if (kill_it) {
      ::kill(b.launcher().pid(), SIGKILL);
      b.wait_exit();
      EXPECT_TRUE(sound.has_filter_sink());
      // The next launch clears what the killed one left.
      Backend next;
      ASSERT_TRUE(next.start(page_path("tone.html")));
      EXPECT_TRUE(poll_until([&] { return !sound.has_filter_sink(); }, 15s));
      next.send("QUIT");
      EXPECT_EQ(next.wait_exit(), 0);
    } else {
      b.send("QUIT");
      EXPECT_EQ(b.wait_exit(), 0);
      EXPECT_FALSE(sound.has_filter_sink());
    }
  }
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

// The native filters and the page engine's own biquads are the same
// cookbook filters: their responses agree. (The engine reads the Q of its
// low-pass and high-pass in dB and fixes its shelves' slope, so those are
// not compared.)
TEST(AudioFilterPage, NativeBandsMatchTheEnginesBiquads) {
  Backend b;
  ASSERT_TRUE(b.start(page_path("tone.html")));
  ASSERT_TRUE(b.wait_page_ready());
  const struct {
    const char *page, *native;
    double freq, q, gain;
  } cases[] = {
      {"peaking", "peaking", 1000, 2, 6},      {"peaking", "peaking", 250, 0.5, -9},
      {"bandpass", "bq_bandpass", 1500, 1.5, 0}, {"notch", "bq_notch", 3000, 4, 0},
      {"allpass", "bq_allpass", 800, 0.7, 0},
  };
  const double freqs[] = {60, 200, 700, 1000, 1600, 3000, 6000, 15000};
  int n = 0;
  for (const auto& c : cases) {
    const std::string tag = "resp" + std::to_string(++n) + ":";
    b.send(eval(std::string("(() => { const ctx = new OfflineAudioContext(1, 1, 48000);") +
                "const f = ctx.createBiquadFilter(); f.type = '" + c.page + "';" +
                "f.frequency.value = " + std::to_string(c.freq) + "; f.Q.value = " +
                std::to_string(c.q) + "; f.gain.value = " + std::to_string(c.gain) + ";" +
                "const hz = new Float32Array([60, 200, 700, 1000, 1600, 3000, 6000, 15000]);" +
                "const mag = new Float32Array(8), ph = new Float32Array(8);" +
                "f.getFrequencyResponse(hz, mag, ph);" +
                "__invoke('" + tag + "' + Array.from(mag).join(',')); })()"));
    std::optional<std::string> line;
    while ((line = b.read_line()) && line->find(tag) == std::string::npos) {
    }
    ASSERT_TRUE(line) << c.page;
    std::string text = line->substr(line->find(tag) + tag.size());
    text = text.substr(0, text.find_first_of("\"\\"));
    std::vector<double> page;
    std::stringstream in(text);
    for (std::string v; std::getline(in, v, ',');) page.push_back(std::atof(v.c_str()));
    ASSERT_EQ(page.size(), 8u) << text;

    EqBand band;
    eq_compile(band, c.native, c.freq, c.q, c.gain, 48000);
    for (size_t i = 0; i < 8; ++i) {
      const double w = 2 * M_PI * freqs[i] / 48000;
      const std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
      const std::complex<double> h = (double(band.b0) + double(band.b1) * z1 + double(band.b2) * z2) /
                                     (1.0 + double(band.a1) * z1 + double(band.a2) * z2);
      // At the bottom of a notch both are far below anything audible.
      if (db(std::abs(h)) < -80 && db(page[i]) < -80) continue;
      EXPECT_NEAR(db(std::abs(h)), db(page[i]), 0.1) << c.page << " at " << freqs[i] << " Hz";
    }
  }
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

// A new default output: the tap is built again there, and the filters are
// armed again and go live on it, the app's streams leaving the old one.
TEST_F(Audio, ANewDefaultOutputIsFollowed) {
  Backend b;
  start(b);
  const std::string pid = std::to_string(b.launcher().pid());
  play(b, "1000", 0.1);
  b.send("AUDIOFILTERS peaking,1000,4,0");
  ASSERT_TRUE(wait_state(b, R"("state":"active")"));
  b.send("AUDIOTAP q1 system\t0\t50");
  ASSERT_EQ(got(b, "q1"), R"({"ok":true,"sampleRate":48000,"channels":2})");

  sound.pactl("load-module module-null-sink sink_name=other_sink rate=48000");
  const std::string other = sound.sink_index("other_sink");
  ASSERT_NE(other, "");
  sound.pactl("set-default-sink other_sink");
  // The filters' output moves to the new default; the private sink stays.
  EXPECT_TRUE(poll_until([&] {
    const auto in = sound.inputs();
    const std::string priv = sound.sink_index("kivo_filters_" + pid);
    int on_other = 0, on_priv = 0;
    for (const auto& [i, s] : in) {
      on_other += s == other;
      on_priv += s == priv;
    }
    return on_other == 1 && on_priv == 1 && priv != "";
  }, 20s)) << sound.pactl("list short sink-inputs");
  EXPECT_TRUE(wait_state(b, R"("state":"active")"));
  // The system tap records the new default's monitor.
  std::string monitor;
  for (const auto& r : sound.list("sources"))
    if (r.size() > 1 && r[1] == "other_sink.monitor") monitor = r[0];
  ASSERT_NE(monitor, "");
  EXPECT_TRUE(poll_until([&] {
    for (const auto& r : sound.list("source-outputs"))
      if (r.size() > 1 && r[1] == monitor) return true;
    return false;
  }, 10s)) << sound.pactl("list short source-outputs");
  tap_audio(b, 0.2);
  EXPECT_TRUE(tap_settles(b, 0.5, [](const auto& pcm, auto& why) {
    return near(level(pcm, 0, 1000), 0.1, 0.02, why, "1 kHz");
  }));
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
  EXPECT_FALSE(sound.has_filter_sink());
}

}  // namespace
}  // namespace kivo::test
