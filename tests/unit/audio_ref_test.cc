// The filters against an independent implementation of the same cookbook
// filters: sox's, on the same sines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "audio/eq.h"

namespace kivo {
namespace {

// The sox command spells the rate out as 48000, so a new value here needs the same change there.
constexpr double kFs = 48000;

// A peak of 0.25 leaves headroom for the strongest boost in the table: +9 dB is a factor of about
// 2.8, which gives 0.7, still below full scale.
std::vector<float> sine(double f, size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(0.25 * std::sin(2 * M_PI * f * i / kFs));
  return v;
}

// The level of the second half (the filter has settled) in dB.
double level_db(const std::vector<float>& v) {
  double sum = 0;
  for (size_t i = v.size() / 2; i < v.size(); ++i) sum += double(v[i]) * v[i];
  // The 1e-30 keeps log10 finite on silence, which then reads as -300 dB.
  return 10 * std::log10(sum / static_cast<double>(v.size() - v.size() / 2) + 1e-30);
}

// Runs the samples through the sox program by way of two raw files in a fresh directory. A failure
// gives an empty vector, which the caller's size check turns into a test failure.
std::vector<float> through_sox(const std::vector<float>& in, const std::string& effect) {
  char dir[] = "/tmp/kivo-sox-XXXXXX";
  if (!mkdtemp(dir)) return {};
  const std::string a = std::string(dir) + "/in.raw", b = std::string(dir) + "/out.raw";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // sox opens the file.
  std::ofstream(a, std::ios::binary)
      .write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size() * 4));
  const std::string fmt = " -t raw -e floating-point -b 32 -r 48000 -c 1 ";
  // -D turns dither off; its noise would otherwise be part of the comparison.
  const std::string cmd = "sox -D -V1" + fmt + a + fmt + b + " " + effect;
  std::vector<float> out;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(b, std::ios::binary);
    f.seekg(0, std::ios::end);
    out.resize(static_cast<size_t>(f.tellg()) / 4);
    f.seekg(0);
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * 4));
  }
  std::remove(a.c_str());
  std::remove(b.c_str());
  rmdir(dir);
  return out;
}

TEST(AudioFilterReference, MatchesSox) {
  ASSERT_EQ(std::system("sox --version >/dev/null 2>&1"), 0) << "sox is missing (scripts/setup.sh)";
  // The sox text repeats the numbers in sox's own order: bass and treble take the gain first, and
  // -2 asks for the two-pole form.
  const struct {
    const char* type;
    double freq, q, gain;
    std::string sox;
  } cases[] = {
      {"peaking", 1000, 1.4, 9, "equalizer 1000 1.4q 9"},
      {"peaking", 3000, 0.5, -12, "equalizer 3000 0.5q -12"},
      {"bq_peaking", 250, 4, 6, "equalizer 250 4q 6"},
      {"bq_lowshelf", 200, 0.8, 6, "bass 6 200 0.8q"},
      {"bq_highshelf", 3000, 0.7071, -9, "treble -9 3000 0.7071q"},
      {"bq_lowpass", 1000, 0.7071, 0, "lowpass -2 1000 0.7071q"},
      {"bq_lowpass", 2500, 3, 0, "lowpass -2 2500 3q"},
      {"bq_highpass", 1000, 0.5, 0, "highpass -2 1000 0.5q"},
      {"bq_bandpass", 1500, 2, 0, "bandpass 1500 2q"},
      {"bq_notch", 1000, 2, 0, "bandreject 1000 2q"},
      {"bq_allpass", 1000, 0.7, 0, "allpass 1000 0.7q"},
  };
  const double freqs[] = {60, 250, 900, 1000, 1100, 2500, 4000, 12000};
  for (const auto& c : cases) {
    for (double f : freqs) {
      const auto in = sine(f, 24000);
      // A new band for each tone starts with empty memory, as a new sox process does.
      std::vector<EqBand> bands(1);
      eq_compile(bands[0], c.type, c.freq, c.q, c.gain, kFs);
      std::vector<float> ours(in.size());
      for (size_t i = 0; i < in.size(); ++i) ours[i] = eq_run(bands, in[i]);
      const auto theirs = through_sox(in, c.sox);
      ASSERT_EQ(theirs.size(), in.size()) << c.sox;
      // Deep in a notch both are below anything audible.
      if (level_db(theirs) > -90 || level_db(ours) > -90) {
        EXPECT_NEAR(level_db(ours), level_db(theirs), 0.1) << c.sox << " at " << f << " Hz";
      }
      // The same filter, so the same waveform, phase included.
      double worst = 0;
      // The first 12000 samples are left out so that the start-up transient does not count.
      for (size_t i = in.size() / 2; i < in.size(); ++i)
        worst = std::max(worst, std::fabs(double(ours[i]) - theirs[i]));
      EXPECT_LT(worst, 2e-3) << c.sox << " at " << f << " Hz";
    }
  }
}

}  // namespace
}  // namespace kivo
