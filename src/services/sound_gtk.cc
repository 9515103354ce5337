// Sounds through libcanberra on PulseAudio: event sounds of the desktop's
// sound theme by name, and files. Canberra decodes WAV and Ogg itself;
// other files (MP3, AAC) are played by GStreamer, which must have them
// ready to play within a bound, or they count as not loaded.
#include <canberra.h>
#include <gdk/gdk.h>
#include <gst/gst.h>

#include <cstdio>
#include <fstream>

#include "core/link.h"
#include "core/settings.h"
#include "services/sound.h"

namespace kivo {

namespace {

// How long a file may take to be ready to play.
constexpr GstClockTime kPrerollBound = 3 * GST_SECOND;

ca_context* g_canberra = nullptr;
// Sounds alternate between two ids, so that the last one is only cancelled
// once the next one has loaded.
uint32_t g_sound_id = 0;
GstElement* g_sound = nullptr;  // the file GStreamer plays, if any

ca_context* canberra() {
  if (g_canberra) return g_canberra;
  ca_context* c = nullptr;
  if (ca_context_create(&c) != CA_SUCCESS) return nullptr;
  const std::string name = g_app_name.empty() ? std::string("kivojs app") : g_app_name;
  ca_context_change_props(c, CA_PROP_APPLICATION_NAME, name.c_str(), nullptr);
  int e = ca_context_set_driver(c, "pulse");
  if (e == CA_SUCCESS) e = ca_context_open(c);
  if (e != CA_SUCCESS) {
    std::fprintf(stderr, "launcher: sound: no sound server: %s\n", ca_strerror(e));
    ca_context_destroy(c);
    return nullptr;
  }
  g_canberra = c;
  return c;
}

void stop_previous() {
  if (g_canberra && g_sound_id) ca_context_cancel(g_canberra, g_sound_id);
  g_sound_id = 0;
  if (g_sound) {
    gst_element_set_state(g_sound, GST_STATE_NULL);
    gst_object_unref(g_sound);
    g_sound = nullptr;
  }
}

bool play_canberra(const char* key, const char* value) {
  ca_context* c = canberra();
  if (!c) return false;
  ca_proplist* p = nullptr;
  ca_proplist_create(&p);
  ca_proplist_sets(p, key, value);
  // Sounds are played whatever the desktop's event sound setting says:
  // the app asked for this one.
  ca_proplist_sets(p, CA_PROP_CANBERRA_ENABLE, "1");
  const uint32_t id = g_sound_id == 1 ? 2 : 1;
  const int e = ca_context_play_full(c, id, p, nullptr, nullptr);
  ca_proplist_destroy(p);
  if (e == CA_SUCCESS) {
    stop_previous();
    g_sound_id = id;
  }
  if (e == CA_ERROR_DISCONNECTED || e == CA_ERROR_STATE) {
    // The sound server went away: the next sound connects again.
    ca_context_destroy(g_canberra);
    g_canberra = nullptr;
  }
  return e == CA_SUCCESS;
}

bool play_gstreamer(const std::string& path) {
  if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, nullptr)) return false;
  GstElement* bin = gst_element_factory_make("playbin", nullptr);
  if (!bin) return false;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) {
    gst_object_unref(bin);
    return false;
  }
  g_object_set(bin, "uri", uri, nullptr);
  g_free(uri);
  // No picture, even for a file that has one.
  if (GstElement* fake = gst_element_factory_make("fakesink", nullptr))
    g_object_set(bin, "video-sink", fake, nullptr);
  GstState state = GST_STATE_NULL;
  const bool ready = gst_element_set_state(bin, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE &&
                     gst_element_get_state(bin, &state, nullptr, kPrerollBound) ==
                         GST_STATE_CHANGE_SUCCESS &&
                     state == GST_STATE_PAUSED;
  if (!ready) {
    gst_element_set_state(bin, GST_STATE_NULL);
    gst_object_unref(bin);
    return false;
  }
  stop_previous();
  gst_element_set_state(bin, GST_STATE_PLAYING);
  g_sound = bin;
  return true;
}

std::string file_head(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char buf[16] = {};
  in.read(buf, sizeof buf);
  return std::string(buf, static_cast<size_t>(in.gcount()));
}

}  // namespace

void do_sound(webview_t, std::unique_ptr<Req> req) {
  auto* r = static_cast<SoundReq*>(req.get());
  bool ok = false;
  switch (sound_kind(r->target)) {
    case SoundKind::Beep:
      if (!play_canberra(CA_PROP_EVENT_ID, "bell"))
        if (GdkDisplay* d = gdk_display_get_default()) gdk_display_beep(d);
      ok = true;
      break;
    case SoundKind::Name:
      ok = play_canberra(CA_PROP_EVENT_ID, r->target.c_str());
      break;
    case SoundKind::File: {
      const std::string head = file_head(r->target);
      if (head.empty()) break;  // missing, unreadable or empty
      ok = decodes_natively(head) ? play_canberra(CA_PROP_MEDIA_FILENAME, r->target.c_str())
                                  : play_gstreamer(r->target);
      break;
    }
  }
  sock_write_line("GOT " + r->qid + " " + sound_json(ok));
}

}  // namespace kivo
