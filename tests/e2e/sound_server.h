// A PulseAudio server of the test's own for the tests that play or record
// sound, and what they read from it.
#pragma once

#include <pulse/simple.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace kivo::test {

inline constexpr int kRate = 48000;

inline std::vector<std::vector<std::string>> rows(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
      size_t t = line.find('\t', start);
      f.push_back(line.substr(start, t - start));
      if (t == std::string::npos) break;
      start = t + 1;
    }
    out.push_back(f);
  }
  return out;
}

// A PulseAudio server of the test's own, with a null sink as the default
// sink; this process and the launchers it starts use it.
class SoundServer {
 public:
  SoundServer() {
    dir_ = make_temp_dir();
    ::chmod(dir_.c_str(), 0700);
    proc_ = Process({"/usr/bin/pulseaudio", "--daemonize=no", "--exit-idle-time=-1",
                     "--system=false", "-n", "--use-pid-file=no", "--disable-shm=yes",
                     "--load=module-null-sink sink_name=kivo_sink rate=48000",
                     "--load=module-native-protocol-unix"},
                    {{"XDG_RUNTIME_DIR", dir_}, {"HOME", dir_}});
    server_ = "unix:" + dir_ + "/pulse/native";
    ::setenv("PULSE_SERVER", server_.c_str(), 1);
    ok_ = poll_until([&] { return pactl("info").find("kivo_sink") != std::string::npos; }, 15s);
  }
  ~SoundServer() {
    ::unsetenv("PULSE_SERVER");
    ::kill(proc_.pid(), SIGTERM);
    proc_.wait_exit(5s);
  }
  bool ok() const { return ok_; }
  std::string pactl(const std::string& args) const {
    return shell_output("PULSE_SERVER=" + server_ + " pactl " + args + " 2>/dev/null");
  }
  auto list(const std::string& what) const { return rows(pactl("list short " + what)); }
  // Index of a sink by name, or "".
  std::string sink_index(const std::string& name) const {
    for (const auto& r : list("sinks"))
      if (r.size() > 1 && r[1] == name) return r[0];
    return "";
  }
  // The sinks the playback streams are on, by stream index.
  std::map<std::string, std::string> inputs() const {
    std::map<std::string, std::string> m;
    for (const auto& r : list("sink-inputs"))
      if (r.size() > 1) m[r[0]] = r[1];
    return m;
  }
  std::vector<std::string> record_streams() const {
    std::vector<std::string> v;
    for (const auto& r : list("source-outputs")) v.push_back(r[0]);
    return v;
  }
  bool has_filter_sink() const {
    return pactl("list short sinks").find("kivo_filters_") != std::string::npos;
  }
  const std::string& server() const { return server_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, server_;
  Process proc_;
  bool ok_ = false;
};

// What the default sink plays, recorded from its monitor.
inline std::vector<float> record_sink(const std::string& server, double seconds,
                               const char* source = "kivo_sink.monitor") {
  pa_sample_spec ss{PA_SAMPLE_FLOAT32NE, kRate, 2};
  int err = 0;
  // Short fragments: a null sink otherwise renders in blocks of seconds,
  // which the players' short buffers cannot fill.
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize = kRate / 100 * 8;
  pa_simple* s = pa_simple_new(server.c_str(), "kivo test", PA_STREAM_RECORD, source,
                               "check", &ss, nullptr, &attr, &err);
  if (!s) return {};
  std::vector<float> v(static_cast<size_t>(seconds * kRate) * 2);
  if (pa_simple_read(s, v.data(), v.size() * 4, &err) < 0) v.clear();
  pa_simple_free(s);
  return v;
}

}  // namespace kivo::test
