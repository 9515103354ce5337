/*
 * Turns a RECORD line into a request, writes the GStreamer chain for a region, and holds the state
 * machine of the one recording. The Recorder touches no pipeline itself: each event changes the
 * state and returns lines to send and at most one pipeline action, which the caller carries out. A
 * good run goes start, started, stop, finished, and the actions asked for on the way are Build,
 * SendEos and Teardown. There is no locking, so one thread has to make all the calls.
 */
#include "recording/record.h"

#include <algorithm>
#include <cstdlib>

#include "core/wire.h"
#include "services/capture.h"
#include "services/state_query.h"

namespace kivo {

// The first 7 characters are the keyword and its space. On false, `out` is left as it was.
bool parse_record(std::string_view line, std::unique_ptr<Req>& out) {
  const std::string_view rest = line.substr(std::min<size_t>(line.size(), 7));
  const size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  auto r = std::make_unique<RecordReq>();
  r->qid = rest.substr(0, sp);
  const std::string_view verb = rest.substr(sp + 1);
  // The space is part of the match, so a bare "start" counts as a stop.
  if (verb.substr(0, 6) == "start ") {
    r->start = true;
    const std::vector<std::string> f = split_tabs(verb.substr(6));
    r->display = std::atol(f[0].c_str());
    // Without a tab the path stays empty, which do_record turns into a setup error.
    if (f.size() > 1) r->path = wire_unescape(f[1]);
  }
  out = std::move(r);
  return true;
}

// Clearing the lowest bit takes 1367 to 1366 and 1 to 0; do_record refuses a side of 0. The origin
// is not moved.
RecordRegion even_region(RecordRegion r) {
  r.w &= ~1;
  r.h &= ~1;
  return r;
}

// For x 1920 and w 1280, endx is 3199.
std::string record_chain(const RecordRegion& r, int fps) {
  const std::string f = std::to_string(fps);
  // ximagesrc's end coordinates are inclusive. Damage tracking would send
  // only changed areas and repeat frames; every frame is taken whole. The
  // queue right after the source drops the oldest frame when the encoder
  // falls behind, so nothing waits in memory.
  return "ximagesrc use-damage=false show-pointer=true startx=" + std::to_string(r.x) +
         " starty=" + std::to_string(r.y) + " endx=" + std::to_string(r.x + r.w - 1) +
         " endy=" + std::to_string(r.y + r.h - 1) + " ! video/x-raw,framerate=" + f +
         "/1 ! queue leaky=downstream max-size-buffers=2 max-size-bytes=0 max-size-time=0"
         " ! videoconvert ! video/x-raw,format=I420,framerate=" + f +
         "/1 ! x264enc speed-preset=ultrafast tune=zerolatency"
         " ! h264parse name=parsed ! mp4mux";
}

std::string record_started_json() { return "{\"ok\":true,\"error\":null}"; }

std::string record_stopped_json(std::string_view path, double seconds) {
  return "{\"ok\":true,\"path\":" + json_escape(path) + ",\"duration\":" + fixed(seconds, 3) +
         ",\"error\":null}";
}

namespace {

void reply(RecEffects& e, const std::optional<std::string>& qid, const std::string& json) {
  if (!qid) return;  // the stop of the app's end: nobody asked
  e.lines.push_back(got_line(*qid, json));
}

}  // namespace

RecEffects Recorder::start(const std::string& qid, const std::string& path,
                           const std::optional<std::string>& setup_error) {
  RecEffects e;
  // Checked before the setup error, and a refusal leaves the running recording's path and ids
  // alone.
  if (state_ != RecState::Idle) {
    reply(e, qid, capture_fail_json("already recording"));
  } else if (setup_error) {
    reply(e, qid, capture_fail_json(*setup_error));
  } else {
    // No answer yet: started() or failed() gives it. What the last run left is cleared here; an
    // old ending_ would stop the new recording as soon as it plays.
    state_ = RecState::Starting;
    start_qid_ = qid;
    path_ = path;
    error_.reset();
    pending_stop_.reset();
    ending_ = false;
    e.act = RecEffects::Act::Build;
  }
  return e;
}

RecEffects Recorder::stop(const std::string& qid) {
  RecEffects e;
  switch (state_) {
    case RecState::Idle:
    case RecState::Finishing:
      reply(e, qid, capture_fail_json("not recording"));
      break;
    case RecState::Starting:
      // Only one stop can wait; a second one is refused at once.
      if (pending_stop_)
        reply(e, qid, capture_fail_json("not recording"));
      else
        pending_stop_ = qid;
      break;
    case RecState::Recording:
      e = answer_stop(qid);
      break;
  }
  return e;
}

RecEffects Recorder::end() {
  switch (state_) {
    case RecState::Recording:
      return answer_stop(std::nullopt);
    case RecState::Starting:
      // A stop already waiting finishes the file as well.
      if (!pending_stop_) ending_ = true;
      break;
    case RecState::Idle:
    case RecState::Finishing:
      break;
  }
  return {};
}

// Expects the Recording state; started() sets it before calling here.
RecEffects Recorder::answer_stop(const std::optional<std::string>& qid) {
  RecEffects e;
  if (error_) {
    // The pipeline is already gone; the stop is its only report.
    reply(e, qid, capture_fail_json(*error_));
    error_.reset();
    state_ = RecState::Idle;
    return e;
  }
  state_ = RecState::Finishing;
  // Kept until finished() or failed() answers it.
  stop_qid_ = qid;
  e.act = RecEffects::Act::SendEos;
  return e;
}

RecEffects Recorder::started() {
  RecEffects e;
  if (state_ != RecState::Starting) return e;
  state_ = RecState::Recording;
  reply(e, start_qid_, record_started_json());
  // With only ending_ set, pending_stop_ is empty and the stop gets no reply. The start's answer
  // stays first in the lines.
  if (pending_stop_ || ending_) {
    RecEffects s = answer_stop(pending_stop_);
    pending_stop_.reset();
    e.lines.insert(e.lines.end(), s.lines.begin(), s.lines.end());
    e.act = s.act;
  }
  return e;
}

RecEffects Recorder::failed(const std::string& message) {
  RecEffects e;
  switch (state_) {
    case RecState::Idle:
      return e;
    case RecState::Starting:
      reply(e, start_qid_, capture_fail_json(message));
      if (pending_stop_) reply(e, *pending_stop_, capture_fail_json("not recording"));
      pending_stop_.reset();
      state_ = RecState::Idle;
      break;
    // The state stays Recording although the pipeline is torn down, so that the next stop finds
    // error_.
    case RecState::Recording:
      // Only the first failure is kept; the stop reports it.
      if (!error_) error_ = message;
      break;
    case RecState::Finishing:
      reply(e, stop_qid_, capture_fail_json(message));
      state_ = RecState::Idle;
      break;
  }
  e.act = RecEffects::Act::Teardown;
  return e;
}

RecEffects Recorder::finished(uint64_t frames, int64_t first_ns, int64_t last_ns) {
  RecEffects e;
  if (state_ != RecState::Finishing) return e;
  // Times are nanoseconds: first 2000000000 and last 5500000000 give 3.5 seconds. A single frame
  // gives 0, as its own length is not counted.
  if (frames == 0)
    reply(e, stop_qid_, capture_fail_json("no frames captured"));
  else
    reply(e, stop_qid_, record_stopped_json(path_, (last_ns - first_ns) / 1e9));
  state_ = RecState::Idle;
  e.act = RecEffects::Act::Teardown;
  return e;
}

}  // namespace kivo
