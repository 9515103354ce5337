// The audio tap: its request, the sample conversion, the chunk line, the
// mixer of several captured streams and which sound-server streams are the
// app's. Nothing here talks to a sound server.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"

namespace kivo {

struct AudioTapReq : Req {
  std::string qid;              // "" for a stop
  std::string scope;            // "__stop__" marks a stop
  bool exclude_self = false;
  int32_t interval = 0;         // ms, as given
};

bool parse_audiotap_stop(std::string_view line, std::unique_ptr<Req>& out);
bool parse_audiotap(std::string_view line, std::unique_ptr<Req>& out);

// 20..500 ms.
int32_t tap_clamp_interval(int32_t ms);

// The raw monotonic clock in milliseconds.
double kivo_now_ms();

// -1..1 float to 16 bits: clamped, scaled by 32767, rounded to nearest with
// ties to even; NaN gives 0.
int16_t tap_s16(float x);

// Samples captured since the last chunk, and the time the first of them
// came. The capture thread appends, the chunk timer takes them all.
extern std::vector<int16_t> g_tap_pcm;
extern double g_tap_chunk_t0;
extern std::mutex g_tap_pcm_lock;

// Capture thread: converts and appends n interleaved samples.
void tap_append(const float* x, size_t n);
// Moves the collected samples out; false when there were none.
bool tap_take(std::vector<int16_t>& out, double& t0);
void tap_clear();

// The "AUDIOTAP" event line of one chunk.
std::string tap_chunk_line(const std::vector<int16_t>& pcm, double sample_rate, int channels,
                           double t0);
std::string base64(const unsigned char* p, size_t n);

// GOT bodies.
std::string tap_ok_json(double sample_rate, int channels);
std::string tap_failed_json(long status);
std::string tap_unsupported_json();

// Status codes of the replies (their values are the ones backends know).
inline constexpr long kStatusNoAppAudio = 560947818;  // "!obj"
inline constexpr long kStatusNoDevice = 560227702;    // "!dev"

// Sums several captured streams of the same format. Each stream has its own
// queue; the mix advances by what every live stream has delivered, so the
// streams stay aligned, except that a stream that has delivered nothing
// while another delivered more than a fragment (a paused or corked player)
// is taken as silence rather than holding the others back. A stream that
// keeps delivering, however late, is waited for: none of its sound is lost.
class TapMixer {
 public:
  TapMixer(int channels, size_t fragment_frames)
      : channels_(channels), fragment_(fragment_frames) {}

  void add(uint32_t id);
  void remove(uint32_t id);
  bool has(uint32_t id) const;
  size_t streams() const { return queues_.size(); }

  // n interleaved frames from stream id (ignored for an unknown id).
  void push(uint32_t id, const float* x, size_t frames);
  // Appends the frames every stream can give, summed, to out; gives the
  // number of frames mixed.
  size_t mix(std::vector<float>& out);

 private:
  struct Queue {
    uint32_t id;
    std::vector<float> samples;  // interleaved, oldest first
    size_t head = 0;             // samples already mixed
    uint64_t pushed = 0;         // where its deliveries have got to, in frames
    uint64_t lead_then = 0;      // where the furthest stream was at its last delivery
    size_t frames() const;
  };
  int channels_;
  uint64_t lead_ = 0;  // the furthest any stream's deliveries have got
  size_t fragment_;
  std::vector<Queue> queues_;
};

// A playback stream of the sound server, as far as choosing streams goes.
struct SinkInputDesc {
  uint32_t index = 0;
  uint32_t sink = 0;
  pid_t pid = -1;           // application.process.id; -1 when missing
  bool own_output = false;  // the launcher's own filter output
};

// The parent process of pid, or -1 (/proc by default).
using ParentOf = std::function<pid_t(pid_t)>;
pid_t proc_parent(pid_t pid);

// The launcher and its descendants (web processes play the pages' sound).
bool is_app_process(pid_t pid, pid_t self, const ParentOf& parent_of = proc_parent);

enum class InputSet : uint8_t {
  App,           // the app's streams, never the launcher's own output
  AppNotSelf,    // the app's streams played by other processes than the launcher
  NotApp,        // everybody else's
};
std::vector<uint32_t> select_inputs(const std::vector<SinkInputDesc>& inputs, InputSet set,
                                    pid_t self, const ParentOf& parent_of = proc_parent);

}  // namespace kivo
