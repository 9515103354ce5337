// "RECORD" with GStreamer: the recorder's own thread runs a main context
// of its own; requests, the pipeline's bus and the deadlines all come to
// it, so the recorder's state is touched by that one thread only.
#include <gst/gst.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/link.h"
#include "recording/record.h"
#include "services/capture.h"
#include "services/services_gtk.h"

namespace kivo {

namespace {

GMainContext* g_rec_ctx = nullptr;

// Recorder thread only.
Recorder g_recorder;
GstElement* g_rec_pipeline = nullptr;
GSource* g_rec_bus_watch = nullptr;
GSource* g_rec_timer = nullptr;
RecordRegion g_rec_region;

// What the file got, kept by a probe on the encoded stream (streaming
// thread) and read on the recorder thread.
std::mutex g_rec_frames_mu;
uint64_t g_rec_frames = 0;
int64_t g_rec_first = 0, g_rec_last = 0;

void apply(RecEffects e);

// The app's end waits on this until the recorder is idle.
std::mutex g_rec_end_mu;
std::condition_variable g_rec_end_cv;
bool g_rec_ending = false;  // recorder thread only
bool g_rec_end_done = false;

void note_if_ended() {
  if (!g_rec_ending || g_recorder.state() != RecState::Idle) return;
  std::lock_guard lock(g_rec_end_mu);
  g_rec_end_done = true;
  g_rec_end_cv.notify_all();
}

void cancel_timer() {
  if (g_rec_timer) {
    g_source_destroy(g_rec_timer);
    g_source_unref(g_rec_timer);
    g_rec_timer = nullptr;
  }
}

// A deadline on the recorder's context; `message` is the failure it means.
void arm_timer(unsigned ms, const char* message) {
  cancel_timer();
  g_rec_timer = g_timeout_source_new(ms);
  g_source_set_callback(
      g_rec_timer,
      [](gpointer msg) -> gboolean {
        g_source_unref(g_rec_timer);
        g_rec_timer = nullptr;
        apply(g_recorder.failed(static_cast<const char*>(msg)));
        return G_SOURCE_REMOVE;
      },
      const_cast<char*>(message), nullptr);
  g_source_attach(g_rec_timer, g_rec_ctx);
}

void teardown() {
  cancel_timer();
  if (g_rec_bus_watch) {
    g_source_destroy(g_rec_bus_watch);
    g_source_unref(g_rec_bus_watch);
    g_rec_bus_watch = nullptr;
  }
  if (g_rec_pipeline) {
    gst_element_set_state(g_rec_pipeline, GST_STATE_NULL);
    gst_object_unref(g_rec_pipeline);
    g_rec_pipeline = nullptr;
  }
}

std::string error_text(GstMessage* msg) {
  GError* err = nullptr;
  gst_message_parse_error(msg, &err, nullptr);
  std::string text = err && err->message ? err->message : "recording failed";
  if (err) g_error_free(err);
  return text;
}

gboolean on_bus(GstBus*, GstMessage* msg, gpointer) {
  switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_ERROR:
      apply(g_recorder.failed(error_text(msg)));
      break;
    case GST_MESSAGE_EOS: {
      uint64_t n;
      int64_t first, last;
      {
        std::lock_guard lock(g_rec_frames_mu);
        n = g_rec_frames;
        first = g_rec_first;
        last = g_rec_last;
      }
      apply(g_recorder.finished(n, first, last));
      break;
    }
    case GST_MESSAGE_STATE_CHANGED:
      if (GST_MESSAGE_SRC(msg) == GST_OBJECT(g_rec_pipeline)) {
        GstState now;
        gst_message_parse_state_changed(msg, nullptr, &now, nullptr);
        if (now == GST_STATE_PLAYING && g_recorder.state() == RecState::Starting) {
          cancel_timer();
          apply(g_recorder.started());
        }
      }
      break;
    default:
      break;
  }
  return G_SOURCE_CONTINUE;
}

GstPadProbeReturn count_frame(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buf && GST_BUFFER_PTS_IS_VALID(buf)) {
    const auto pts = static_cast<int64_t>(GST_BUFFER_PTS(buf));
    std::lock_guard lock(g_rec_frames_mu);
    if (g_rec_frames++ == 0) g_rec_first = pts;
    g_rec_last = pts;
  }
  return GST_PAD_PROBE_OK;
}

// Builds the pipeline and sets it playing; the bus says how that went.
void build() {
  {
    std::lock_guard lock(g_rec_frames_mu);
    g_rec_frames = 0;
    g_rec_first = g_rec_last = 0;
  }
  const std::string& path = g_recorder.path();
  ::unlink(path.c_str());  // a file that cannot be removed fails at opening
  GError* err = nullptr;
  const std::string desc = record_chain(g_rec_region, kRecordFps) + " ! filesink name=sink";
  GstElement* p = gst_parse_launch(desc.c_str(), &err);
  if (!p || err) {
    const std::string msg = err ? err->message : "cannot create the mp4";
    if (err) g_error_free(err);
    if (p) gst_object_unref(p);
    return apply(g_recorder.failed(msg));
  }
  g_rec_pipeline = p;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "sink");
  g_object_set(sink, "location", path.c_str(), nullptr);
  gst_object_unref(sink);
  GstElement* parsed = gst_bin_get_by_name(GST_BIN(p), "parsed");
  GstPad* pad = gst_element_get_static_pad(parsed, "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_frame, nullptr, nullptr);
  gst_object_unref(pad);
  gst_object_unref(parsed);

  GstBus* bus = gst_element_get_bus(p);
  g_rec_bus_watch = gst_bus_create_watch(bus);
  g_source_set_callback(g_rec_bus_watch, G_SOURCE_FUNC(on_bus), nullptr, nullptr);
  g_source_attach(g_rec_bus_watch, g_rec_ctx);
  arm_timer(kRecordStartMs, "the recording did not start");
  if (gst_element_set_state(p, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // The reason is on the bus already; take it before the watch would.
    GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    const std::string msg = m ? error_text(m) : "cannot create the mp4";
    if (m) gst_message_unref(m);
    gst_object_unref(bus);
    return apply(g_recorder.failed(msg));
  }
  gst_object_unref(bus);
}

void apply(RecEffects e) {
  // A pipeline set to NULL has closed its file: the answer that the file
  // is complete goes out after that.
  if (e.act == RecEffects::Act::Teardown) teardown();
  for (const std::string& line : e.lines) sock_write_line(line);
  switch (e.act) {
    case RecEffects::Act::None:
      break;
    case RecEffects::Act::Build:
      build();
      break;
    case RecEffects::Act::SendEos:
      // A live source ends its stream when the pipeline gets EOS; the muxer
      // then writes the file's index. Without that end the file is no use.
      arm_timer(kRecordFinishMs, "the video file could not be finished");
      gst_element_send_event(g_rec_pipeline, gst_event_new_eos());
      break;
    case RecEffects::Act::Teardown:
      break;
  }
  note_if_ended();
}

struct Job {
  std::string qid, path;
  bool start = false;
  std::optional<std::string> setup_error;
  RecordRegion region;
};

gboolean run_job(gpointer data) {
  const Job& j = *static_cast<Job*>(data);
  if (j.start) {
    // Only a start that is accepted takes the region.
    if (g_recorder.state() == RecState::Idle) g_rec_region = j.region;
    apply(g_recorder.start(j.qid, j.path, j.setup_error));
  } else {
    apply(g_recorder.stop(j.qid));
  }
  return G_SOURCE_REMOVE;
}

GMainContext* recorder_context() {
  if (!g_rec_ctx) {
    g_rec_ctx = g_main_context_new();
    std::thread([] {
      g_main_context_push_thread_default(g_rec_ctx);
      GMainLoop* loop = g_main_loop_new(g_rec_ctx, FALSE);
      g_main_loop_run(loop);
    }).detach();
  }
  return g_rec_ctx;
}

}  // namespace

void do_record(webview_t, std::unique_ptr<Req> req) {
  auto* r = static_cast<RecordReq*>(req.get());
  auto job = std::make_unique<Job>();
  job->qid = r->qid;
  job->start = r->start;
  if (r->start) {
    job->path = r->path;
    // X11 lets every client read the screen: there is no permission to ask.
    GError* err = nullptr;
    if (!x11_display_present()) {
      job->setup_error = "no shareable content (screen permission?)";
    } else if (!gst_init_check(nullptr, nullptr, &err)) {
      job->setup_error = err ? err->message : "cannot create the mp4";
      if (err) g_error_free(err);
    } else {
      auto where = display_device_rect(r->display);
      if (auto* msg = std::get_if<std::string>(&where)) {
        job->setup_error = *msg;
      } else {
        const DeviceRect d = std::get<DeviceRect>(where);
        job->region = even_region({d.x, d.y, d.w, d.h});
        if (job->region.w <= 0 || job->region.h <= 0) job->setup_error = "no such display";
      }
    }
    if (!job->setup_error && job->path.empty()) job->setup_error = "cannot create the mp4";
  }
  g_main_context_invoke_full(recorder_context(), G_PRIORITY_DEFAULT, run_job, job.release(),
                             [](gpointer d) { delete static_cast<Job*>(d); });
}

void recording_at_exit() {
  // No context: nothing was ever recorded.
  if (!g_rec_ctx) return;
  g_main_context_invoke(
      g_rec_ctx,
      [](gpointer) -> gboolean {
        g_rec_ending = true;
        apply(g_recorder.end());
        return G_SOURCE_REMOVE;
      },
      nullptr);
  std::unique_lock lock(g_rec_end_mu);
  // Past the bound the file stays unfinished rather than the app staying.
  g_rec_end_cv.wait_for(lock, std::chrono::milliseconds(kRecordEndMs),
                        [] { return g_rec_end_done; });
}

}  // namespace kivo
