// Output filters and balance: the filter records and their wire parsers,
// the biquad maths, the published band lists the audio thread reads, and
// the state query's JSON. Nothing here talks to a sound server.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"

namespace kivo {

inline constexpr size_t kEqMaxFilters = 32;

// One filter as the backend gave it.
struct EqFilter {
  std::string type;  // "linear", "bq_lowshelf"...; any other text is peaking
  double freq = 0, q = 0, gain = 0, gainR = 0;
  bool hasGainR = false;
};

// One compiled filter for one channel. A new band passes its input through.
struct EqBand {
  bool linear = false;
  float gain = 1;
  float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

struct AudioFiltersReq : Req {
  std::vector<EqFilter> filters;  // at most kEqMaxFilters
};
struct AudioFilterSetReq : Req {
  int32_t index = 0;
  double freq = 0, q = 0, gain = 0;
};
struct AudioBalanceReq : Req {
  double value = 0;
};

bool parse_audiofilters(std::string_view line, std::unique_ptr<Req>& out);
bool parse_audiofilterset(std::string_view line, std::unique_ptr<Req>& out);
bool parse_audiobalance(std::string_view line, std::unique_ptr<Req>& out);

// The entries of an "AUDIOFILTERS" line after its keyword and space.
std::vector<EqFilter> parse_filter_entries(std::string_view text);

// Coefficients of one band at sample rate fs (the cookbook's formulas,
// computed in double, stored as float).
void eq_compile(EqBand& band, const std::string& type, double freq, double q, double gain,
                double fs);

// One sample through a band list, in order (direct form I).
inline float eq_run(EqBand* bands, size_t n, float x) {
  for (size_t i = 0; i < n; ++i) {
    EqBand& b = bands[i];
    if (b.linear) {
      x *= b.gain;
      continue;
    }
    float y = ((b.b0 * x + b.b1 * b.x1) + b.b2 * b.x2) - b.a1 * b.y1;
    y = y - b.a2 * b.y2;
    b.x2 = b.x1;
    b.x1 = x;
    b.y2 = b.y1;
    b.y1 = y;
    x = y;
  }
  return x;
}
// Both channels at once: the same as eq_run on each, with two independent
// recursions in flight, which a processor runs side by side.
inline void eq_run2(EqBand* l, EqBand* r, size_t n, float& xl, float& xr) {
  for (size_t i = 0; i < n; ++i) {
    EqBand& a = l[i];
    EqBand& b = r[i];
    if (a.linear || b.linear) {
      xl = eq_run(&a, 1, xl);
      xr = eq_run(&b, 1, xr);
      continue;
    }
    float ya = ((a.b0 * xl + a.b1 * a.x1) + a.b2 * a.x2) - a.a1 * a.y1;
    float yb = ((b.b0 * xr + b.b1 * b.x1) + b.b2 * b.x2) - b.a1 * b.y1;
    ya = ya - a.a2 * a.y2;
    yb = yb - b.a2 * b.y2;
    a.x2 = a.x1;
    a.x1 = xl;
    a.y2 = a.y1;
    a.y1 = ya;
    b.x2 = b.x1;
    b.x1 = xr;
    b.y2 = b.y1;
    b.y1 = yb;
    xl = ya;
    xr = yb;
  }
}
inline float eq_run(std::vector<EqBand>& bands, float x) {
  return eq_run(bands.data(), bands.size(), x);
}

// The balance law: the far side is attenuated linearly, the near side
// stays at unity. b is clamped to -1..1; NaN centres.
struct BalanceGains {
  float left = 1, right = 1;
};
BalanceGains balance_gains(double b);

// The chain as given (UI thread), and what the audio thread runs: the two
// band lists and the balance gains, swapped in whole under g_eq_busy, which
// the audio thread only ever tries.
extern std::vector<EqFilter> g_eq;
extern double g_eq_balance;
extern double g_eq_sr;
extern std::atomic_flag g_eq_busy;
extern std::vector<EqBand> g_eq_bands[2];
extern float g_eq_gain[2];

// Compiles g_eq at g_eq_sr and swaps it in; with keep_memory every band
// that exists at the same index takes over the old one's filter memory, so
// a retune does not click. The old lists are freed after the swap, outside
// the flag.
void eq_publish(bool keep_memory);

// What a new "AUDIOFILTERS" chain asks of the platform side, after g_eq
// holds it.
enum class EqChange : uint8_t {
  Stop,     // empty chain
  Retune,   // same shape as a wanted chain: published in place, memory kept
  Rebuild,  // another shape, or nothing wanted before: tear down and arm
};
EqChange eq_replace_chain(std::vector<EqFilter> filters, bool wanted);

// "AUDIOFILTERSET": true when a filter changed (and the chain was
// republished with memory kept).
bool eq_retune(const AudioFilterSetReq& r);
// "AUDIOBALANCE": stores the value and republishes with memory kept.
void eq_set_balance(double value);
// Empties g_eq and both band lists.
void eq_clear();

enum class EqState : uint8_t { Off, Waiting, Active };
// The "audiofilters" state query.
std::string eq_state_json(bool available, EqState state, size_t filters, bool heard);

// Float samples in 32-bit words, as a sound server hands them over: one
// interleaved buffer, or one buffer per channel.
struct AudioBuf {
  uint32_t channels = 0;  // of an interleaved buffer; 0 counts as 1
  uint32_t bytes = 0;
  float* data = nullptr;
};
struct AudioBufList {
  AudioBuf* bufs = nullptr;
  size_t count = 0;
};

// The filter path's IO body: runs the chain over channels 0 and 1 of `in`
// into `out` (muted: filtered, or passed through when the publisher holds
// the chain; not muted: silence), zeroes what `in` does not cover and any
// buffer past the second. Allocates nothing and never waits. Gives whether
// a non-zero (or NaN) input sample was seen.
bool eq_io(const AudioBufList* in, AudioBufList* out, bool muted);

// True when any of the n samples is not 0 (NaN counts as not 0).
bool any_sound(const float* x, size_t n);

// Holds a playback buffer's fill by nudging the stream's rate when
// producer and consumer run on different clocks. update() takes the
// measured fill and the time since the last call and gives the rate ratio
// to play at (1 = nominal), within +-max_ratio_dev. Without a target it
// holds the fill where it settled in the first second. Within a few
// milliseconds of the target it leaves the rate alone: a change of rate is
// a change of pitch, which a buffer that merely jitters does not need.
class FillController {
 public:
  explicit FillController(double target_ms = 0, double max_ratio_dev = 0.001)
      : target_ms_(target_ms), fixed_(target_ms > 0), max_dev_(max_ratio_dev) {}
  double update(double fill_ms, double dt_s);
  double target_ms() const { return target_ms_; }
  void reset() {
    integral_ = 0;
    smoothed_ = -1;
    warmup_s_ = 0;
    if (!fixed_) target_ms_ = 0;
  }

 private:
  double target_ms_;
  bool fixed_;
  double max_dev_;
  double integral_ = 0;
  double smoothed_ = -1;
  double warmup_s_ = 0;
};

}  // namespace kivo
