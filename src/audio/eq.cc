/*
 * Turns request lines into filter records, compiles those into one biquad list per channel, and
 * runs the lists over audio blocks. Control-side calls change g_eq or g_eq_balance, and eq_publish
 * compiles the result apart before swapping it in under g_eq_busy. eq_io tries that flag once per
 * block and filters only when it gets it, so a publish can never stall audio. The filter memory
 * lives inside the published bands, which is why a publish has to carry it over. FillController
 * stands apart and shares no state with the rest.
 */
#include "audio/eq.h"

#include <cmath>
#include <cstring>

#include "core/numbers.h"
#include "core/wire.h"

namespace kivo {

std::vector<EqFilter> g_eq;
double g_eq_balance = 0;
// Read when eq_publish compiles, so bands already published keep the old rate's coefficients until
// the next publish.
double g_eq_sr = 48000;
std::atomic_flag g_eq_busy = ATOMIC_FLAG_INIT;
// Index 0 is left and 1 is right, here and in g_eq_gain. eq_io also writes to the bands, as their
// filter memory advances with each sample.
std::vector<EqBand> g_eq_bands[2];
float g_eq_gain[2] = {1, 1};

namespace {

// A C floating-point prefix, 0 when there is none.
double number_or_zero(std::string_view s) {
  double v = 0;
  return scan_double(s, v) ? v : 0;
}

// Keeps empty fields and gives at least one part: "a,,b" becomes "a", "", "b", and "" becomes one
// empty part. The parts are views into s, so its text must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// For the publishing side only: it burns CPU until eq_io finishes its block. The acquire pairs
// with the release in eq_io, making the latest filter memory visible here.
void spin_lock() {
  while (g_eq_busy.test_and_set(std::memory_order_acquire)) {
  }
}
void spin_unlock() { g_eq_busy.clear(std::memory_order_release); }

}  // namespace

// Entries are separated by tabs and fields by commas: type, freq, q, gain and an optional right
// gain. "linear,0,0,0.5,0.8" scales left by 0.5 and right by 0.8.
std::vector<EqFilter> parse_filter_entries(std::string_view text) {
  std::vector<EqFilter> out;
  for (std::string_view entry : split(text, '\t')) {
    if (entry.empty()) continue;
    const auto parts = split(entry, ',');
    // A short entry takes no slot, so the entries after it move down one index, and eq_retune
    // counts by that index.
    if (parts.size() < 4) continue;
    EqFilter f;
    f.type = std::string(parts[0]);
    f.freq = number_or_zero(parts[1]);
    f.q = number_or_zero(parts[2]);
    f.gain = number_or_zero(parts[3]);
    // An empty fifth field counts as absent, and the right channel then follows gain.
    f.hasGainR = parts.size() > 4 && !parts[4].empty();
    f.gainR = f.hasGainR ? number_or_zero(parts[4]) : f.gain;
    out.push_back(std::move(f));
    if (out.size() == kEqMaxFilters) break;
  }
  return out;
}

bool parse_audiofilters(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<AudioFiltersReq>();
  // "AUDIOFILTERS" alone, or followed by a space and the entries.
  if (line.size() > 13) r->filters = parse_filter_entries(line.substr(13));
  out = std::move(r);
  return true;
}

// The line must hold the keyword and its space, 15 characters, since substr throws when it starts
// past the end. Four tab-separated fields are needed: index, freq, q, gain.
bool parse_audiofilterset(std::string_view line, std::unique_ptr<Req>& out) {
  const auto f = split(line.substr(sizeof("AUDIOFILTERSET ") - 1), '\t');
  if (f.size() < 4) return false;
  auto r = std::make_unique<AudioFilterSetReq>();
  std::string_view idx = f[0];
  if (!scan_int(idx, r->index)) r->index = 0;
  r->freq = number_or_zero(f[1]);
  r->q = number_or_zero(f[2]);
  r->gain = number_or_zero(f[3]);
  out = std::move(r);
  return true;
}

bool parse_audiobalance(std::string_view line, std::unique_ptr<Req>& out) {
  auto r = std::make_unique<AudioBalanceReq>();
  // The keyword and its space take 13 characters, so a value needs at least 14; without one the
  // balance is centred. The range is left to balance_gains.
  r->value = line.size() < 14 ? 0 : number_or_zero(line.substr(13));
  out = std::move(r);
  return true;
}

void eq_compile(EqBand& band, const std::string& type, double freq, double q, double gain,
                double fs) {
  // Clears the filter memory too, so a caller that wants continuity must copy it in after this
  // call, as eq_publish does.
  band = EqBand{};
  // "nan" reads as a number; a NaN coefficient would silence the channel
  // for good, since it stays in the filter memory.
  if (std::isnan(gain)) gain = 0;
  // Here gain is a plain factor, not decibels, and freq and q play no part.
  if (type == "linear") {
    band.linear = true;
    band.gain = static_cast<float>(gain);
    return;
  }
  // Written as a negation so that NaN also lands on the default; the test on f0 below does the
  // same.
  if (!(fs > 0)) fs = 48000;
  // Q divides in alpha, so zero, negative and NaN values are raised to a small positive floor.
  const double Q = q > 0.0001 ? q : 0.0001;
  double f0 = freq;
  if (!(f0 >= 1)) f0 = 1;
  // Stays below half the sample rate, 23520 Hz at 48000. Beyond half, sin(w0) turns negative, and
  // so does alpha, which makes the recursion unstable.
  if (f0 > 0.49 * fs) f0 = 0.49 * fs;
  // A is the square root of the amplitude ratio, as the formulas apply it twice: 6 dB gives A =
  // 1.41 and a boost of A * A = 2.0.
  const double A = std::pow(10.0, gain / 40.0);
  const double w0 = 6.283185307179586 * f0 / fs;
  const double c = std::cos(w0), s = std::sin(w0);
  const double alpha = s / (2 * Q);
  const double sA = A > 0 ? std::sqrt(A) : 0;
  double b0, b1, b2, a0, a1, a2;
  if (type == "bq_lowshelf") {
    b0 = A * ((A + 1) - (A - 1) * c + 2 * sA * alpha);
    b1 = 2 * A * ((A - 1) - (A + 1) * c);
    b2 = A * ((A + 1) - (A - 1) * c - 2 * sA * alpha);
    a0 = (A + 1) + (A - 1) * c + 2 * sA * alpha;
    a1 = -2 * ((A - 1) + (A + 1) * c);
    a2 = (A + 1) + (A - 1) * c - 2 * sA * alpha;
  } else if (type == "bq_highshelf") {
    b0 = A * ((A + 1) + (A - 1) * c + 2 * sA * alpha);
    b1 = -2 * A * ((A - 1) + (A + 1) * c);
    b2 = A * ((A + 1) + (A - 1) * c - 2 * sA * alpha);
    a0 = (A + 1) - (A - 1) * c + 2 * sA * alpha;
    a1 = 2 * ((A - 1) - (A + 1) * c);
    a2 = (A + 1) - (A - 1) * c - 2 * sA * alpha;
  } else if (type == "bq_lowpass") {
    // From here to the allpass case the gain has no effect; only frequency and Q shape the
    // response.
    b0 = (1 - c) / 2;
    b1 = 1 - c;
    b2 = (1 - c) / 2;
    a0 = 1 + alpha;
    a1 = -2 * c;
    a2 = 1 - alpha;
  } else if (type == "bq_highpass") {
    b0 = (1 + c) / 2;
    b1 = -(1 + c);
    b2 = (1 + c) / 2;
    a0 = 1 + alpha;
    a1 = -2 * c;
    a2 = 1 - alpha;
  } else if (type == "bq_bandpass") {
    b0 = alpha;
    b1 = 0;
    b2 = -alpha;
    a0 = 1 + alpha;
    a1 = -2 * c;
    a2 = 1 - alpha;
  } else if (type == "bq_notch") {
    b0 = 1;
    b1 = -2 * c;
    b2 = 1;
    a0 = 1 + alpha;
    a1 = -2 * c;
    a2 = 1 - alpha;
  } else if (type == "bq_allpass") {
    b0 = 1 - alpha;
    b1 = -2 * c;
    b2 = 1 + alpha;
    a0 = 1 + alpha;
    a1 = -2 * c;
    a2 = 1 - alpha;
  } else {
    // Peaking, for every type not matched above. At 0 dB A is 1, the b and a coefficients agree,
    // and the band passes its input unchanged.
    b0 = 1 + alpha * A;
    b1 = -2 * c;
    b2 = 1 - alpha * A;
    a0 = 1 + alpha / A;
    a1 = -2 * c;
    a2 = 1 - alpha / A;
  }
  if (a0 == 0) a0 = 1;
  // Dividing by a0 here lets the per-sample code leave a0 out altogether.
  band.b0 = static_cast<float>(b0 / a0);
  band.b1 = static_cast<float>(b1 / a0);
  band.b2 = static_cast<float>(b2 / a0);
  band.a1 = static_cast<float>(a1 / a0);
  band.a2 = static_cast<float>(a2 / a0);
  // A gain far past anything audible overflows the formulas; such a band
  // passes its input rather than fill its memory with infinities.
  for (float c : {band.b0, band.b1, band.b2, band.a1, band.a2})
    if (!std::isfinite(c)) {
      band = EqBand{};
      return;
    }
}

BalanceGains balance_gains(double b) {
  // NaN fails both comparisons of the clamp below and would get through it.
  if (std::isnan(b)) b = 0;
  b = b < -1 ? -1 : (b > 1 ? 1 : b);
  BalanceGains g;
  // Only one side is ever turned down: b = 0.25 gives left 0.75 and right 1, and b = -1 mutes the
  // right.
  g.left = b > 0 ? static_cast<float>(1 - b) : 1.0f;
  g.right = b < 0 ? static_cast<float>(1 + b) : 1.0f;
  return g;
}

void eq_publish(bool keep_memory) {
  // Allocation and trigonometry happen before the flag is taken, so it is held just for copies and
  // swaps and eq_io seldom finds it busy.
  std::vector<EqBand> fresh[2];
  for (int ch = 0; ch < 2; ++ch) {
    fresh[ch].resize(g_eq.size());
    for (size_t i = 0; i < g_eq.size(); ++i) {
      const EqFilter& f = g_eq[i];
      const double gain = ch == 1 && f.hasGainR ? f.gainR : f.gain;
      eq_compile(fresh[ch][i], f.type, f.freq, f.q, gain, g_eq_sr);
    }
  }
  const BalanceGains g = balance_gains(g_eq_balance);
  spin_lock();
  for (int ch = 0; ch < 2; ++ch) {
    if (keep_memory) {
      // Read under the flag: the audio thread writes the memory as it runs.
      const auto& old = g_eq_bands[ch];
      // Memory is matched by index alone, so it suits callers whose chain kept its order of types.
      // Bands past the end of the old list start from silence.
      for (size_t i = 0; i < fresh[ch].size() && i < old.size(); ++i) {
        fresh[ch][i].x1 = old[i].x1;
        fresh[ch][i].x2 = old[i].x2;
        fresh[ch][i].y1 = old[i].y1;
        fresh[ch][i].y2 = old[i].y2;
      }
    }
    g_eq_bands[ch].swap(fresh[ch]);
  }
  // Set under the same flag as the lists, so a block never mixes a new chain with an old balance.
  g_eq_gain[0] = g.left;
  g_eq_gain[1] = g.right;
  spin_unlock();
}

// Only the Retune path publishes. After Stop or Rebuild the audio side still holds the previous
// band lists until the caller clears or publishes.
EqChange eq_replace_chain(std::vector<EqFilter> filters, bool wanted) {
  // The cap is a hard limit for run_block, whose lane arrays are sized by it.
  if (filters.size() > kEqMaxFilters) filters.resize(kEqMaxFilters);
  std::vector<EqFilter> old = std::move(g_eq);
  g_eq = std::move(filters);
  if (g_eq.empty()) return EqChange::Stop;
  bool same_shape = wanted && old.size() == g_eq.size();
  // Shape means types and the presence of a right gain, in order. Moving a band from 1000 to 1200
  // Hz is a retune; turning a lowshelf into a notch is a rebuild.
  for (size_t i = 0; same_shape && i < g_eq.size(); ++i)
    same_shape = old[i].type == g_eq[i].type && old[i].hasGainR == g_eq[i].hasGainR;
  if (!same_shape) return EqChange::Rebuild;
  eq_publish(true);
  return EqChange::Retune;
}

bool eq_retune(const AudioFilterSetReq& r) {
  if (r.index < 0 || static_cast<size_t>(r.index) >= g_eq.size()) return false;
  EqFilter& f = g_eq[static_cast<size_t>(r.index)];
  f.freq = r.freq;
  f.q = r.q;
  f.gain = r.gain;
  // Keeps gainR a mirror of gain, as the parser sets it up. A filter with its own right gain keeps
  // that, and only its left side takes the new value.
  if (!f.hasGainR) f.gainR = r.gain;
  eq_publish(true);
  return true;
}

void eq_set_balance(double value) {
  g_eq_balance = value;
  eq_publish(true);
}

void eq_clear() {
  g_eq.clear();
  // Receives the old lists so that they are freed on return, after the flag is released. The
  // balance and its gains stay as they are.
  std::vector<EqBand> old[2];
  spin_lock();
  g_eq_bands[0].swap(old[0]);
  g_eq_bands[1].swap(old[1]);
  spin_unlock();
}

std::string eq_state_json(bool available, EqState state, size_t filters, bool heard) {
  if (!available) return R"({"available":false,"state":"unsupported"})";
  const char* s = state == EqState::Off ? "off" : state == EqState::Waiting ? "waiting" : "active";
  return std::string(R"({"available":true,"state":")") + s + R"(","filters":)" +
         std::to_string(filters) + R"(,"heard":)" + (heard ? "true" : "false") + "}";
}

namespace {

// A strided view of one channel: sample k is p[k * stride].
struct Run {
  float* p = nullptr;
  size_t stride = 1, frames = 0;
};

// Channel ch's samples in a buffer list (see AudioBuf).
bool find_run(const AudioBufList* l, uint32_t ch, Run& r) {
  if (!l || l->count == 0 || !l->bufs) return false;
  if (l->count == 1) {
    const AudioBuf& b = l->bufs[0];
    if (!b.data) return false;
    r.stride = b.channels ? b.channels : 1;
    // A channel the buffer lacks falls back to the first, so a mono buffer serves as both left and
    // right.
    r.p = b.data + (ch < r.stride ? ch : 0);
    // Four bytes a sample: 4096 bytes of stereo make 512 frames. A trailing partial frame is
    // dropped.
    r.frames = b.bytes / 4 / r.stride;
    return true;
  }
  const AudioBuf& b = l->bufs[ch < l->count ? ch : 0];
  if (!b.data) return false;
  r.p = b.data;
  r.stride = 1;
  r.frames = b.bytes / 4;
  return true;
}

}  // namespace

namespace {

// The whole chain of both channels over a block, as a wavefront: at step s
// band k works on sample s - k, so the bands of a step do not wait for one
// another and run four at a time, where sample by sample each band waits
// for the one before. Every band computes exactly what eq_run computes.
typedef float v4 __attribute__((vector_size(16)));
typedef int v4i __attribute__((vector_size(16)));
// Room for both channels' bands. Being a multiple of four, it lets the last group of lanes be
// loaded whole.
constexpr size_t kMaxLanes = 2 * kEqMaxFilters;

// One array per field, so four neighbouring bands load as one vector. Lanes 0 to nb - 1 are the
// left chain, the next nb the right.
struct Lanes {
  alignas(16) float b0[kMaxLanes], b1[kMaxLanes], b2[kMaxLanes], a1[kMaxLanes], a2[kMaxLanes];
  alignas(16) float g[kMaxLanes], x1[kMaxLanes], x2[kMaxLanes], y1[kMaxLanes], y2[kMaxLanes];
  alignas(16) float in[kMaxLanes], out[kMaxLanes];
  alignas(16) int lin[kMaxLanes];
};

inline v4 ld(const float* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void st(float* p, v4 v) { std::memcpy(p, &v, sizeof v); }

// Needs nb from 1 to kEqMaxFilters, and one stride for both channels on each side. Filter memory
// is copied into the lanes, advanced there and written back at the end.
void run_block(EqBand* l, EqBand* r, size_t nb, const float* il, const float* ir, size_t is,
               float* ol, float* orr, size_t os, size_t n, float gl, float gr) {
  Lanes z;
  const size_t lanes = 2 * nb, groups = (lanes + 3) / 4;
  // Clears the padding lanes as well: with nb = 3 there are 6 lanes in 2 groups, and the last two
  // compute on zeros.
  std::memset(&z, 0, sizeof z);
  for (size_t j = 0; j < lanes; ++j) {
    const EqBand& b = j < nb ? l[j] : r[j - nb];
    z.b0[j] = b.b0, z.b1[j] = b.b1, z.b2[j] = b.b2, z.a1[j] = b.a1, z.a2[j] = b.a2;
    z.g[j] = b.gain, z.x1[j] = b.x1, z.x2[j] = b.x2, z.y1[j] = b.y1, z.y2[j] = b.y2;
    z.lin[j] = b.linear ? -1 : 0;
  }
  // The last sample needs nb - 1 more steps to get through the chain: 512 samples and 3 bands take
  // 514.
  const size_t steps = n + nb - 1;
  for (size_t s = 0; s < steps; ++s) {
    // Hands each band what the one before it produced in the previous step. Lane nb briefly gets
    // the left chain's final output, so the right input must be stored after this loop.
    for (size_t j = lanes - 1; j > 0; --j) z.in[j] = z.out[j - 1];
    z.in[0] = s < n ? il[s * is] : 0.0f;
    z.in[nb] = s < n ? ir[s * is] : 0.0f;
    if (s + 1 >= nb && s < n) {
      for (size_t q = 0; q < groups; ++q) {
        const size_t j = 4 * q;
        const v4 x = ld(z.in + j), x1 = ld(z.x1 + j), y1 = ld(z.y1 + j);
        // Groups the terms as eq_run does, because float sums taken in another order can round
        // differently.
        v4 y = ((ld(z.b0 + j) * x + ld(z.b1 + j) * x1) + ld(z.b2 + j) * ld(z.x2 + j)) -
               ld(z.a1 + j) * y1;
        y = y - ld(z.a2 + j) * ld(z.y2 + j);
        v4i lin;
        std::memcpy(&lin, z.lin + j, sizeof lin);
        // Picks per lane: -1 in the mask takes the linear product, 0 the biquad result.
        y = lin ? ld(z.g + j) * x : y;
        st(z.x2 + j, x1);
        st(z.x1 + j, x);
        st(z.y2 + j, y1);
        st(z.y1 + j, y);
        st(z.out + j, y);
      }
    } else {
      // Filling and draining the wavefront: only the bands that have a
      // sample of this block.
      for (size_t j = 0; j < lanes; ++j) {
        const size_t k = j < nb ? j : j - nb;
        // k > s is tested first, as s - k is unsigned and would wrap. With n = 4 and nb = 3, step
        // 5 runs only band 2, on sample 3.
        if (k > s || s - k >= n) continue;
        const float x = z.in[j];
        float y;
        if (z.lin[j]) {
          y = z.g[j] * x;
        } else {
          y = ((z.b0[j] * x + z.b1[j] * z.x1[j]) + z.b2[j] * z.x2[j]) - z.a1[j] * z.y1[j];
          y = y - z.a2[j] * z.y2[j];
        }
        z.x2[j] = z.x1[j], z.x1[j] = x, z.y2[j] = z.y1[j], z.y1[j] = y;
        z.out[j] = y;
      }
    }
    if (s + 1 >= nb) {
      // The output index never passes the input index just read, so filtering a buffer onto itself
      // with the same layout works.
      const size_t t = s + 1 - nb;
      ol[t * os] = z.out[nb - 1] * gl;
      orr[t * os] = z.out[lanes - 1] * gr;
    }
  }
  for (size_t j = 0; j < lanes; ++j) {
    EqBand& b = j < nb ? l[j] : r[j - nb];
    // eq_run leaves a linear band's memory untouched, so the history its lane gathered is dropped.
    if (b.linear) continue;
    b.x1 = z.x1[j], b.x2 = z.x2[j], b.y1 = z.y1[j], b.y2 = z.y2[j];
  }
}

}  // namespace

bool eq_io(const AudioBufList* in, AudioBufList* out, bool muted) {
  if (!out) return false;
  // One try, no waiting. When not muted the chain is not needed and the flag is left alone.
  const bool locked = muted && !g_eq_busy.test_and_set(std::memory_order_acquire);
  bool heard = false;
  Run ol, orr, il, ir;
  // The joint pass uses one band count and one frame count for both channels, so these must agree.
  // Equal output pointers mean a mono buffer, which the loop further down handles.
  if (locked && find_run(out, 0, ol) && find_run(out, 1, orr) && find_run(in, 0, il) &&
      find_run(in, 1, ir) && ol.frames == orr.frames && il.frames == ir.frames &&
      g_eq_bands[0].size() == g_eq_bands[1].size() && ol.p != orr.p) {
    // The common case, both channels in one pass.
    const size_t n = il.frames < ol.frames ? il.frames : ol.frames;
    EqBand* bl = g_eq_bands[0].data();
    EqBand* br = g_eq_bands[1].data();
    const size_t nb = g_eq_bands[0].size();
    const float gl = g_eq_gain[0], gr = g_eq_gain[1];
    for (size_t k = 0; k < n && !heard; ++k) {
      const float xl = il.p[k * il.stride], xr = ir.p[k * ir.stride];
      if (xl != 0 || xr != 0 || std::isnan(xl) || std::isnan(xr)) heard = true;
    }
    // Uneven strides go sample by sample, and so does an empty chain, where only the balance gains
    // apply.
    if (nb > 0 && il.stride == ir.stride && ol.stride == orr.stride) {
      run_block(bl, br, nb, il.p, ir.p, il.stride, ol.p, orr.p, ol.stride, n, gl, gr);
    } else {
      for (size_t k = 0; k < n; ++k) {
        float xl = il.p[k * il.stride], xr = ir.p[k * ir.stride];
        eq_run2(bl, br, nb, xl, xr);
        ol.p[k * ol.stride] = xl * gl;
        orr.p[k * orr.stride] = xr * gr;
      }
    }
    for (size_t k = n; k < ol.frames; ++k) ol.p[k * ol.stride] = orr.p[k * orr.stride] = 0;
    for (size_t b = 2; b < out->count; ++b)
      if (out->bufs[b].data) std::memset(out->bufs[b].data, 0, out->bufs[b].bytes);
    // This path returns early, so it must release the flag itself; otherwise the next publish
    // would spin forever.
    g_eq_busy.clear(std::memory_order_release);
    return heard;
  }
  for (uint32_t ch = 0; ch < 2; ++ch) {
    Run o;
    if (!find_run(out, ch, o)) continue;
    Run i;
    const bool has_in = find_run(in, ch, i);
    // With no input the whole output is still run, on zeros, so the filters ring out instead of
    // freezing.
    const size_t n = has_in && i.frames < o.frames ? i.frames : o.frames;
    std::vector<EqBand>& bands = g_eq_bands[ch];
    const float gain = g_eq_gain[ch];
    for (size_t k = 0; k < n; ++k) {
      const float x = has_in ? i.p[k * i.stride] : 0.0f;
      // Judged on the input, so sound is reported even when the output is silence.
      if (x != 0 || std::isnan(x)) heard = true;
      float y = 0;
      if (muted) y = locked ? eq_run(bands.data(), bands.size(), x) * gain : x;
      o.p[k * o.stride] = y;
    }
    for (size_t k = n; k < o.frames; ++k) o.p[k * o.stride] = 0;
  }
  for (size_t b = 2; b < out->count; ++b)
    if (out->bufs[b].data) std::memset(out->bufs[b].data, 0, out->bufs[b].bytes);
  // Released only if taken here; clearing it otherwise would open the flag while a publisher holds
  // it.
  if (locked) g_eq_busy.clear(std::memory_order_release);
  return heard;
}

bool any_sound(const float* x, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (x[i] != 0 || std::isnan(x[i])) return true;
  return false;
}

// A negative smoothed_ means no reading yet, so the first fill is taken whole and later ones count
// for a tenth: 50 then 60 gives 51.
double FillController::update(double fill_ms, double dt_s) {
  // The measured fill jumps by whole fragments as they come and go; the
  // controller follows its average.
  smoothed_ = smoothed_ < 0 ? fill_ms : smoothed_ + 0.1 * (fill_ms - smoothed_);
  if (target_ms_ <= 0) {
    warmup_s_ += dt_s;
    if (warmup_s_ < 1) return 1;
    // The floor of 1 keeps a learned target positive, so the warm-up is not entered again until
    // reset().
    target_ms_ = smoothed_ > 1 ? smoothed_ : 1;
  }
  constexpr double kDeadBandMs = 4;
  double err = smoothed_ - target_ms_;
  // The band is subtracted, not just tested, so the correction grows from zero at its edge: 6 ms
  // over the target counts as 2.
  err = err > kDeadBandMs ? err - kDeadBandMs : (err < -kDeadBandMs ? err + kDeadBandMs : 0);
  // A fuller buffer than wanted is played a little faster.
  constexpr double kP = 2e-5, kI = 4e-6;
  // Tries the integral with this step included but stores it only when r stays within the limit,
  // so a long saturation cannot wind it up. Inside the dead band the integral stands still and its
  // learned correction stays in force.
  double r = kP * err + kI * (integral_ + err * dt_s);
  if (r > max_dev_)
    r = max_dev_;
  else if (r < -max_dev_)
    r = -max_dev_;
  else
    integral_ += err * dt_s;
  return 1 + r;
}

}  // namespace kivo
