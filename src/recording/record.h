// Screen recording ("RECORD"): the request, the capture chain and the
// life of the one recording there can be. The GStreamer side is
// record_gtk.cc; everything here runs without a display.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"

namespace kivo {

// "RECORD " qid " start " display TAB path  (path wire-unescaped), or
// "RECORD " qid " " anything else: a stop. Dropped without the space.
struct RecordReq : Req {
  std::string qid;
  std::string path;
  int64_t display = 0;
  bool start = false;
};
bool parse_record(std::string_view line, std::unique_ptr<Req>& out);

// Frames a second asked of the screen: a 2-core machine's encoder keeps up
// with 30 at 1280×800, and the leaky queue drops what it cannot take.
inline constexpr int kRecordFps = 30;
// How long a finishing file may take to get its end before the recording
// is given up as unfinished, and how long a start may take to run.
inline constexpr unsigned kRecordFinishMs = 10000;
inline constexpr unsigned kRecordStartMs = 10000;
// How long the app's end waits for a running recording's file to be
// finished; x264's zero-latency tune holds no frames back, so the end of
// the stream takes a fraction of that.
inline constexpr unsigned kRecordEndMs = 4000;

// The part of the screen recorded, in root pixels.
struct RecordRegion {
  int x = 0, y = 0, w = 0, h = 0;
};
// 4:2:0 video needs even sides: an odd side loses its last pixel.
RecordRegion even_region(RecordRegion r);
// The capture chain up to the encoded stream's muxer, in gst-launch
// syntax, without the sink: the launcher adds a file sink, the benchmark
// runs the same text in gst-launch-1.0. The parser, whose output is what
// the file gets, is named "parsed".
std::string record_chain(const RecordRegion& r, int fps);

// {"ok":true,"error":null}
std::string record_started_json();
// {"ok":true,"path":..,"duration":"%.3f","error":null}
std::string record_stopped_json(std::string_view path, double seconds);

enum class RecState { Idle, Starting, Recording, Finishing };

// What the recorder thread has to do after an event: lines to write to the
// backend, and at most one thing to do to the pipeline.
struct RecEffects {
  std::vector<std::string> lines;
  enum class Act { None, Build, SendEos, Teardown } act = Act::None;
};

// The one recording, through its whole life: idle → starting (the
// pipeline is being built and set playing) → recording → finishing (end
// of stream sent, the file being completed) → idle. Every "RECORD" is
// answered exactly once: a start when not idle is "already recording", a
// stop while starting waits for the start's outcome, a stop when idle or
// finishing is "not recording"; a pipeline error while recording is kept
// and answered by the stop.
class Recorder {
 public:
  // `setup_error`: the display could not be had (no such display, no X).
  RecEffects start(const std::string& qid, const std::string& path,
                   const std::optional<std::string>& setup_error = std::nullopt);
  RecEffects stop(const std::string& qid);
  // The app ends: a running recording is finished as on a stop nobody
  // waits for (a starting one once it plays), so that its file is whole.
  RecEffects end();
  // The pipeline plays.
  RecEffects started();
  // The pipeline failed, or did not start or finish in time.
  RecEffects failed(const std::string& message);
  // The end of the stream reached the file: `frames` were written, the
  // first and last at these times.
  RecEffects finished(uint64_t frames, int64_t first_ns, int64_t last_ns);

  RecState state() const { return state_; }
  const std::string& path() const { return path_; }

 private:
  RecEffects answer_stop(const std::optional<std::string>& qid);

  RecState state_ = RecState::Idle;
  std::string start_qid_, path_;
  std::optional<std::string> stop_qid_;  // none for the app's end
  std::optional<std::string> pending_stop_;  // a stop that came while starting
  bool ending_ = false;                      // the app ends; no one hears the stop
  std::optional<std::string> error_;         // the pipeline failed while recording
};

void do_record(webview_t w, std::unique_ptr<Req> req);  // "RECORD "
// UI thread, as the app ends: finishes a running recording's file, waiting
// at most kRecordEndMs.
void recording_at_exit();

}  // namespace kivo
