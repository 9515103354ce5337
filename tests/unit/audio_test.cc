/*
 * Checks the audio commands and the signal code behind them, from the text of a command line to
 * the samples that come out. Lines go through parse_as into typed requests, whose fields are
 * compared directly or passed on to the filter chain. That chain is global state (g_eq,
 * g_eq_bands, g_eq_balance, g_eq_sr): a test replaces it, publishes it, runs buffers through eq_io
 * and clears it again, because what is left behind would reach the next test. The tap tests cover
 * sample conversion, the chunk line, the mixing of several streams and the choice of streams by
 * process. The last tests simulate clock drift and compare block processing with the
 * sample-by-sample chain.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "audio/eq.h"
#include "audio/tap.h"
#include "core/reader.h"
#include "parse_line.h"

namespace kivo {
namespace {

// The parser keeps the interval as written, and tap_clamp_interval brings it into 20 to 500
// afterwards: 5 becomes 20 and 9000 becomes 500. A missing interval means 80, but an empty or
// unreadable one reads as 0 and so ends up at 20. The exclude field is set by 1; the word "true"
// leaves it off.
TEST(AudioTap, RequestFields) {
  struct Case {
    std::string line;
    std::string qid, scope;
    bool exclude;
    int32_t interval, clamped;
  } cases[] = {
      {"AUDIOTAP q1", "q1", "", false, 80, 80},
      {"AUDIOTAP q2 app\t0\t5", "q2", "app", false, 5, 20},
      {"AUDIOTAP q3 system\t1\t9000", "q3", "system", true, 9000, 500},
      {"AUDIOTAP q4 app\t1\tfast", "q4", "app", true, 0, 20},
      {"AUDIOTAP q5 system\ttrue", "q5", "system", false, 80, 80},
      {"AUDIOTAP q6 app\t0\t 120ms", "q6", "app", false, 120, 120},
      {"AUDIOTAP q7 ", "q7", "", false, 80, 80},
      {"AUDIOTAP q8 app\t0\t", "q8", "app", false, 0, 20},
  };
  for (const auto& c : cases) {
    auto r = parse_as<AudioTapReq>(c.line, Cmd::AudioTap);
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(r->qid, c.qid) << c.line;
    EXPECT_EQ(r->scope, c.scope) << c.line;
    EXPECT_EQ(r->exclude_self, c.exclude) << c.line;
    EXPECT_EQ(r->interval, c.interval) << c.line;
    EXPECT_EQ(tap_clamp_interval(r->interval), c.clamped) << c.line;
  }
  // Text that runs on after STOP still counts as a stop, and the request is marked by its scope,
  // with an empty qid.
  for (const char* stop : {"AUDIOTAP STOP", "AUDIOTAP STOPNOW"}) {
    auto r = parse_as<AudioTapReq>(stop, Cmd::AudioTapStop);
    ASSERT_TRUE(r) << stop;
    EXPECT_EQ(r->scope, "__stop__");
    EXPECT_EQ(r->qid, "");
  }
  // The keyword needs its trailing space: "AUDIOTAP q7 " is a request, the bare word is no
  // command.
  EXPECT_FALSE(match_command("AUDIOTAP", BlockState{}));
}

// Input is limited to ±1, scaled by 32767 and rounded: 0.5 gives 16383.5 and so 16384. The
// negative end is -32767, so both signs reach the same size, and NaN becomes silence.
TEST(AudioTap, SampleConversion) {
  const struct {
    float x;
    int16_t want;
  } cases[] = {
      {1.5f, 32767}, {-2.0f, -32767}, {0.5f, 16384}, {-0.5f, -16384}, {0.0f, 0},
      {1.0f, 32767}, {-1.0f, -32767}, {NAN, 0},      {INFINITY, 32767}, {-INFINITY, -32767},
  };
  for (const auto& c : cases) EXPECT_EQ(tap_s16(c.x), c.want) << c.x;
}

// Each character adds six bits, and a byte is taken off as soon as eight are held: "TWE=" gives M
// after the second character, a after the third, and stops at the padding. A character outside the
// alphabet empties the result, which the caller's size check catches.
std::vector<unsigned char> unbase64(const std::string& s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<unsigned char> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    const int v = val(c);
    if (v < 0) return {};
    // Old bits are not cleared; they shift out at the top of the unsigned value, and the 0xff mask
    // below picks out the current byte.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::vector<std::string> fields(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t t = s.find('\t', start);
    // On the last field t is npos, so the count is huge and substr stops at the end of the string.
    // Empty fields are kept, so positions stay fixed.
    out.push_back(s.substr(start, t - start));
    if (t == std::string::npos) return out;
    start = t + 1;
  }
}

// Switches the process to a locale that writes 0.5 as "0,5". If the system has none installed, one
// is built in a temporary directory with localedef.
bool use_decimal_comma_locale() {
  const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
  if (!set) {
    char dir[] = "/tmp/kivo-locale-XXXXXX";
    if (mkdtemp(dir)) {
      const std::string cmd = std::string("localedef -i de_DE -f UTF-8 ") + dir +
                              "/de_DE.UTF-8 >/dev/null 2>&1";
      if (std::system(cmd.c_str()) == 0) {
        // LOCPATH tells setlocale where to look, so it has to be set before the second attempt.
        setenv("LOCPATH", dir, 1);
        set = std::setlocale(LC_ALL, "de_DE.UTF-8");
      }
    }
  }
  return set != nullptr;
}

// Builds the line under a decimal-comma locale, since a comma in the time field would break the
// reader at the other end.
TEST(AudioTap, ChunkLine) {
  std::vector<int16_t> pcm(1000);
  // The ramp runs from -18000 to 18963, which fits in 16 bits and covers both signs.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 37 - 18000);
  pcm[0] = -2;  // 0xfffe: little-endian bytes fe ff
  pcm[1] = 258;  // 0x0102
  ASSERT_TRUE(use_decimal_comma_locale()) << "no locale with a decimal comma can be had";
  char probe[16];
  // Shows that the comma is really in effect; without this the test could pass while proving
  // nothing.
  std::snprintf(probe, sizeof probe, "%.1f", 0.5);
  ASSERT_STREQ(probe, "0,5");
  const std::string line = tap_chunk_line(pcm, 48000.9, 2, 1234.56);
  // Back to the plain locale before the line is checked, so that a failed assertion below does not
  // leave the comma to later tests.
  std::setlocale(LC_ALL, "C");
  ASSERT_EQ(line.rfind("AUDIOTAP ", 0), 0u);
  const auto f = fields(line.substr(9));
  ASSERT_EQ(f.size(), 5u) << line;
  // The rate is cut, not rounded: 48000.9 gives 48000. The 1000 samples over 2 channels make 500
  // frames, and the time is rounded to one decimal.
  EXPECT_EQ(f[1], "48000");
  EXPECT_EQ(f[2], "2");
  EXPECT_EQ(f[3], "500");
  EXPECT_EQ(f[4], "1234.6");
  EXPECT_EQ(f[0].size() % 4, 0u);
  const auto bytes = unbase64(f[0]);
  ASSERT_EQ(bytes.size(), 2000u);
  EXPECT_EQ(bytes[0], 0xfe);
  EXPECT_EQ(bytes[1], 0xff);
  EXPECT_EQ(bytes[2], 0x02);
  EXPECT_EQ(bytes[3], 0x01);
  for (size_t i = 2; i < pcm.size(); ++i)
    ASSERT_EQ(static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)), pcm[i]);

  // Frames round down; a channel count below 1 counts as 1.
  EXPECT_EQ(fields(tap_chunk_line(std::vector<int16_t>(7), 44100, 2, 0))[3], "3");
  EXPECT_EQ(fields(tap_chunk_line(std::vector<int16_t>(7), 44100, 0, 0))[3], "7");
}

// One left-over byte takes two padding signs and two take one; no input gives an empty string.
TEST(AudioTap, Base64Padding) {
  const unsigned char b[] = {'M', 'a', 'n'};
  EXPECT_EQ(base64(b, 0), "");
  EXPECT_EQ(base64(b, 1), "TQ==");
  EXPECT_EQ(base64(b, 2), "TWE=");
  EXPECT_EQ(base64(b, 3), "TWFu");
}

// tap_take hands over what tap_append has gathered since the last take, joined in order, and
// leaves nothing for a second call. An empty take returns false and also empties the caller's
// vector.
TEST(AudioTap, CollectedSamplesAreTakenWhole) {
  tap_clear();
  std::vector<int16_t> out;
  double t0 = -1;
  EXPECT_FALSE(tap_take(out, t0));
  const float a[] = {0.5f, -0.5f, 1.5f, NAN};
  // Read before the first append, so the start time that comes back with the samples cannot be
  // earlier.
  const double before = kivo_now_ms();
  tap_append(a, 4);
  tap_append(a, 2);
  ASSERT_TRUE(tap_take(out, t0));
  EXPECT_EQ(out, (std::vector<int16_t>{16384, -16384, 32767, 0, 16384, -16384}));
  EXPECT_GE(t0, before);
  EXPECT_FALSE(tap_take(out, t0));
  EXPECT_TRUE(out.empty());
}

// The rate is cut to a whole number here too, 44100.7 to 44100, and the status goes out as a plain
// number.
TEST(AudioTap, Replies) {
  EXPECT_EQ(tap_ok_json(44100.7, 2), R"({"ok":true,"sampleRate":44100,"channels":2})");
  EXPECT_EQ(tap_failed_json(560947818), R"({"ok":false,"code":"failed","status":560947818})");
  EXPECT_EQ(tap_unsupported_json(), R"({"ok":false,"code":"unsupported"})");
}

// Gives n interleaved stereo frames, so 2n floats. The mixer's push and mix count frames, while
// indexes into the vectors count floats.
std::vector<float> frames_of(float l, float r, size_t n) {
  std::vector<float> v;
  for (size_t i = 0; i < n; ++i) {
    v.push_back(l);
    v.push_back(r);
  }
  return v;
}

// The mixer gives out as many frames as both streams can supply. After 60 and 40 frames it mixes
// 40 and keeps 20 of the first; the next 40 of the second then allow just those 20.
TEST(AudioTap, MixerKeepsStreamsInStep) {
  TapMixer m(2, 100);
  m.add(1);
  m.add(2);
  std::vector<float> out;
  auto a = frames_of(0.25f, -0.25f, 60);
  auto b = frames_of(0.5f, 0.5f, 40);
  m.push(1, a.data(), 60);
  m.push(2, b.data(), 40);
  // Both have delivered 40 frames: the mix holds the rest of the first.
  ASSERT_EQ(m.mix(out), 40u);
  // Streams are added sample by sample: 0.25 + 0.5 on the left, -0.25 + 0.5 on the right.
  EXPECT_FLOAT_EQ(out[0], 0.75f);
  EXPECT_FLOAT_EQ(out[1], 0.25f);
  EXPECT_EQ(m.mix(out), 0u);
  m.push(2, b.data(), 40);
  ASSERT_EQ(m.mix(out), 20u);
  // mix appends to out: 80 floats from the first call and 40 from this one, so index 80 is the
  // start of the second part.
  EXPECT_EQ(out.size(), 120u);
  EXPECT_FLOAT_EQ(out[80], 0.75f);
}

TEST(AudioTap, StalledStreamStopsHoldingTheMixBack) {
  TapMixer m(2, 100);
  m.add(1);
  m.add(2);
  std::vector<float> out;
  auto a = frames_of(0.25f, 0.25f, 80);
  // 80 waiting frames are below the fragment of 100, so the mix waits; the second push makes 160,
  // and these go out whole without the silent stream.
  m.push(1, a.data(), 80);
  // Within a fragment, the silent stream may still be on its way.
  EXPECT_EQ(m.mix(out), 0u);
  m.push(1, a.data(), 80);
  // Past a fragment it no longer holds the other back.
  ASSERT_EQ(m.mix(out), 160u);
  EXPECT_FLOAT_EQ(out[0], 0.25f);
  // When it comes back it is mixed from where the mix is now.
  auto b = frames_of(0.5f, 0.5f, 10);
  m.push(2, b.data(), 10);
  m.push(1, a.data(), 10);
  // mix appends, so the vector is emptied to make index 0 the first frame of the new part.
  out.clear();
  ASSERT_EQ(m.mix(out), 10u);
  EXPECT_FLOAT_EQ(out[0], 0.75f);
  // A stream that keeps delivering, however far behind, is waited for:
  // none of its sound is lost.
  out.clear();
  TapMixer late(2, 100);
  late.add(1);
  late.add(2);
  auto one = frames_of(0.25f, 0.25f, 250), two = frames_of(0.5f, 0.5f, 50);
  size_t mixed = 0;
  for (int i = 0; i < 20; ++i) {
    // The first comes in a burst two fragments ahead, then both keep pace.
    late.push(1, one.data(), i == 0 ? 250 : 50);
    late.push(2, two.data(), 50);
    mixed += late.mix(out);
  }
  // 50 frames per round are common to both streams, so 20 rounds give 1000, although the first
  // stream delivered 1200.
  EXPECT_EQ(mixed, 1000u);
  // A frame mixed from one stream alone would show here as 0.25 or 0.5.
  for (size_t i = 0; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], 0.75f) << i;
  // A removed stream no longer counts.
  m.remove(2);
  m.push(1, a.data(), 5);
  out.clear();
  EXPECT_EQ(m.mix(out), 5u);
  EXPECT_EQ(m.streams(), 1u);
  m.remove(1);
  EXPECT_EQ(m.mix(out), 0u);
}

// A stream belongs to the app if the launcher turns up on the way through its process's parents:
// 120 leads to 110 and then to 100.
TEST(AudioTap, StreamSelection) {
  // 100 is the launcher; 110 its web process, 120 a child of that; 200 a
  // stranger; 300 a process whose parent is unknown.
  const std::map<pid_t, pid_t> parents = {{100, 50}, {110, 100}, {120, 110}, {200, 1},
                                          {50, 1},   {300, -1}};
  // A process that is not in the table gets -1, the same answer as an unknown parent.
  ParentOf parent_of = [&](pid_t p) {
    auto it = parents.find(p);
    return it == parents.end() ? -1 : it->second;
  };
  std::vector<SinkInputDesc> in = {
      {1, 0, 110, false},  // a page's sound
      {2, 0, 200, false},  // another program
      {3, 0, 100, true},   // the launcher's own filter output
      {4, 0, 120, false},  // a grandchild
      {5, 0, -1, false},   // no process id
      {6, 0, 100, false},  // the launcher itself
      {7, 0, 300, false},
  };
  // Entry 3, the launcher's own filter output, is in none of the three sets; taking it in would
  // feed the output back to the input.
  EXPECT_EQ(select_inputs(in, InputSet::App, 100, parent_of), (std::vector<uint32_t>{1, 4, 6}));
  // Leaves out the launcher's own process but keeps its children.
  EXPECT_EQ(select_inputs(in, InputSet::AppNotSelf, 100, parent_of),
            (std::vector<uint32_t>{1, 4}));
  // Streams without a process id or with an unknown parent count as foreign, so they are still
  // picked up here.
  EXPECT_EQ(select_inputs(in, InputSet::NotApp, 100, parent_of),
            (std::vector<uint32_t>{2, 5, 7}));
  // Through /proc: this test process is its own app; its parent is not.
  EXPECT_TRUE(is_app_process(getpid(), getpid()));
  EXPECT_FALSE(is_app_process(getppid(), getpid()));
  EXPECT_EQ(proc_parent(getpid()), getppid());
}

// ---- Filters ----

TEST(AudioFilters, FilterLines) {
  std::string many = "AUDIOFILTERS ";
  // 33 entries, one more than the 32 that are kept. The frequencies count up from 100, so the last
  // one kept is 131.
  for (int i = 0; i < 33; ++i) many += "bq_peaking," + std::to_string(100 + i) + ",1,3\t";
  // An entry with fewer than four fields is dropped without harm to its neighbours, and empty
  // entries between tabs are skipped. A fifth field sets a separate right gain, but an empty one
  // does not, and the right side then copies the left. Numbers are read as far as they go:
  // "+2.5dB" is 2.5 and "abc" is 0. Fields past the fifth are ignored.
  const struct {
    std::string line;
    std::vector<EqFilter> want;
  } cases[] = {
      {"AUDIOFILTERS", {}},
      {"AUDIOFILTERS ", {}},
      {"AUDIOFILTERS linear,0,0,0.5", {{"linear", 0, 0, 0.5, 0.5, false}}},
      {"AUDIOFILTERS bq_lowpass,1000,0.7071", {}},
      {"AUDIOFILTERS bq_lowpass,1000,0.7071\tbq_highpass,200,1,-3",
       {{"bq_highpass", 200, 1, -3, -3, false}}},
      {"AUDIOFILTERS linear,0,0,1,0", {{"linear", 0, 0, 1, 0, true}}},
      {"AUDIOFILTERS linear,0,0,1,", {{"linear", 0, 0, 1, 1, false}}},
      {"AUDIOFILTERS \t\tpeaking,1e3,abc,+2.5dB,x\t", {{"peaking", 1000, 0, 2.5, 0, true}}},
      {"AUDIOFILTERS bq_notch, 50 ,2.5,0,1,9", {{"bq_notch", 50, 2.5, 0, 1, true}}},
  };
  for (const auto& c : cases) {
    auto r = parse_as<AudioFiltersReq>(c.line, Cmd::AudioFilters);
    ASSERT_TRUE(r) << c.line;
    ASSERT_EQ(r->filters.size(), c.want.size()) << c.line;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const EqFilter &g = r->filters[i], &w = c.want[i];
      EXPECT_EQ(g.type, w.type) << c.line;
      EXPECT_EQ(g.freq, w.freq) << c.line;
      EXPECT_EQ(g.q, w.q) << c.line;
      EXPECT_EQ(g.gain, w.gain) << c.line;
      EXPECT_EQ(g.gainR, w.gainR) << c.line;
      EXPECT_EQ(g.hasGainR, w.hasGainR) << c.line;
    }
  }
  auto r = parse_as<AudioFiltersReq>(many, Cmd::AudioFilters);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->filters.size(), 32u);
  EXPECT_EQ(r->filters.front().freq, 100);
  EXPECT_EQ(r->filters.back().freq, 131);
  // Not the keyword on its own: other commands, or nothing.
  EXPECT_FALSE(parse_as<AudioFiltersReq>("AUDIOFILTERSX", Cmd::AudioFilters));
  // This command begins with the same letters as AUDIOFILTERS and must still be recognised as its
  // own.
  EXPECT_TRUE(parse_as<AudioFilterSetReq>("AUDIOFILTERSET 0\t1\t1\t1", Cmd::AudioFilterSet));
}

// A chain of filters run on a stereo buffer, as the filter path runs it.
void run_chain(std::vector<float>& interleaved) {
  // An AudioBuf holds the channel count, the size in bytes (four per float) and the data.
  AudioBuf ib{2, static_cast<uint32_t>(interleaved.size() * 4), interleaved.data()};
  std::vector<float> o(interleaved.size());
  AudioBuf ob{2, static_cast<uint32_t>(o.size() * 4), o.data()};
  AudioBufList in{&ib, 1}, out{&ob, 1};
  eq_io(&in, &out, true);
  interleaved = o;
}

// Puts a chain in place from its command text and starts it with empty filter memory. The balance
// is global and outlives a chain, so it is set back to the middle first.
void set_chain(const std::string& line) {
  auto r = parse_as<AudioFiltersReq>(line, Cmd::AudioFilters);
  ASSERT_TRUE(r);
  g_eq_balance = 0;
  eq_replace_chain(r->filters, false);
  eq_publish(false);
}

// A linear gain is a plain factor, not decibels: 0.8 · 0.5 = 0.4. With a fifth field the right
// channel has its own factor, here 0, while the left keeps 1.
TEST(AudioFilters, LinearGainsPerChannel) {
  set_chain("AUDIOFILTERS linear,0,0,0.5");
  auto s = frames_of(0.8f, -0.4f, 4);
  run_chain(s);
  EXPECT_FLOAT_EQ(s[0], 0.4f);
  EXPECT_FLOAT_EQ(s[1], -0.2f);
  set_chain("AUDIOFILTERS linear,0,0,1,0");
  s = frames_of(0.8f, -0.4f, 4);
  run_chain(s);
  EXPECT_FLOAT_EQ(s[6], 0.8f);
  EXPECT_FLOAT_EQ(s[7], 0.0f);
  eq_clear();
}

// An index outside the chain gets through the parser and is refused by eq_retune; 3 is the first
// one past the end. A line without a gain already fails in the parser.
TEST(AudioFilters, BadRetunesChangeNothing) {
  set_chain("AUDIOFILTERS peaking,100,1,1\tpeaking,200,1,2\tpeaking,300,1,3,4");
  const std::vector<EqFilter> before = g_eq;
  for (const char* line : {"AUDIOFILTERSET 5\t1000\t2\t6", "AUDIOFILTERSET -1\t1000\t2\t6",
                           "AUDIOFILTERSET 3\t1000\t2\t6"}) {
    auto r = parse_as<AudioFilterSetReq>(line, Cmd::AudioFilterSet);
    ASSERT_TRUE(r) << line;
    EXPECT_FALSE(eq_retune(*r)) << line;
  }
  EXPECT_FALSE(parse_as<AudioFilterSetReq>("AUDIOFILTERSET 1\t1000\t2", Cmd::AudioFilterSet));
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(g_eq[i].freq, before[i].freq);
    EXPECT_EQ(g_eq[i].gain, before[i].gain);
  }
  // A good one: the right gain follows unless it is separate.
  auto r = parse_as<AudioFilterSetReq>("AUDIOFILTERSET 1\t1000\t2\t6", Cmd::AudioFilterSet);
  // The retune changes the chain and runs only if the line was parsed.
  ASSERT_TRUE(r && eq_retune(*r));
  EXPECT_EQ(g_eq[1].freq, 1000);
  EXPECT_EQ(g_eq[1].gainR, 6);
  r = parse_as<AudioFilterSetReq>("AUDIOFILTERSET 2\t1000\t2\t6", Cmd::AudioFilterSet);
  ASSERT_TRUE(r && eq_retune(*r));
  EXPECT_EQ(g_eq[2].gain, 6);
  // This filter was created with a right gain of 4, so the new gain of 6 applies to the left
  // alone.
  EXPECT_EQ(g_eq[2].gainR, 4);
  EXPECT_EQ(g_eq[2].type, "peaking");
  eq_clear();
}

// A positive balance lowers the left and a negative one the right: 0.5 gives 1 - 0.5 on the left,
// and -0.25 gives 0.75 on the right. Values beyond ±1 are limited, and a missing, unreadable or
// NaN value means the middle.
TEST(AudioFilters, Balance) {
  const struct {
    std::string line;
    float left, right;
  } cases[] = {
      {"AUDIOBALANCE 0.5", 0.5f, 1.0f}, {"AUDIOBALANCE -2", 1.0f, 0.0f},
      {"AUDIOBALANCE", 1.0f, 1.0f},     {"AUDIOBALANCE -0.25", 1.0f, 0.75f},
      {"AUDIOBALANCE 7", 0.0f, 1.0f},   {"AUDIOBALANCE abc", 1.0f, 1.0f},
      {"AUDIOBALANCE nan", 1.0f, 1.0f},
  };
  set_chain("AUDIOFILTERS linear,0,0,1");
  for (const auto& c : cases) {
    auto r = parse_as<AudioBalanceReq>(c.line, Cmd::AudioBalance);
    ASSERT_TRUE(r) << c.line;
    // Takes effect on the running chain; no eq_publish is needed before the next buffer.
    eq_set_balance(r->value);
    EXPECT_FLOAT_EQ(g_eq_gain[0], c.left) << c.line;
    EXPECT_FLOAT_EQ(g_eq_gain[1], c.right) << c.line;
    auto s = frames_of(0.5f, 0.5f, 2);
    run_chain(s);
    EXPECT_FLOAT_EQ(s[0], 0.5f * c.left) << c.line;
    EXPECT_FLOAT_EQ(s[1], 0.5f * c.right) << c.line;
  }
  eq_set_balance(0);
  eq_clear();
}

// The coefficients are stored already divided by a0. With w = 2π·1000/48000, cos w is 0.99144 and
// alpha is 0.09230, so b0 is (1 - 0.99144) / 2 / 1.09230 = 0.0039161.
TEST(AudioFilters, CookbookLowpass) {
  EqBand b;
  eq_compile(b, "bq_lowpass", 1000, 0.7071, 0, 48000);
  EXPECT_NEAR(b.b0, 0.0039161, 1e-7);
  EXPECT_NEAR(b.b1, 0.0078322, 1e-7);
  EXPECT_NEAR(b.b2, 0.0039161, 1e-7);
  EXPECT_NEAR(b.a1, -1.8153396, 1e-6);
  EXPECT_NEAR(b.a2, 0.8310041, 1e-6);
  EXPECT_FALSE(b.linear);
}

// At 0 dB the numerator and denominator of the peaking formula are the same, so they cancel
// whatever the frequency.
TEST(AudioFilters, PeakingAtZeroDbPassesThrough) {
  for (double f : {50.0, 1000.0, 15000.0}) {
    EqBand b;
    eq_compile(b, "peaking", f, 1.4, 0, 48000);
    EXPECT_FLOAT_EQ(b.b0, 1.0f);
    EXPECT_FLOAT_EQ(b.b1, b.a1);
    EXPECT_FLOAT_EQ(b.b2, b.a2);
    std::vector<EqBand> bands{b};
    for (int i = 0; i < 100; ++i) {
      const float x = std::sin(i * 0.3f);
      ASSERT_NEAR(eq_run(bands, x), x, 4e-5);
    }
  }
}

// The frequency is held between 1 Hz and 0.49 of the sample rate, 23520 at 48 kHz, and Q is at
// least 0.0001. A band compiled from a bad value must equal, bit for bit, one compiled from the
// limit. A NaN frequency falls to the lower limit.
TEST(AudioFilters, Clamps) {
  auto same = [](const EqBand& a, const EqBand& b) {
    return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a1 == b.a1 && a.a2 == b.a2;
  };
  const struct {
    double freq, q, freq_as, q_as;
  } cases[] = {
      {0, 1, 1, 1},          {-50, 1, 1, 1},          {30000, 1, 23520, 1},
      {1000, 0, 1000, 0.0001}, {1000, -3, 1000, 0.0001}, {NAN, 1, 1, 1},
      {INFINITY, 1, 23520, 1},
  };
  for (const char* type : {"bq_lowpass", "bq_highshelf", "peaking"})
    for (const auto& c : cases) {
      EqBand a, b;
      eq_compile(a, type, c.freq, c.q, 6, 48000);
      eq_compile(b, type, c.freq_as, c.q_as, 6, 48000);
      EXPECT_TRUE(same(a, b)) << type << " " << c.freq << " " << c.q;
    }
  // A gain that reads as NaN is 0 dB, not a channel silenced for good; one
  // that overflows the formulas gives a finite band (the input passed).
  for (double gain : {static_cast<double>(NAN), 1e300, -1e300, static_cast<double>(INFINITY)}) {
    for (const char* type : {"peaking", "bq_lowshelf", "bq_highshelf"}) {
      EqBand n;
      eq_compile(n, type, 1000, 1, gain, 48000);
      std::vector<EqBand> bands{n};
      float y = 0;
      // Several samples, because a bad coefficient may reach the output only through the filter's
      // memory.
      for (int i = 0; i < 10; ++i) y = eq_run(bands, 0.5f);
      EXPECT_TRUE(std::isfinite(y)) << type << " " << gain;
      // An extreme cut need only stay finite; the other three gains must pass the input unchanged.
      if (gain != -1e300) {
        EXPECT_FLOAT_EQ(y, 0.5f) << type << " " << gain;
      }
    }
  }
}

// A chain can be retuned in place only while its shape stays the same: the number of filters,
// their types in order and whether each has a separate right gain. New frequencies, Qs and gains
// alone give Retune, and an empty chain gives Stop.
TEST(AudioFilters, ChainShapeDecidesRebuild) {
  auto chain = [](const std::string& l) {
    return parse_filter_entries(l);
  };
  eq_clear();
  EXPECT_EQ(eq_replace_chain(chain("peaking,1000,1,3\tbq_lowpass,5000,1,0"), false),
            EqChange::Rebuild);
  EXPECT_EQ(eq_replace_chain(chain("peaking,2000,2,6\tbq_lowpass,4000,1,0"), true),
            EqChange::Retune);
  EXPECT_EQ(g_eq[0].freq, 2000);
  EXPECT_EQ(g_eq_bands[0].size(), 2u);
  EXPECT_EQ(eq_replace_chain(chain("peaking,2000,2,6\tbq_highpass,4000,1,0"), true),
            EqChange::Rebuild);
  // The types are unchanged here; the added right gain alone forces the rebuild.
  EXPECT_EQ(eq_replace_chain(chain("peaking,2000,2,6\tbq_highpass,4000,1,0,3"), true),
            EqChange::Rebuild);
  EXPECT_EQ(eq_replace_chain(chain("peaking,2000,2,6"), true), EqChange::Rebuild);
  EXPECT_EQ(eq_replace_chain(chain(""), true), EqChange::Stop);
  EXPECT_TRUE(g_eq.empty());
  eq_clear();
}

// When filtering is not available, the state, count and heard flag passed in are left out of the
// reply.
TEST(AudioFilters, StateJson) {
  EXPECT_EQ(eq_state_json(false, EqState::Active, 3, true),
            R"({"available":false,"state":"unsupported"})");
  EXPECT_EQ(eq_state_json(true, EqState::Off, 0, false),
            R"({"available":true,"state":"off","filters":0,"heard":false})");
  EXPECT_EQ(eq_state_json(true, EqState::Waiting, 2, false),
            R"({"available":true,"state":"waiting","filters":2,"heard":false})");
  EXPECT_EQ(eq_state_json(true, EqState::Active, 32, true),
            R"({"available":true,"state":"active","filters":32,"heard":true})");
}

TEST(AudioFilters, IoBody) {
  set_chain("AUDIOFILTERS linear,0,0,0.5");
  // Armed (not muted): silence out, whatever comes in; heard on sound.
  std::vector<float> in = frames_of(0.25f, 0.0f, 8), out(16, 9.0f);
  // 64 bytes are 8 stereo frames. The output starts at 9 so that a sample nobody wrote would show.
  AudioBuf ib{2, 64, in.data()}, ob{2, 64, out.data()};
  AudioBufList il{&ib, 1}, ol{&ob, 1};
  EXPECT_TRUE(eq_io(&il, &ol, false));
  for (float v : out) EXPECT_EQ(v, 0.0f);
  std::vector<float> quiet(16, 0.0f);
  AudioBuf qb{2, 64, quiet.data()};
  AudioBufList ql{&qb, 1};
  // The result says whether the input held sound, whatever is written out; zeros alone do not
  // count.
  EXPECT_FALSE(eq_io(&ql, &ol, false));
  std::vector<float> nan_in(16, 0.0f);
  nan_in[5] = NAN;
  AudioBuf nb{2, 64, nan_in.data()};
  AudioBufList nl{&nb, 1};
  // A single NaN counts as sound, although the output is still silent.
  EXPECT_TRUE(eq_io(&nl, &ol, false));

  // Live: filtered; while the publisher holds the chain, passed through.
  EXPECT_TRUE(eq_io(&il, &ol, true));
  EXPECT_FLOAT_EQ(out[0], 0.125f);
  // test_and_set returns the old value, so false means the flag was free and is now held here, as
  // a publisher would hold it.
  ASSERT_FALSE(g_eq_busy.test_and_set());
  eq_io(&il, &ol, true);
  EXPECT_FLOAT_EQ(out[0], 0.25f);
  // Without this the calls below would go on passing their input through unfiltered.
  g_eq_busy.clear();

  // A shorter input: the rest of the output is silence.
  std::fill(out.begin(), out.end(), 9.0f);
  AudioBuf short_in{2, 16, in.data()};  // 2 frames
  AudioBufList sl{&short_in, 1};
  eq_io(&sl, &ol, true);
  EXPECT_FLOAT_EQ(out[2], 0.125f);
  for (size_t i = 4; i < 16; ++i) EXPECT_EQ(out[i], 0.0f) << i;

  // One buffer per channel, and a third output buffer that is zeroed.
  std::vector<float> l(4, 0.5f), r(4, -0.5f), ol0(4), ol1(4), ol2(4, 7.0f);
  // Four mono frames of 16 bytes each; the position of a buffer in the list stands for its
  // channel.
  AudioBuf ibs[2] = {{1, 16, l.data()}, {1, 16, r.data()}};
  AudioBuf obs[3] = {{1, 16, ol0.data()}, {1, 16, ol1.data()}, {1, 16, ol2.data()}};
  AudioBufList il2{ibs, 2}, ol3{obs, 3};
  eq_io(&il2, &ol3, true);
  EXPECT_FLOAT_EQ(ol0[3], 0.25f);
  EXPECT_FLOAT_EQ(ol1[3], -0.25f);
  for (float v : ol2) EXPECT_EQ(v, 0.0f);
  // No output list: nothing done. No input list: silence.
  EXPECT_FALSE(eq_io(&il, nullptr, true));
  eq_io(nullptr, &ol3, true);
  EXPECT_EQ(ol0[0], 0.0f);
  eq_clear();
}

// Returns the largest step between neighbouring output samples in the ten samples after a retune,
// which is where a click would be.
double peak_step(bool keep) {
  // A low-pass at 200 Hz settled on a loud 100 Hz tone; then retuned to
  // 210 Hz. Kept memory continues the waveform; a reset restarts from rest.
  g_eq_sr = 48000;
  g_eq_balance = 0;
  eq_replace_chain(parse_filter_entries("bq_lowpass,200,0.7071,0"), false);
  eq_publish(false);
  std::vector<float> s;
  float last = 0;
  // One frame per call, so the filter's memory must carry over from one eq_io call to the next.
  // 4800 samples are ten full periods of the tone.
  for (int i = 0; i < 4800; ++i) {
    s = frames_of(static_cast<float>(0.9 * std::sin(2 * M_PI * 100 * i / 48000.0)), 0, 1);
    run_chain(s);
    last = s[0];
  }
  // Changes the chain directly; the new frequency reaches the running bands with the eq_publish
  // call.
  g_eq[0].freq = 210;
  eq_publish(keep);
  double worst = 0;
  // The tone goes on from the same phase, so a jump in the output can come only from the filter.
  for (int i = 4800; i < 4810; ++i) {
    s = frames_of(static_cast<float>(0.9 * std::sin(2 * M_PI * 100 * i / 48000.0)), 0, 1);
    run_chain(s);
    worst = std::max(worst, static_cast<double>(std::fabs(s[0] - last)));
    last = s[0];
  }
  eq_clear();
  return worst;
}

TEST(AudioFilters, RetuneKeepsMemory) {
  // The tone moves by at most 2π·100/48000·0.9 ≈ 0.012 per sample.
  EXPECT_LT(peak_step(true), 0.02);
  // The filter lags behind the tone, so its output is well away from zero at the switch, and a
  // start from rest drops it there at once.
  EXPECT_GT(peak_step(false), 0.1);
}

TEST(AudioFilters, RateControllerHoldsUnderDrift) {
  // Capture runs on the system clock at 48 kHz; the device consumes at its
  // own, off by the drift. Without correction the fill runs away.
  for (double drift : {-300e-6, -50e-6, 0.0, 80e-6, 300e-6}) {
    FillController c;  // holds the fill it starts with
    double fill = 60, ratio = 1, worst = 0, most_off = 0;
    const double dt = 0.01;  // a fragment every 10 ms
    for (int step = 0; step < 6 * 60 * 100; ++step) {  // six minutes
      fill += 10.0;                                     // a fragment arrives
      fill -= 10.0 * ratio * (1 + drift);               // the device plays
      // The controller runs on every tenth fragment, once per 0.1 s, and its readings are 0, 5 or
      // 10 ms too high in turn, like a fill measured at uneven moments.
      if (step % 10 == 0) ratio = c.update(fill + (step % 3) * 5.0, dt * 10);
      // The first minute is left out to give the controller time to settle.
      if (step > 60 * 100) worst = std::max(worst, std::fabs(fill - 60));
      most_off = std::max(most_off, std::fabs(ratio - 1));
    }
    // Even the smallest drift, 50e-6 over 360000 ms, would move the fill by 18 ms if uncorrected,
    // so a limit of 15 can tell the difference.
    EXPECT_LT(worst, 15.0) << "drift " << drift;
    // Without drift the pitch is left alone.
    if (drift == 0) {
      // Exactly zero, although the readings wobble by up to 10 ms: the controller must not answer
      // jitter with a change of pitch.
      EXPECT_EQ(most_off, 0.0);
    }
    // The same drift uncorrected: off by far more after six minutes.
    EXPECT_TRUE(drift == 0 || std::fabs(drift) * 360000 > 15.0);
  }
}

}  // namespace
}  // namespace kivo

namespace kivo {
namespace {

// The filter path runs the chain over whole blocks, both channels and all
// bands at once; it must give what the chain gives sample by sample.
TEST(AudioFilters, BlockPathMatchesTheChainSampleBySample) {
  std::string line;
  const char* types[] = {"peaking", "bq_lowshelf", "bq_highshelf", "bq_lowpass",
                         "bq_highpass", "bq_bandpass", "bq_notch", "bq_allpass", "linear"};
  for (size_t bands : {1u, 2u, 5u, 32u}) {
    line.clear();
    for (size_t i = 0; i < bands; ++i) {
      // A step of 5 over 9 types visits them all within nine bands, and adding the chain length
      // makes the short chains start at different types.
      const char* t = types[(i * 5 + bands) % 9];
      // Every third band gets its own right gain, so the two channels run different coefficients
      // and a mix-up between them would show.
      line += (i ? "\t" : "") + std::string(t) + "," + std::to_string(60 * (i + 1)) + ",0.8," +
              (std::string(t) == "linear" ? "0.9" : "3") + (i % 3 == 0 ? ",-2" : "");
    }
    g_eq_sr = 48000;
    g_eq_balance = 0.3;
    eq_replace_chain(parse_filter_entries(line), false);
    eq_publish(false);
    // Copied before the first block runs, so the reference starts from the same empty memory and
    // then keeps its own.
    std::vector<EqBand> ref[2] = {g_eq_bands[0], g_eq_bands[1]};
    const BalanceGains g = balance_gains(0.3);
    uint32_t seed = 12345;
    auto noise = [&] {
      // A fixed seed and unsigned wrap-around give the same noise on each run, scaled below to
      // between -0.5 and 0.5.
      seed = seed * 1664525u + 1013904223u;
      return static_cast<float>(static_cast<int32_t>(seed) / 4294967296.0);
    };
    // Odd and tiny sizes follow one another without a reset, so the memory handed from block to
    // block is tested along with any left-over frames at a block's end.
    for (size_t frames : {1u, 7u, 31u, 33u, 480u, 2u}) {
      std::vector<float> in(frames * 2), out(frames * 2, 5.0f);
      for (auto& v : in) v = noise();
      AudioBuf ib{2, static_cast<uint32_t>(in.size() * 4), in.data()};
      AudioBuf ob{2, static_cast<uint32_t>(out.size() * 4), out.data()};
      AudioBufList il{&ib, 1}, ol{&ob, 1};
      eq_io(&il, &ol, true);
      for (size_t i = 0; i < frames; ++i) {
        // Exact equality: the block path has to do the same arithmetic in the same order, not just
        // come close.
        ASSERT_EQ(out[2 * i], eq_run(ref[0], in[2 * i]) * g.left)
            << bands << " bands, block of " << frames << ", frame " << i;
        ASSERT_EQ(out[2 * i + 1], eq_run(ref[1], in[2 * i + 1]) * g.right)
            << bands << " bands, block of " << frames << ", frame " << i;
      }
    }
    eq_clear();
  }
  // eq_clear is not relied on to reset the balance, and 0.3 would tilt later tests.
  g_eq_balance = 0;
}

}  // namespace
}  // namespace kivo
