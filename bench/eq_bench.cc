// The filter path's cost: 32 biquads on stereo float at 48 kHz through the
// IO body the sound thread runs, as a multiple of real time on one core,
// beside a plain scalar direct-form-I loop over the same filters in the
// same run, and the allocations made while it runs.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "audio/eq.h"

namespace {
// Written by the replaced operator new below and read by main just before and after each filter
// loop, so setup and the plain loop stay out of the figure. Relaxed order is enough, since no
// other data depends on the count.
std::atomic<long> g_allocs{0};
}

// Takes over plain new for the whole program, including the filter code under test. A request for
// zero bytes becomes one byte, because malloc(0) may return null and that would be mistaken for
// running out of memory.
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kRate = 48000;
constexpr size_t kFrames = 480;  // one 10 ms fragment
constexpr int kFilters = 32;

// The baseline: what anyone would write first.
struct Plain {
  double b0, b1, b2, a1, a2;
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

// Runs one channel of interleaved stereo through the filters in series, in place. The history in f
// carries over between calls, so each channel needs its own vector.
void plain_run(std::vector<Plain>& f, float* inter, size_t frames, int ch) {
  for (size_t i = 0; i < frames; ++i) {
    float x = inter[i * 2 + ch];
    for (auto& b : f) {
      // The casts keep the arithmetic in float, the sample type of the filter path it is compared
      // with.
      float y = static_cast<float>(b.b0) * x + static_cast<float>(b.b1) * b.x1 +
                static_cast<float>(b.b2) * b.x2 - static_cast<float>(b.a1) * b.y1 -
                static_cast<float>(b.a2) * b.y2;
      // The older slot is filled first; the other way round, x2 would receive the new sample.
      b.x2 = b.x1;
      b.x1 = x;
      b.y2 = b.y1;
      b.y1 = y;
      x = y;
    }
    inter[i * 2 + ch] = x;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;  // of audio
  using namespace kivo;
  std::string line = "AUDIOFILTERS";
  const char* types[] = {"peaking", "bq_lowshelf", "bq_highshelf", "bq_lowpass", "bq_highpass",
                         "bq_bandpass", "bq_notch", "bq_allpass"};
  // The eight types come round four times, and the second field climbs from 40 to about 19,000,
  // below half the sample rate.
  for (int i = 0; i < kFilters; ++i)
    line += (i ? "\t" : " ") + std::string(types[i % 8]) + "," +
            std::to_string(40 * std::pow(1.22, i)) + ",0.9,2";
  std::unique_ptr<Req> req;
  parse_audiofilters(line, req);
  g_eq_sr = kRate;
  eq_replace_chain(static_cast<AudioFiltersReq&>(*req).filters, false);
  eq_publish(false);

  // The coefficients are copied from the bands built above, so both sides compute the same
  // filters.
  std::vector<Plain> plain[2];
  for (int ch = 0; ch < 2; ++ch)
    for (const auto& band : g_eq_bands[ch]) plain[ch].push_back({band.b0, band.b1, band.b2, band.a1, band.a2});

  std::vector<float> in(kFrames * 2), out(kFrames * 2), work(kFrames * 2);
  for (size_t i = 0; i < kFrames; ++i) {
    in[2 * i] = static_cast<float>(0.3 * std::sin(i * 0.05));
    in[2 * i + 1] = static_cast<float>(0.3 * std::sin(i * 0.031));
  }
  // The size is in bytes: 960 floats make 3840.
  AudioBuf ib{2, static_cast<uint32_t>(in.size() * 4), in.data()};
  AudioBuf ob{2, static_cast<uint32_t>(out.size() * 4), out.data()};
  AudioBufList il{&ib, 1}, ol{&ob, 1};

  const size_t blocks = static_cast<size_t>(seconds * kRate / kFrames);
  // Warm both up, then alternate runs so both see the same machine.
  for (int i = 0; i < 100; ++i) eq_io(&il, &ol, true);
  double t_eq = 0, t_plain = 0;
  long allocs = 0;
  float sink = 0;
  for (int round = 0; round < 5; ++round) {
    const long a0 = g_allocs.load();
    auto t0 = Clock::now();
    for (size_t b = 0; b < blocks / 5; ++b) eq_io(&il, &ol, true);
    t_eq += std::chrono::duration<double>(Clock::now() - t0).count();
    allocs += g_allocs.load() - a0;
    // Using an output sample, and printing the sum at the end, keeps the compiler from dropping
    // the loops as unused work.
    sink += out[7];
    t0 = Clock::now();
    for (size_t b = 0; b < blocks / 5; ++b) {
      // plain_run overwrites its buffer, so each block starts from the input again. The sizes
      // match, so the copy reuses the storage.
      work = in;
      plain_run(plain[0], work.data(), kFrames, 0);
      plain_run(plain[1], work.data(), kFrames, 1);
    }
    t_plain += std::chrono::duration<double>(Clock::now() - t0).count();
    sink += work[7];
  }
  // Counts only the blocks run: blocks / 5 * 5 drops a remainder the rounds leave out. For 60 s
  // that is 6000 blocks, 1200 a round.
  const double audio = static_cast<double>(blocks / 5 * 5 * kFrames) / kRate;
  std::printf("eq_bench: %d biquads, stereo float, %.0f Hz, %.0f s of audio in %zu-frame blocks\n",
              kFilters, kRate, audio, kFrames);
  std::printf("  filter path:   %8.1f x real time on one core (%.3f s)\n", audio / t_eq, t_eq);
  std::printf("  plain DF-I:    %8.1f x real time (%.3f s)\n", audio / t_plain, t_plain);
  std::printf("  ratio (filter path / plain): %.2f\n", t_eq / t_plain);
  std::printf("  allocations in the loop: %ld\n", allocs);
  std::printf("  (checksum %g)\n", static_cast<double>(sink));
  return 0;
}
